/*
 * Runs the small frameless window that shows the current state and hosts the card, the transcript
 * panel and the update banner. The constructor routes the card's callbacks to methods here, which
 * change the state, tell the owner through the optional callbacks in _opt and refresh the view.
 * Title changes pass through _show_status, so that a timed acknowledgement can hold the title, and
 * changes of height pass through _resize_for_current_state.
 */
#include "ui/floating_widget.h"

#include "core/logging.h"
#include "core/net/peers.h"
#include "platform/contracts/window_manager.h"
#include "ui/components/theme.h"
#include "ui/theme_switch.h"
#include "ui/transcript_panel.h"
#include "ui/update_banner.h"

#include <QDesktopServices>
#include <QMouseEvent>
#include <QUrl>
#include <QVBoxLayout>

#include <exception>
#include <sstream>

namespace tessivo::ui {

namespace {

auto log() {
    return logging::get("tessivo.widget");
}

} // namespace

// _topmost and _windows are built from _opt. Members are initialised in the order of their
// declaration, so _opt has to be declared before both.
FloatingWidget::FloatingWidget(FloatingWidgetOptions options)
    : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowDoesNotAcceptFocus), _opt(std::move(options)),
      _topmost(*this, _opt.config.get()), _placement(*this),
      _windows(*this, _opt, [this] { return _topmost.wanted(); }) {
    // Fills in a default, so that the banner is later handed a callable opener in either case.
    if (!_opt.open_url) {
        _opt.open_url = [](const std::string& url) { QDesktopServices::openUrl(QUrl(QString::fromStdString(url))); };
    }
    apply_toolkit_palette();
    setWindowTitle("Tessivo");
    // Qt hides a visible widget when its window flags change, so this is done before the window is
    // first shown.
    setWindowFlag(Qt::WindowStaysOnTopHint, _topmost.wanted());
    // Together with the flag that refuses focus, this lets the window appear while the user's
    // current application keeps the keyboard.
    setAttribute(Qt::WA_ShowWithoutActivating);
    setAttribute(Qt::WA_TranslucentBackground);
    setFocusPolicy(Qt::NoFocus);
    setWindowOpacity(_opt.opacity);
    setFixedSize(theme::WIDGET_W, theme::WIDGET_H_COLLAPSED);
    _placement.restore(QPoint(_opt.position.first, _opt.position.second));

    _ack_timer.setSingleShot(true);
    connect(&_ack_timer, &QTimer::timeout, this, [this] { _on_ack_expired(); });

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(CardView::INSET, CardView::INSET, CardView::INSET, CardView::INSET);
    outer->setSpacing(0);
    _view = new CardView(this, {_opt.amplitude_queue, _opt.hotkey, _opt.demo_mode, _opt.on_inject,
                                _opt.on_add_correction, _opt.config.get(), _opt.history_file});
    outer->addWidget(_view);
    _view->on_expand = [this] { toggle_expand(); };
    _view->on_theme = [this] { toggle_theme(); };
    // The option is tested at click time, so a widget without this callback simply ignores the
    // click.
    _view->on_toggle = [this] {
        if (_opt.on_toggle) {
            _opt.on_toggle();
        }
    };
    _view->on_banner_close = [this] { dismiss_update_banner(); };
    // The window has no system frame to drag it by, so the title strip and its label take over
    // that role.
    _placement.add_drag_handle(_view->title_strip());
    _placement.add_drag_handle(_view->title_label());

    _windows.on_quit = [this] { quit(); };
    // The History tab emptied history.json: the panel drops its entries too, or
    // its next save would write them back.
    _windows.on_history_cleared = [this] {
        _view->panel()->history().clear();
        _view->panel()->rebuild();
    };
}

// The state is stored even while an acknowledgement holds the title; _on_ack_expired shows it
// afterwards.
void FloatingWidget::set_state(State state, const std::string& sub_text) {
    _last_state = state;
    _view->show_state(state, sub_text);
    _show_status();
}

void FloatingWidget::set_hotkey(const std::string& hotkey) {
    _opt.hotkey = hotkey;
    _view->set_hotkey(hotkey);
}

void FloatingWidget::set_idle_note(IdleNote note) {
    _idle_note = note;
    _show_status();
}

// The state's label, unless an acknowledgement holds the title.
void FloatingWidget::_show_status() {
    if (!_ack_active) {
        _view->show_status(CardView::state_label(_last_state, _idle_note));
    }
}

// Words are counted by whitespace: " well-known  fact " has two, and an empty text has none but is
// still added.
void FloatingWidget::add_transcript(const std::string& text, double duration_secs) {
    std::istringstream words(text);
    std::int64_t count = 0;
    for (std::string w; words >> w;) {
        ++count;
    }
    _view->panel()->add(text, count, duration_secs);
}

// A second acknowledgement replaces the first and gets its full duration. The text goes straight
// to the view, because _show_status does nothing while _ack_active is set.
void FloatingWidget::show_terminal_ack(const std::string& text, int duration_ms) {
    _ack_timer.stop();
    _ack_active = true;
    _view->show_status(QString::fromStdString(text));
    _ack_timer.start(duration_ms);
}

void FloatingWidget::_on_ack_expired() {
    // Cleared first, or set_state would leave the acknowledgement in the title. The sub text is
    // read back from the view, so it stays as it was.
    _ack_active = false;
    set_state(_last_state, _view->sub_text());
}

void FloatingWidget::show_update_banner(const updater::UpdateInfo& update_info) {
    // A banner already on show stays, even if the new call carries a different version.
    if (_view->banner()) {
        return;
    }
    std::string site;
    // Failing to get the address does not stop the banner; it is then shown with an empty site.
    try {
        site = peers::website_url();
    } catch (const std::exception&) {
    }
    _view->show_banner(update_info, site, _opt.open_url);
    // The height depends on whether the view has a banner, so this must follow adding or removing
    // one.
    _resize_for_current_state();
    log()->info("Update banner shown: {}", update_info.latest_version);
}

void FloatingWidget::dismiss_update_banner() {
    if (!_view->banner()) {
        return;
    }
    // Copied before the banner is removed, because the callback needs it afterwards.
    const std::string version = _view->banner()->version();
    _view->remove_banner();
    if (!version.empty() && _opt.on_update_dismiss) {
        _opt.on_update_dismiss(version);
    }
    _resize_for_current_state();
}

void FloatingWidget::_resize_for_current_state() {
    int height = _expanded ? theme::WIDGET_H_EXPANDED : theme::WIDGET_H_COLLAPSED;
    if (_view->banner()) {
        height += BANNER_EXTRA_H;
    }
    setFixedSize(theme::WIDGET_W, height);
    // Growing near the bottom of the screen moves the card up to stay whole.
    keep_on_screen();
    // The corners are applied again after each change of size. The pointer stays null until
    // apply_platform_hints has been called.
    if (_window_manager) {
        _window_manager->apply_rounded_corners(*this, theme::CORNER_RADIUS);
    }
}

void FloatingWidget::toggle_expand() {
    _expanded = !_expanded;
    _view->set_expanded(_expanded);
    _resize_for_current_state();
}

void FloatingWidget::apply_theme(ThemeMode mode) {
    // When switch_theme reports no change, the repainting of the view, panel and other windows is
    // skipped.
    if (!switch_theme(mode)) {
        return;
    }
    _view->apply_colors();
    _view->panel()->refresh_theme();
    _windows.refresh_theme();
}

void FloatingWidget::toggle_theme() {
    const ThemeMode mode = toggled_theme_mode();
    // The live configuration first, so that an open settings window never
    // shows (or saves) the old mode in the new palette.
    if (_opt.on_theme_change) {
        _opt.on_theme_change(mode);
    }
    apply_theme(mode);
}

// Unlike apply_theme this has no check for a change, so each call refreshes everything.
void FloatingWidget::apply_accent() {
    apply_toolkit_palette();
    _view->apply_colors();
    _view->panel()->refresh_accent();
    _windows.refresh_accent();
}

void FloatingWidget::apply_platform_hints(platform::WindowManager& window_manager) {
    // Only the address is kept, and later resizes use it, so the window manager must outlive this
    // widget.
    _window_manager = &window_manager;
    window_manager.apply_no_focus_steal(*this);
    window_manager.apply_rounded_corners(*this, theme::CORNER_RADIUS);
}

std::pair<int, int> FloatingWidget::get_position() {
    return {pos().x(), pos().y()};
}

void FloatingWidget::mousePressEvent(QMouseEvent* event) {
    // A right click opens the menu at the global cursor position and goes no further; other
    // buttons get the default handling.
    if (event->button() == Qt::RightButton) {
        event->accept();
        show_menu(event->globalPosition().toPoint());
        return;
    }
    QWidget::mousePressEvent(event);
}

// The owner's callback runs while the widget is still whole. Deletion is left to the event loop
// because this can be called from a callback held by the member _windows, which must not be
// destroyed during its own call.
void FloatingWidget::quit() {
    if (_opt.on_quit) {
        _opt.on_quit();
    }
    hide();
    deleteLater();
}

} // namespace tessivo::ui

#include "ui/floating_widget.h"

#include "core/logging.h"
#include "core/net/peers.h"
#include "core/version.h"
#include "platform/contracts/window_manager.h"
#include "ui/components/elided_label.h"
#include "ui/components/status_indicator.h"
#include "ui/components/theme.h"
#include "ui/components/waveform_display.h"
#include "ui/error_details.h"
#include "ui/settings/settings_window.h"
#include "ui/transcript_panel.h"
#include "ui/update_banner.h"
#include "ui/widget_menu.h"
#include "ui/window_placement.h"

#include <QApplication>
#include <QDesktopServices>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPalette>
#include <QPushButton>
#include <QScreen>
#include <QStyle>
#include <QUrl>
#include <QVBoxLayout>
#include <QWindow>

#include <cctype>
#include <exception>
#include <sstream>

namespace tessivo::ui {

using theme::qstr;

namespace {

constexpr int CARD_INSET = 3;   // free space around the card
constexpr int CARD_OUTLINE = 2; // the card's outline, kept clear of its rows
constexpr int PANEL_W = theme::WIDGET_W - 20;
// The rows above the panel leave 176 px of the 280 px window (the rest are
// margins, the outline, the title strip, the main row and the hint).
constexpr int PANEL_H = 176;

auto log() {
    return logging::get("tessivo.widget");
}

// The toolkit's own colours for controls that are not styled explicitly.
void apply_toolkit_appearance(bool dark) {
    QPalette p;
    if (dark) {
        p.setColor(QPalette::Window, QColor("#1f2937"));
        p.setColor(QPalette::WindowText, Qt::white);
        p.setColor(QPalette::Base, QColor("#111827"));
        p.setColor(QPalette::AlternateBase, QColor("#1f2937"));
        p.setColor(QPalette::Text, Qt::white);
        p.setColor(QPalette::Button, QColor("#1f538d"));
        p.setColor(QPalette::ButtonText, Qt::white);
        p.setColor(QPalette::Highlight, QColor("#1f538d"));
        p.setColor(QPalette::HighlightedText, Qt::white);
        p.setColor(QPalette::ToolTipBase, QColor("#111827"));
        p.setColor(QPalette::ToolTipText, Qt::white);
    } else {
        p = QApplication::style() ? QApplication::style()->standardPalette() : QPalette();
        p.setColor(QPalette::Button, QColor("#3b8ed0"));
        p.setColor(QPalette::ButtonText, Qt::white);
        p.setColor(QPalette::Highlight, QColor("#3b8ed0"));
    }
    QApplication::setPalette(p);
}

QString flat_button_style() {
    return QString("QPushButton { background: transparent; color: %1; border: none; }"
                   "QPushButton:hover { background: %2; }")
        .arg(qstr(theme::text_secondary()), qstr(theme::border()));
}

} // namespace

QString FloatingWidget::state_label(State state, IdleNote note) {
    switch (state) {
    case State::IDLE:
        switch (note) {
        case IdleNote::MODEL_MISSING:
            return "No model yet";
        case IdleNote::SETTING_UP:
            return "Setting up";
        case IdleNote::READY:
            break;
        }
        return "Ready";
    case State::RECORDING:
        return "Recording…";
    case State::TRANSCRIBING:
        return "Transcribing…";
    case State::CLEANING:
        return "Cleaning…";
    case State::DONE:
        return "Done!";
    case State::FAILURE:
        return "Error";
    }
    return "Ready";
}

QString FloatingWidget::hotkey_hint(const std::string& hotkey) {
    std::string hint;
    if (hotkey.empty()) {
        hint = "hotkey";
    } else {
        for (char c : hotkey) {
            if (c == '+') {
                hint += " + ";
            } else {
                hint += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            }
        }
    }
    return QString::fromStdString("[ " + hint + " ]  or click to record");
}

FloatingWidget::FloatingWidget(FloatingWidgetOptions options)
    : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowDoesNotAcceptFocus), _opt(std::move(options)) {
    if (!_opt.open_url) {
        _opt.open_url = [](const std::string& url) { QDesktopServices::openUrl(QUrl(QString::fromStdString(url))); };
    }
    apply_toolkit_appearance(theme::is_dark());
    setWindowTitle("Tessivo");
    setWindowFlag(Qt::WindowStaysOnTopHint, _config_on_top());
    setAttribute(Qt::WA_ShowWithoutActivating);
    setAttribute(Qt::WA_TranslucentBackground);
    setFocusPolicy(Qt::NoFocus);
    setWindowOpacity(_opt.opacity);
    setFixedSize(theme::WIDGET_W, theme::WIDGET_H_COLLAPSED);
    // A saved position on a screen that is gone comes back onto the nearest one.
    move(pull_onto_areas(QPoint(_opt.position.first, _opt.position.second), size(), available_areas()));
    auto follow_screen = [this](QScreen* screen) {
        connect(screen, &QScreen::availableGeometryChanged, this, [this] { keep_on_screen(); });
    };
    for (QScreen* screen : QGuiApplication::screens()) {
        follow_screen(screen);
    }
    connect(qApp, &QGuiApplication::screenAdded, this, [this, follow_screen](QScreen* screen) {
        follow_screen(screen);
        keep_on_screen();
    });
    // Queued: the screen list no longer holds the removed screen then.
    connect(
        qApp, &QGuiApplication::screenRemoved, this, [this] { keep_on_screen(); }, Qt::QueuedConnection);

    _ack_timer.setSingleShot(true);
    connect(&_ack_timer, &QTimer::timeout, this, [this] { _on_ack_expired(); });
    _topmost_timer.setSingleShot(true);
    connect(&_topmost_timer, &QTimer::timeout, this, [this] { _reassert_topmost(); });

    _build();
    _restart_topmost_timer();
}

FloatingWidget::~FloatingWidget() {
    if (_menu) {
        _menu->close();
    }
}

bool FloatingWidget::_config_on_top() const {
    return !_opt.config || _opt.config->snapshot().always_on_top;
}

void FloatingWidget::_build() {
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(CARD_INSET, CARD_INSET, CARD_INSET, CARD_INSET);
    outer->setSpacing(0);
    _card = new QFrame(this);
    _card->setObjectName("card");
    outer->addWidget(_card);
    _card_layout = new QVBoxLayout(_card);
    _card_layout->setContentsMargins(CARD_OUTLINE, CARD_OUTLINE, CARD_OUTLINE, CARD_OUTLINE);
    _card_layout->setSpacing(0);

    // Row 0: title strip.
    _title_strip = new QFrame(_card);
    _title_strip->setObjectName("titleStrip");
    _title_strip->setFixedHeight(theme::DRAG_HANDLE_H);
    auto* title_row = new QHBoxLayout(_title_strip);
    title_row->setContentsMargins(0, 0, 0, 0);
    title_row->setSpacing(0);
    _title_label = new QLabel("Tessivo", _title_strip);
    _title_label->setFont(theme::font_small());
    _title_label->setContentsMargins(8, 0, 4, 0);
    title_row->addWidget(_title_label);
    _demo_badge = new QLabel("DEMO", _title_strip);
    _demo_badge->setAlignment(Qt::AlignCenter);
    _demo_badge->setFixedSize(36, 14);
    _demo_badge->setFont(theme::font(9, true));
    title_row->addWidget(_demo_badge);
    title_row->addSpacing(4);
    _demo_badge->setVisible(_opt.demo_mode);
    // The status takes the room the title and the badge leave; a long
    // acknowledgement is shortened with "…" instead of running under them.
    _status_label = new ElidedLabel(state_label(State::IDLE), _title_strip);
    _status_label->setFont(theme::font_small());
    _status_label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    title_row->addWidget(_status_label, 1);
    title_row->addSpacing(4);
    _theme_button = new QPushButton(_title_strip);
    _theme_button->setFixedSize(24, 20);
    title_row->addWidget(_theme_button);
    title_row->addSpacing(4);
    _expand_button = new QPushButton("▾", _title_strip);
    _expand_button->setFixedSize(24, 20);
    title_row->addWidget(_expand_button);
    title_row->addSpacing(4);
    for (QPushButton* b : {_theme_button, _expand_button}) {
        b->setFocusPolicy(Qt::NoFocus);
        b->setCursor(Qt::PointingHandCursor);
    }
    connect(_expand_button, &QPushButton::clicked, this, [this] { toggle_expand(); });
    connect(_theme_button, &QPushButton::clicked, this, [this] { toggle_theme(); });
    _title_strip->installEventFilter(this);
    _title_label->installEventFilter(this);
    _card_layout->addWidget(_title_strip);

    // Row 1: status dot and spectrum (or the pipeline's sub-text in its place).
    auto* main_row = new QHBoxLayout();
    main_row->setContentsMargins(10, 6, 10, 6);
    main_row->setSpacing(8);
    _indicator = new StatusIndicator(_card);
    _indicator->setCursor(Qt::PointingHandCursor);
    _indicator->on_click = [this] {
        if (_opt.on_toggle) {
            _opt.on_toggle();
        }
    };
    main_row->addWidget(_indicator);
    _waveform = new WaveformDisplay(_card, _opt.amplitude_queue, true);
    main_row->addWidget(_waveform);
    // Both fill their whole area every frame: without this, each of their 30
    // frames a second would repaint the styled card (and the translucent
    // window) beneath them as well.
    _indicator->setAttribute(Qt::WA_OpaquePaintEvent);
    _waveform->setAttribute(Qt::WA_OpaquePaintEvent);
    _sub_text_label = new QLabel(_card);
    _sub_text_label->setProperty("elides_text", true); // shortened on purpose; the whole text is one click away
    _sub_text_label->setFont(theme::font_small());
    _sub_text_label->setWordWrap(true);
    _sub_text_label->installEventFilter(this);
    _sub_text_label->setFixedSize(_waveform->width(), StatusIndicator::SIZE);
    _sub_text_label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    _sub_text_label->hide();
    main_row->addWidget(_sub_text_label);
    main_row->addStretch(1);
    _card_layout->addLayout(main_row);

    // Row 2: hotkey hint (expanded only).
    _hint_label = new QLabel(hotkey_hint(_opt.hotkey), _card);
    // A long combination would not fit the card in the small font: shrink it until it does.
    QFont hint_font = theme::font_small();
    const int hint_room = theme::WIDGET_W - 2 * (CARD_INSET + CARD_OUTLINE) - 28;
    while (QFontMetrics(hint_font).horizontalAdvance(_hint_label->text()) > hint_room && hint_font.pointSizeF() > 7) {
        hint_font.setPointSizeF(hint_font.pointSizeF() - 0.5);
    }
    _hint_label->setFont(hint_font);
    _hint_label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    _hint_label->setAlignment(Qt::AlignCenter);
    _hint_label->setContentsMargins(10, 0, 10, 2);
    _hint_label->hide();
    _card_layout->addWidget(_hint_label);

    // Row 3: update banner holder.
    _banner_row = new QWidget(_card);
    auto* banner_layout = new QVBoxLayout(_banner_row);
    banner_layout->setContentsMargins(8, 0, 8, 2);
    _banner_row->hide();
    _card_layout->addWidget(_banner_row);

    // Row 5: transcript history (expanded only).
    auto* panel_row = new QHBoxLayout();
    panel_row->setContentsMargins(8, 0, 8, 8);
    _panel = new TranscriptPanel(_card, _opt.on_inject, _opt.on_add_correction, _opt.config.get(), PANEL_W, PANEL_H,
                                 _opt.history_file);
    _panel->hide();
    panel_row->addWidget(_panel);
    _card_layout->addLayout(panel_row, 1);
    _card_layout->addStretch(0);

    _apply_colors();
}

void FloatingWidget::_apply_colors() {
    _card->setStyleSheet(QString("QFrame#card { background: %1; border: %2px solid %3; border-radius: %4px; }")
                             .arg(qstr(theme::bg()))
                             .arg(CARD_OUTLINE)
                             .arg(qstr(theme::border()))
                             .arg(theme::CORNER_RADIUS - CARD_OUTLINE));
    _title_strip->setStyleSheet(
        QString("QFrame#titleStrip { background: %1; border-top-left-radius: %2px; border-top-right-radius: %2px; }")
            .arg(qstr(theme::surface()))
            .arg(theme::CORNER_RADIUS - CARD_OUTLINE));
    _title_label->setStyleSheet(QString("color: %1; background: transparent;").arg(qstr(theme::text_secondary())));
    _demo_badge->setStyleSheet(
        QString("color: #ffffff; background: %1; border-radius: 4px;").arg(qstr(theme::accent())));
    _status_label->setStyleSheet(QString("color: %1; background: transparent;").arg(qstr(theme::text_primary())));
    _expand_button->setStyleSheet(flat_button_style());
    _theme_button->setStyleSheet(flat_button_style());
    _theme_button->setText(theme::is_dark() ? "☀" : "🌙");
    _hint_label->setStyleSheet(QString("color: %1; background: transparent;").arg(qstr(theme::text_secondary())));
    _waveform->set_background(theme::bg());
    _indicator->set_background(theme::bg());
    _show_sub_text(_last_state, _sub_text);
    if (_banner) {
        _banner->refresh_accent();
    }
}

void FloatingWidget::set_state(State state, const std::string& sub_text) {
    _last_state = state;
    _indicator->set_state(state);
    if (state == State::RECORDING && !_recording) {
        _recording = true;
        _waveform->set_active(true);
    } else if (state != State::RECORDING && _recording) {
        _recording = false;
        _waveform->set_active(false);
    }
    if (!_ack_active) {
        _status_label->set_full_text(state_label(state, _idle_note));
    }
    _show_sub_text(state, sub_text);
}

void FloatingWidget::set_idle_note(IdleNote note) {
    _idle_note = note;
    if (!_ack_active) {
        _status_label->set_full_text(state_label(_last_state, _idle_note));
    }
}

void FloatingWidget::_show_sub_text(State state, const std::string& sub_text) {
    _sub_text = sub_text;
    const bool show = !sub_text.empty() && state != State::RECORDING;
    if (show) {
        const QString text = QString::fromStdString(sub_text);
        // An error becomes a short sentence; the whole message is one click away
        // (and in the log). Other notes are only shortened to fit two lines.
        const QString brief = state == State::FAILURE ? short_error_text(text) : text;
        const QString shown = fit_lines(_sub_text_label->fontMetrics(), brief, _sub_text_label->width(), 2);
        _sub_text_label->setText(shown);
        _sub_text_label->setToolTip(text);
        _has_details = state == State::FAILURE && shown != text;
        _sub_text_label->setCursor(_has_details ? Qt::PointingHandCursor : Qt::ArrowCursor);
        const std::string_view color = state == State::FAILURE ? theme::STATE_ERROR : theme::text_secondary();
        _sub_text_label->setStyleSheet(QString("color: %1; background: transparent;").arg(qstr(color)));
    } else {
        _sub_text_label->clear();
        _sub_text_label->setToolTip({});
        _has_details = false;
        if (_details) {
            _details->close();
        }
    }
    _sub_text_label->setVisible(show);
    _waveform->setVisible(!show);
}

void FloatingWidget::show_error_details() {
    if (!_has_details) {
        return;
    }
    if (_details) {
        _details->close();
    }
    _details = new ErrorDetails(this, QString::fromStdString(_sub_text));
    _details->show_near(QRect(pos(), size()));
}

void FloatingWidget::add_transcript(const std::string& text, double duration_secs) {
    std::istringstream words(text);
    std::int64_t count = 0;
    for (std::string w; words >> w;) {
        ++count;
    }
    _panel->add(text, count, duration_secs);
}

void FloatingWidget::show_terminal_ack(const std::string& text, int duration_ms) {
    _ack_timer.stop();
    _ack_active = true;
    _status_label->set_full_text(QString::fromStdString(text));
    _ack_timer.start(duration_ms);
}

void FloatingWidget::_on_ack_expired() {
    _ack_active = false;
    set_state(_last_state, _sub_text);
}

void FloatingWidget::show_update_banner(const updater::UpdateInfo& update_info) {
    if (_banner) {
        return;
    }
    std::string site;
    try {
        site = peers::website_url();
    } catch (const std::exception&) {
    }
    _banner = new UpdateBanner(_banner_row, update_info.latest_version, update_info.download_url, site, _opt.open_url,
                               [this] { dismiss_update_banner(); });
    _banner_row->layout()->addWidget(_banner);
    _banner_row->show();
    _resize_for_current_state();
    log()->info("Update banner shown: {}", update_info.latest_version);
}

void FloatingWidget::dismiss_update_banner() {
    if (!_banner) {
        return;
    }
    const std::string version = _banner->version();
    _banner->hide();
    _banner->deleteLater();
    _banner = nullptr;
    _banner_row->hide();
    if (!version.empty() && _opt.on_update_dismiss) {
        _opt.on_update_dismiss(version);
    }
    _resize_for_current_state();
}

void FloatingWidget::_resize_for_current_state() {
    int height = _expanded ? theme::WIDGET_H_EXPANDED : theme::WIDGET_H_COLLAPSED;
    if (_banner) {
        height += BANNER_EXTRA_H;
    }
    setFixedSize(theme::WIDGET_W, height);
    // Growing near the bottom of the screen moves the card up to stay whole.
    keep_on_screen();
    if (_window_manager) {
        _window_manager->apply_rounded_corners(*this, theme::CORNER_RADIUS);
    }
}

void FloatingWidget::toggle_expand() {
    _expanded = !_expanded;
    _panel->setVisible(_expanded);
    _hint_label->setVisible(_expanded);
    _expand_button->setText(_expanded ? "▴" : "▾");
    _resize_for_current_state();
}

void FloatingWidget::apply_theme(const std::string& mode) {
    if ((mode == "dark") == theme::is_dark()) {
        return;
    }
    theme::set_mode(mode);
    apply_toolkit_appearance(theme::is_dark());
    _apply_colors();
    _panel->refresh_theme();
    if (_settings) {
        try {
            _settings->refresh_theme();
        } catch (const std::exception&) {
        }
    }
}

void FloatingWidget::toggle_theme() {
    const std::string mode = theme::is_dark() ? "light" : "dark";
    // The live configuration first, so that an open settings window never
    // shows (or saves) the old mode in the new palette.
    if (_opt.on_theme_change) {
        _opt.on_theme_change(mode);
    }
    apply_theme(mode);
}

void FloatingWidget::apply_accent() {
    _apply_colors();
    _panel->refresh_accent();
    if (_settings) {
        try {
            _settings->refresh_accent();
        } catch (const std::exception&) {
        }
    }
}

void FloatingWidget::set_demo_mode(bool enabled) {
    _demo_badge->setVisible(enabled);
}

void FloatingWidget::set_always_on_top(bool enabled) {
    if (QWindow* handle = windowHandle()) {
        handle->setFlag(Qt::WindowStaysOnTopHint, enabled);
    } else {
        setWindowFlag(Qt::WindowStaysOnTopHint, enabled);
    }
    _restart_topmost_timer();
}

void FloatingWidget::_restart_topmost_timer() {
    _topmost_timer.stop();
    if (_opt.config && !_opt.config->snapshot().always_on_top) {
        return;
    }
    _topmost_timer.start(TOPMOST_REASSERT_MS);
}

void FloatingWidget::_reassert_topmost() {
    if (_opt.config && !_opt.config->snapshot().always_on_top) {
        return;
    }
    try {
        if (QWindow* handle = windowHandle()) {
            handle->setFlag(Qt::WindowStaysOnTopHint, false);
            handle->setFlag(Qt::WindowStaysOnTopHint, true);
            handle->raise();
        }
        ++_topmost_reasserts;
    } catch (const std::exception&) {
    }
    _topmost_timer.start(TOPMOST_REASSERT_MS);
}

void FloatingWidget::apply_platform_hints(platform::WindowManager& window_manager) {
    _window_manager = &window_manager;
    window_manager.apply_no_focus_steal(*this);
    window_manager.apply_rounded_corners(*this, theme::CORNER_RADIUS);
}

void FloatingWidget::keep_on_screen() {
    const QPoint inside = pull_onto_areas(pos(), size(), available_areas());
    if (inside != pos()) {
        move(inside);
    }
}

std::pair<int, int> FloatingWidget::get_position() {
    return {pos().x(), pos().y()};
}

bool FloatingWidget::eventFilter(QObject* watched, QEvent* event) {
    if (watched == _sub_text_label && event->type() == QEvent::MouseButtonPress &&
        static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton && _has_details) {
        show_error_details();
        return true;
    }
    if (watched == _title_strip || watched == _title_label) {
        auto* mouse = static_cast<QMouseEvent*>(event);
        switch (event->type()) {
        case QEvent::MouseButtonPress:
            if (mouse->button() == Qt::LeftButton) {
                _dragging = true;
                _drag_offset = mouse->globalPosition().toPoint() - pos();
                return true;
            }
            break;
        case QEvent::MouseMove:
            if (_dragging && (mouse->buttons() & Qt::LeftButton)) {
                move(mouse->globalPosition().toPoint() - _drag_offset);
                return true;
            }
            break;
        case QEvent::MouseButtonRelease:
            if (mouse->button() == Qt::LeftButton) {
                _dragging = false;
            }
            break;
        default:
            break;
        }
    }
    return QWidget::eventFilter(watched, event);
}

void FloatingWidget::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::RightButton) {
        event->accept();
        show_menu(event->globalPosition().toPoint());
        return;
    }
    QWidget::mousePressEvent(event);
}

void FloatingWidget::show_menu(const QPoint& global_pos) {
    if (_menu) {
        _menu->close();
    }
    auto* menu = new WidgetMenu(this, _config_on_top());
    menu->add_item("Settings…", [this] { open_settings(); });
    menu->add_separator();
    menu->add_item("About", [this] { show_about(); });
    menu->add_separator();
    menu->add_item("Quit", [this] { quit(); });
    menu->popup(global_pos);
    _menu = menu;
}

void FloatingWidget::open_settings() {
    if (!_settings) {
        settings::SettingsServices services = settings::SettingsServices::defaults();
        services.check_hotkey = _opt.check_hotkey;
        services.hotkey_notice = _opt.hotkey_notice;
        _settings = new settings::SettingsWindow(this, _opt.config, _opt.corrections, _opt.stats, _opt.on_config_save,
                                                 std::move(services));
        // The History tab emptied history.json: the panel drops its entries too, or
        // its next save would write them back.
        _settings->on_history_cleared = [this] {
            _panel->history().clear();
            _panel->rebuild();
        };
    }
    _settings->show();
    _settings->raise();
    _settings->activateWindow();
}

void FloatingWidget::show_about() {
    const QString text =
        QString("Tessivo\nVersion %1 (build %2)\n\n"
                "Press the hotkey to record, transcribe, and inject text into any focused input field.")
            .arg(APP_VERSION, APP_BUILD);
    auto* box = new QMessageBox(QMessageBox::Information, "Tessivo", text, QMessageBox::Ok, this);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->open();
    _about = box;
}

void FloatingWidget::quit() {
    if (_opt.on_quit) {
        _opt.on_quit();
    }
    hide();
    deleteLater();
}

} // namespace tessivo::ui

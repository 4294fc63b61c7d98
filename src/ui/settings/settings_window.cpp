/*
 * Runs the settings window: it holds working copies of the configuration and the corrections,
 * builds the tabs that edit them, and keeps both in step with the live, shared versions. Pages
 * change the copies and call trigger_save(), which hands them to the save callback. Changes from
 * elsewhere arrive through the subscriptions and, when the window is shown again, through a fresh
 * comparison. A changed configuration replaces the whole control tree, so pages must not keep
 * state that has to survive a rebuild. The default services, placement beside the card, staying on
 * top and dragging by the title bar are handled here too.
 */
#include "ui/settings/settings_window.h"

#include "core/autostart.h"
#include "core/logging.h"
#include "core/recognition/model_folder.h"
#include "core/recognition/transcriber.h"
#include "core/timestamp.h"
#include "core/version.h"
#include "ui/components/theme.h"
#include "ui/live_updates.h"
#include "ui/settings/about_page.h"
#include "ui/settings/cleanup_page.h"
#include "ui/settings/dictionary_page.h"
#include "ui/settings/general_page.h"
#include "ui/settings/history_page.h"
#include "ui/settings/microphone_page.h"
#include "ui/settings/model_page.h"
#include "ui/settings/stats_page.h"
#include "ui/settings/tab_strip.h"
#include "ui/window_placement.h"

#include <QApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QMessageBox>
#include <QMouseEvent>
#include <QScreen>
#include <QScrollArea>
#include <QStandardPaths>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>

namespace tessivo::ui::settings {

using theme::qstr;

namespace {

// The role names of the accent registry resolved to the theme's current colours.
std::string resolve_colour(const std::string& value) {
    if (value == "ACCENT") {
        return theme::accent();
    }
    if (value == "BORDER") {
        return theme::border();
    }
    if (value == "TEXT_PRIMARY") {
        return theme::text_primary();
    }
    // Anything that is not a known role name passes through unchanged, so a literal colour can be
    // registered as well.
    return value;
}

// Whether two configurations differ in a value some tab shows (the card's
// position and a dismissed update version are shown nowhere here).
bool differs_in_shown_fields(Config a, const Config& b) {
    // The first argument is a copy, so these fields can be made equal before the comparison. If
    // the card was merely moved, the two then compare equal and no rebuild is needed.
    a.widget_position = b.widget_position;
    a.dismissed_update_version = b.dismissed_update_version;
    a.is_first_run = b.is_first_run;
    return !(a == b);
}

} // namespace

SettingsServices SettingsServices::defaults() {
    SettingsServices s;
    s.list_input_devices = [] { return audio::list_input_devices(); };
    s.resolve_input_device = [](std::optional<int> id, const std::string& name) {
        return audio::resolve_input_device(id, name);
    };
    s.record_test_clip = [](std::optional<int> id, double seconds, const std::function<void(float)>& on_block) {
        return audio::record_test_clip(id, seconds, on_block);
    };
    s.model_is_cached = [](const std::string& size) { return tessivo::model_is_cached(size); };
    // The model is fetched by loading it: a temporary Transcriber gets the progress and cancel
    // callbacks in its options and is destroyed when the call returns. The call blocks until
    // load() ends and lets its exceptions through, so it belongs on a worker thread.
    s.download_model = [](const std::string& size, const recognition::DownloadProgress& progress,
                          const recognition::CancelCheck& cancelled) {
        TranscriberOptions options;
        options.on_download_progress = progress;
        options.download_cancelled = cancelled;
        Transcriber engine(size, ComputeDevice::automatic, options);
        engine.load();
    };
    s.choose_folder = [](QWidget* parent, const QString& title) -> std::optional<std::filesystem::path> {
        const QString dir = QFileDialog::getExistingDirectory(
            parent, title, QStandardPaths::writableLocation(QStandardPaths::HomeLocation));
        if (dir.isEmpty()) {
            return std::nullopt;
        }
        return std::filesystem::path(dir.toStdString());
    };
    s.offline_model_dir = recognition::offline_model_folder();
    s.packaged = PACKAGED_BUILD;
    s.probe_gpu_name = [] { return cuda_installer::probe_gpu_name(); };
    s.check_for_update = [] { return updater::check_for_update(APP_VERSION); };
    s.open_url = [](const std::string& url) { QDesktopServices::openUrl(QUrl(QString::fromStdString(url))); };
    // The application object must exist before this is read. A program in /usr/bin gives
    // /usr/bin/assets and then /usr/share/tessivo/assets; the ".." is resolved in the text of the
    // path, without looking at the disk.
    const std::filesystem::path exe = QCoreApplication::applicationDirPath().toStdString();
    s.asset_dirs = {exe / "assets", (exe / ".." / "share" / "tessivo" / "assets").lexically_normal()};
#ifdef TESSIVO_SOURCE_ASSETS_DIR
    s.asset_dirs.emplace_back(TESSIVO_SOURCE_ASSETS_DIR);
#endif
    s.today = local_today;
    s.autostart_supported = autostart::supported();
    s.autostart_enabled = [] { return autostart::enabled(); };
    s.set_autostart = [](bool on) {
        autostart::set_enabled(on, QCoreApplication::applicationFilePath().toStdString());
    };
    // Any answer other than Yes, including closing the box, counts as no.
    s.ask_yes_no = [](QWidget* parent, const QString& title, const QString& question) {
        return QMessageBox::question(parent, title, question, QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes;
    };
    s.message = [](QWidget* parent, const QString& kind, const QString& title, const QString& text) {
        if (kind == "error") {
            QMessageBox::critical(parent, title, text);
        } else if (kind == "warning") {
            QMessageBox::warning(parent, title, text);
        } else {
            // A kind that is neither "error" nor "warning" is shown as information.
            QMessageBox::information(parent, title, text);
        }
    };
    s.open_file = [](QWidget* parent, const QString& title) -> std::optional<std::filesystem::path> {
        const QString file =
            QFileDialog::getOpenFileName(parent, title, QDir::homePath(), "CSV files (*.csv);;All files (*.*)");
        if (file.isEmpty()) {
            return std::nullopt;
        }
        return std::filesystem::path(file.toStdString());
    };
    s.save_file = [](QWidget* parent, const QString& title,
                     const QString& extension) -> std::optional<std::filesystem::path> {
        QFileDialog dialog(parent, title, QDir::homePath(), "CSV files (*.csv);;All files (*.*)");
        dialog.setAcceptMode(QFileDialog::AcceptSave);
        // Drops the first character, so the extension must come with its dot: ".csv" gives "csv".
        // The suffix is added to a file name typed without one.
        dialog.setDefaultSuffix(extension.mid(1));
        if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) {
            return std::nullopt;
        }
        return std::filesystem::path(dialog.selectedFiles().front().toStdString());
    };
    return s;
}

SettingsWindow::SettingsWindow(QWidget* parent, std::shared_ptr<SharedConfig> config,
                               std::shared_ptr<SharedDictionary> corrections, std::shared_ptr<SharedStats> stats,
                               SaveFn on_save, SettingsServices services)
    : QWidget(parent, Qt::Window | Qt::FramelessWindowHint), _live_config(std::move(config)),
      _live_corrections(std::move(corrections)), _stats(std::move(stats)), _on_save(std::move(on_save)),
      _services(std::move(services)) {
    // Either shared object may be null; the window then works on a default copy and does not
    // subscribe to changes.
    if (_live_config) {
        _config = _live_config->snapshot();
    }
    if (_live_corrections) {
        _corrections = _live_corrections->snapshot();
    }
    setWindowTitle("Tessivo — Settings");
    // A plain QWidget subclass paints a style sheet background only with this attribute. In the
    // selector below, Qt writes the "::" of a namespace as "--".
    setAttribute(Qt::WA_StyledBackground);
    setStyleSheet(QString("tessivo--ui--settings--SettingsWindow { background: %1; }").arg(qstr(theme::bg())));
    setWindowFlag(Qt::WindowStaysOnTopHint, _live_config ? _config.always_on_top : true);

    // Beside the card, inside the available area of the card's screen.
    QPoint origin;
    if (parent) {
        // A top-level parent already has a screen position, while the position of a nested widget
        // is relative to its parent and has to be mapped.
        origin = parent->isWindow() ? parent->pos() : parent->mapToGlobal(QPoint(0, 0));
    }
    const QRect card(origin, QSize(theme::WIDGET_W, parent ? parent->height() : theme::WIDGET_H_COLLAPSED));
    QScreen* screen = screen_for(card);
    const QRect area = screen ? screen->availableGeometry() : QRect();
    // A screen lower than the window (a small laptop, or a large scale
    // factor) gets a shorter window; the tabs' lists and pages scroll.
    setFixedSize(WIDTH, area.isEmpty() ? HEIGHT : std::min(HEIGHT, area.height()));
    // Uses size(), so the fixed size must be set first.
    move(place_beside(card, size(), area));

    _topmost_timer.setSingleShot(true);
    connect(&_topmost_timer, &QTimer::timeout, this, &SettingsWindow::reassert_topmost);

    _build_ui();
    schedule_topmost_reassert();

    // Subscribing comes after _build_ui(), because the handlers rebuild the controls or walk the
    // pages, which must exist by then.
    if (_live_config) {
        _config_subscription = follow_on_gui_thread(_live_config->changes, this, [this] { _on_live_config_changed(); });
    }
    if (_live_corrections) {
        _corrections_subscription =
            follow_on_gui_thread(_live_corrections->changes, this, [this] { _on_live_corrections_changed(); });
    }
}

SettingsWindow::~SettingsWindow() = default;

void SettingsWindow::_on_live_config_changed() {
    Config live = _live_config->snapshot();
    if (live == _config) {
        return; // this window's own save coming back
    }
    const bool rebuild = differs_in_shown_fields(live, _config);
    // Taken over even when no rebuild follows. trigger_save() hands out the whole configuration,
    // so an outdated copy would put the card's old position back at the next save.
    _config = std::move(live);
    if (!rebuild) {
        return;
    }
    refresh_theme();
}

void SettingsWindow::_on_live_corrections_changed() {
    Dictionary live = _live_corrections->snapshot();
    // Equal content is typically this window's own save coming back; telling the pages would make
    // them refresh for nothing.
    if (live == _corrections) {
        return;
    }
    _corrections = std::move(live);
    for (auto& page : _pages) {
        if (page) {
            page->corrections_changed();
        }
    }
}

// Creates the complete control tree under a new _root. Called by the constructor and by
// refresh_theme(), which first discards the old tree and empties the accent registry, since the
// page constructors add their controls to it.
void SettingsWindow::_build_ui() {
    ++_rebuilds;
    _root = new QWidget(this);
    // No layout manages _root, so it takes its size from the window here, and the window's fixed
    // size must be set before.
    _root->setGeometry(0, 0, WIDTH, height());
    auto* column = new QVBoxLayout(_root);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    _title_bar = new Frame({{"fill", theme::surface()}}, 0, _root);
    _title_bar->setFixedHeight(34);
    auto* bar = new QHBoxLayout(_title_bar);
    bar->setContentsMargins(10, 0, 0, 0);
    bar->setSpacing(0);
    _title_label =
        new Label("Tessivo — Settings", theme::font_small(), {{"text", theme::text_secondary()}}, _title_bar);
    bar->addWidget(_title_label, 1);
    auto* close = new Button(
        "✕", {{"fill", "transparent"}, {"hover", theme::border()}, {"text", theme::text_secondary()}, {"radius", "0"}},
        _title_bar, 34, 34);
    _close_button = close;
    // Closing only hides the window. Its controls and position are kept, and showEvent() brings it
    // up to date at the next opening.
    connect(close, &QPushButton::clicked, this, &QWidget::hide);
    bar->addWidget(close);
    // The label covers most of the bar and receives its own mouse events, so both are watched for
    // dragging. The close button is left out and keeps its clicks.
    _title_bar->installEventFilter(this);
    _title_label->installEventFilter(this);
    column->addWidget(_title_bar);

    auto* body = new QVBoxLayout();
    body->setContentsMargins(8, 8, 8, 8);
    _tabs = new TwoRowTabStrip(_root, 4);
    body->addWidget(_tabs);
    column->addLayout(body, 1);

    // The tabs must exist before the pages, which are created inside them and placed by name. The
    // names used below must therefore match those in TAB_NAMES.
    for (const QString& name : TAB_NAMES) {
        _tabs->add(name);
    }
    _pages.clear();
    // Each page scrolls when the window is shorter than the page needs.
    auto place = [this](const QString& name, SettingsPage* page) {
        auto* cell = new QVBoxLayout(_tabs->tab(name));
        cell->setContentsMargins(0, 0, 0, 0);
        auto* scroll = new QScrollArea(_tabs->tab(name));
        scroll->setWidgetResizable(true);
        scroll->setFrameShape(QFrame::NoFrame);
        scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        scroll->setStyleSheet("QScrollArea { background: transparent; }");
        scroll->viewport()->setAutoFillBackground(false);
        // The scroll area takes ownership of the page, so the page is deleted together with _root.
        scroll->setWidget(page);
        page->setAutoFillBackground(false); // setWidget turned it on; the window's background shows through
        cell->addWidget(scroll);
        _pages.emplace_back(page);
    };
    place("General", new GeneralPage(*this, _tabs->tab("General")));
    place("Microphone", new MicrophonePage(*this, _tabs->tab("Microphone")));
    place("Model", new ModelPage(*this, _tabs->tab("Model")));
    place("AI Cleanup & Translate", new CleanupPage(*this, _tabs->tab("AI Cleanup & Translate")));
    place("Dictionary", new DictionaryPage(*this, _tabs->tab("Dictionary")));
    place("History", new HistoryPage(*this, _tabs->tab("History")));
    place("Stats", new StatsPage(*this, _tabs->tab("Stats")));
    place("About", new AboutPage(*this, _tabs->tab("About")));
    // Children added to a window that is already visible stay hidden until shown, which is the
    // case on every rebuild of an open window.
    _root->show();
}

void SettingsWindow::register_accent(QWidget* control, ColourOptions options) {
    // Stores role names rather than colours; refresh_accent() looks them up each time, so a later
    // theme or accent is picked up.
    _accent_styled.emplace_back(control, std::move(options));
}

void SettingsWindow::trigger_save() {
    // Both copies are passed in full, whichever of them changed.
    if (_on_save) {
        _on_save(_config, _corrections);
    }
}

void SettingsWindow::refresh_theme() {
    // Read before the rebuild replaces the tab strip, so that the user stays on the same tab.
    const QString current = _tabs ? _tabs->get() : QString();
    setStyleSheet(QString("tessivo--ui--settings--SettingsWindow { background: %1; }").arg(qstr(theme::bg())));
    // The old controls go once the event being handled is done: a theme
    // switch arrives while one of them is still handling its click.
    if (_root) {
        // Deletion is deferred, so without hiding, the old tree would still be visible for a
        // moment along with the new one.
        _root->hide();
        _root->deleteLater();
    }
    // The old controls are still alive here, so a null check would not filter them out. Both lists
    // must be emptied before _build_ui() fills them again.
    _accent_styled.clear();
    _pages.clear();
    _build_ui();
    // Failing to select the earlier tab must not stop the theme change; the accent refresh below
    // still runs.
    try {
        if (!current.isEmpty()) {
            _tabs->set(current);
        }
    } catch (const std::exception&) {
    }
    refresh_accent();
}

void SettingsWindow::refresh_accent() {
    for (auto& [control, options] : _accent_styled) {
        auto* styled = dynamic_cast<Styled*>(control.data());
        // Skips an entry whose control is gone or is not a Styled one.
        if (!styled) {
            continue;
        }
        for (const auto& [option, value] : options) {
            styled->set_colour(option, resolve_colour(value));
        }
        // Once per control, after its last colour is set, rather than once per colour.
        styled->restyle();
    }
    // The close button is not in the registry, so its hover colour is renewed by hand.
    if (auto* close = dynamic_cast<Button*>(_close_button)) {
        close->set_colour("hover", theme::border());
        close->restyle();
    }
    _tabs->refresh_colors();
    for (auto& page : _pages) {
        if (page) {
            page->refresh_accent();
        }
    }
}

void SettingsWindow::apply_always_on_top(bool on) {
    if (windowFlags().testFlag(Qt::WindowStaysOnTopHint) != on) {
        // Qt hides a window when its flags change, so an open one has to be shown again. That runs
        // showEvent(), and clearing _shown_before keeps it from reloading the live data and moving
        // the window.
        const bool visible = isVisible();
        _shown_before = false; // re-showing after the flag change is not a new opening
        setWindowFlag(Qt::WindowStaysOnTopHint, on);
        if (visible) {
            show();
        }
        _shown_before = true;
    }
    schedule_topmost_reassert();
}

void SettingsWindow::schedule_topmost_reassert() {
    // Stopping first restarts the countdown, so repeated calls leave one pending timer.
    _topmost_timer.stop();
    if (!_config.always_on_top) {
        return;
    }
    _topmost_timer.start(TOPMOST_REASSERT_MS);
}

void SettingsWindow::reassert_topmost() {
    // The setting may have been switched off since the timer was started.
    if (!_config.always_on_top) {
        return;
    }
    ++_topmost_reasserts;
    // Restacking above the other windows; the flag itself stays set.
    if (isVisible()) {
        raise();
    }
    // The timer fires once per start, so it is started again here, also while the window is
    // hidden. The cycle ends when always_on_top is off.
    schedule_topmost_reassert();
}

void SettingsWindow::notify_history_cleared() {
    if (on_history_cleared) {
        on_history_cleared();
    }
    emit history_cleared();
}

void SettingsWindow::showEvent(QShowEvent* event) {
    // The first showing uses the data and position the constructor has just set. Later ones catch
    // up with the live data first, then correct the position, for instance after a monitor was
    // unplugged.
    if (_shown_before) {
        _refresh_from_live();
        // Where the user left it, unless that screen is gone.
        move(pull_onto_areas(pos(), size(), available_areas()));
    }
    _shown_before = true;
    QWidget::showEvent(event);
}

void SettingsWindow::_refresh_from_live() {
    bool changed = false;
    if (_live_config) {
        Config live = _live_config->snapshot();
        // Here any difference counts, even in a field no tab shows. Both copies are brought up to
        // date before the one rebuild that serves them.
        if (!(live == _config)) {
            _config = std::move(live);
            changed = true;
        }
    }
    if (_live_corrections) {
        Dictionary live = _live_corrections->snapshot();
        if (!(live == _corrections)) {
            _corrections = std::move(live);
            changed = true;
        }
    }
    if (changed) {
        refresh_theme();
    }
}

// Moves the frameless window by its title bar. A press starts the drag, moves follow the pointer
// and a release ends it. These events are consumed; everything else goes on to QWidget.
bool SettingsWindow::eventFilter(QObject* watched, QEvent* event) {
    if (watched == _title_bar || watched == _title_label) {
        auto* mouse = dynamic_cast<QMouseEvent*>(event);
        if (mouse && event->type() == QEvent::MouseButtonPress && mouse->button() == Qt::LeftButton) {
            _drag_active = false;
            _dragging = true;
#if defined(_WIN32)
            try {
                _native_drag.start(platform::windows::top_level_window(
                    reinterpret_cast<platform::windows::NativeWindow>(window()->winId())));
                // While this is set, the native drag moves the window and the move branch below
                // stays out of it. If start() throws, the flag stays false and the press continues
                // into the portable drag.
                _drag_active = true;
                return true;
            } catch (const std::exception&) {
                // the portable drag below
            }
#endif
            const QPoint pointer = mouse->globalPosition().toPoint();
            // Remembers where inside the window it was grabbed. With the window at x = 300 and the
            // pointer at 340 the offset is 40; when the pointer reaches 360, the window moves to
            // 320.
            _drag_x = pointer.x() - x();
            _drag_y = pointer.y() - y();
            return true;
        }
        // Needs a press seen on the bar first, so a move with the button already held from
        // elsewhere does not drag the window.
        if (mouse && event->type() == QEvent::MouseMove && (mouse->buttons() & Qt::LeftButton) && _dragging &&
            !_drag_active) {
            const QPoint pointer = mouse->globalPosition().toPoint();
            move(pointer.x() - _drag_x, pointer.y() - _drag_y);
            return true;
        }
        if (mouse && event->type() == QEvent::MouseButtonRelease && mouse->button() == Qt::LeftButton) {
#if defined(_WIN32)
            _native_drag.stop();
#endif
            _drag_active = false;
            _dragging = false;
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

} // namespace tessivo::ui::settings

/*
 * Builds the General settings page from the window's configuration and writes the controls back
 * into it. Edits to the configuration controls converge on save_general(), which re-reads the
 * whole page, so the constructor seeds a control before attaching its save callback. Recording a
 * hotkey runs apart from that: record_hotkey() puts an event filter on the application, the filter
 * feeds key events to the capture methods, and a finished combination passes the platform check
 * before it is saved. Start at login bypasses the configuration and calls its service directly.
 */
#include "ui/settings/general_page.h"

#include "ui/components/theme.h"
#include "ui/settings/hotkey_capture.h"
#include "ui/settings/settings_window.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QScrollArea>
#include <QVBoxLayout>

#include <cmath>

namespace tessivo::ui::settings {

using theme::qstr;

namespace {

// Gives a scroll area that lets the page background show through. The scroll handle's colour is
// read from the theme once, at creation, and baked into the style sheet.
QScrollArea* transparent_scroll(QWidget* parent) {
    auto* scroll = new QScrollArea(parent);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    // Sideways scrolling is off, so content must fit the viewport width; the constructor sees to
    // that with wrapping labels and an ignored horizontal size hint.
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setStyleSheet(
        QString("QScrollArea { background: transparent; }"
                "QScrollArea > QWidget > QWidget { background: transparent; }"
                "QScrollBar:vertical { background: transparent; width: 8px; margin: 0; }"
                "QScrollBar::handle:vertical { background: %1; border-radius: 4px; min-height: 24px; }"
                "QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0; }"
                "QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical { background: none; }")
            .arg(theme::qstr(theme::surface())));
    return scroll;
}

// Rounds before the cast because binary fractions can land just under the whole number: 0.57 * 100
// gives 56.99999999999999, which a bare cast would show as 56% instead of 57%.
QString percent(double value) {
    return QString::number(static_cast<int>(std::lround(value * 100))) + "%";
}

} // namespace

// Creates the controls from top to bottom. save_general() dereferences nearly all of them, so
// nothing here may trigger it before the last one exists; that is why initial values are set first
// and the signals or callbacks attached afterwards.
GeneralPage::GeneralPage(SettingsWindow& window, QWidget* parent) : SettingsPage(window, parent) {
    const Config& cfg = _window.config();
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* scroll = transparent_scroll(this);
    outer->addWidget(scroll);
    auto* content = new QWidget();
    // The page takes the viewport's width; long labels never widen it.
    content->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    scroll->setWidget(content);
    auto* col = new QVBoxLayout(content);
    col->setContentsMargins(8, 0, 8, 8);
    col->setSpacing(0);
    auto section = [&](const QString& title) {
        col->addSpacing(10);
        col->addWidget(heading(title, content));
        col->addSpacing(2);
    };
    // An empty alignment lets the widget fill the column's width. The gap below belongs to the
    // widget, so related controls pass a smaller one, such as 4, to sit closer together.
    auto add = [&](QWidget* w, int below = 8, Qt::Alignment align = {}) {
        col->addWidget(w, 0, align);
        col->addSpacing(below);
    };

    section("Hotkey");
    auto* hotkey_row = new QHBoxLayout();
    hotkey_row->setSpacing(8);
    _hotkey_entry =
        new Entry({{"fill", theme::surface()}, {"text", theme::text_primary()}, {"border", theme::accent()}}, content);
    _hotkey_entry->setText(QString::fromStdString(cfg.hotkey));
    _window.register_accent(_hotkey_entry, {{"border", "ACCENT"}});
    _record_button = accent_button("Record", content, 70);
    connect(_record_button, &QPushButton::clicked, this, &GeneralPage::record_hotkey);
    hotkey_row->addWidget(_hotkey_entry, 1);
    hotkey_row->addWidget(_record_button);
    col->addLayout(hotkey_row);
    // Starts empty and hidden; _capture_hotkey() fills and shows it when a combination is refused,
    // and hides it again once one is accepted.
    _hotkey_problem = note("", content);
    _hotkey_problem->setWordWrap(true);
    _hotkey_problem->set_colour("text", std::string(theme::STATE_ERROR));
    _hotkey_problem->restyle();
    _hotkey_problem->hide();
    col->addWidget(_hotkey_problem);
    // How the hotkey reaches applications on this desktop, when that needs
    // words (the command to bind can be selected and copied).
    _hotkey_notice = note("", content);
    _hotkey_notice->setWordWrap(true);
    _hotkey_notice->setTextInteractionFlags(Qt::TextSelectableByMouse);
    _hotkey_notice->hide();
    col->addSpacing(4);
    col->addWidget(_hotkey_notice);
    col->addSpacing(8);
    // Only created here, not started: showEvent() and hideEvent() run it, so a hidden tab does not
    // poll.
    _notice_timer = new QTimer(this);
    _notice_timer->setInterval(1000);
    connect(_notice_timer, &QTimer::timeout, this, &GeneralPage::refresh_hotkey_notice);
    refresh_hotkey_notice();

    const ColourOptions seg{{"fill", theme::surface()},
                            {"selected", theme::accent()},
                            {"selected_hover", theme::accent()},
                            {"unselected", theme::surface()}};
    section("Input Mode");
    _mode = new Segmented({"Toggle", "Push to Talk"}, seg, content);
    // The button captions double as the stored choice: save_general() compares the selected
    // caption with "Toggle" and takes anything else as push to talk. Rewording a caption here
    // without changing that comparison would save the wrong mode.
    _mode->set(cfg.mode == HotkeyMode::toggle ? "Toggle" : "Push to Talk");
    _mode->command = [this](const QString&) { save_general(); };
    _window.register_accent(_mode, {{"selected", "ACCENT"}, {"selected_hover", "ACCENT"}});
    add(_mode);

    section("Theme");
    _theme = new Segmented({"Dark", "Light"}, seg, content);
    // As with the input mode, "Dark" is matched by text when saving, and any other caption is
    // stored as the light theme.
    _theme->set(cfg.theme_mode == ThemeMode::dark ? "Dark" : "Light");
    _theme->command = [this](const QString&) { save_general(); };
    _window.register_accent(_theme, {{"selected", "ACCENT"}, {"selected_hover", "ACCENT"}});
    add(_theme);

    section("Opacity");
    auto* opacity_row = new QHBoxLayout();
    opacity_row->setSpacing(8);
    _opacity = new Slider(0.3, 1.0, 14, cfg.widget_opacity,
                          {{"knob", theme::accent()}, {"knob_hover", theme::accent()}, {"progress", theme::accent()}},
                          content);
    _window.register_accent(_opacity, {{"knob", "ACCENT"}, {"knob_hover", "ACCENT"}, {"progress", "ACCENT"}});
    _opacity_label = note(percent(_opacity->real_value()), content);
    _opacity_label->setFixedWidth(40);
    // Connected after the slider has its configured value, so building the page neither changes
    // the widget's opacity nor saves.
    connect(_opacity, &QSlider::valueChanged, this, &GeneralPage::on_opacity_slide);
    opacity_row->addWidget(_opacity, 1);
    opacity_row->addWidget(_opacity_label);
    col->addLayout(opacity_row);
    col->addSpacing(8);

    section("Highlight Color");
    auto* swatch_row = new QHBoxLayout();
    swatch_row->setSpacing(6);
    // Swatches are appended in preset order because _paint_swatches() pairs the two lists by
    // index; skipping or reordering one here would paint the wrong colours.
    for (const auto& preset : theme::ACCENT_PRESETS) {
        const std::string colour(preset.accent);
        auto* swatch = new Button("", {{"fill", colour}, {"hover", colour}}, content, 26, 22);
        swatch->setToolTip(QString::fromUtf8(preset.name.data(), static_cast<int>(preset.name.size())));
        // Captures the colour by value, since the loop's local string is gone by the time the
        // button is clicked.
        connect(swatch, &QPushButton::clicked, this, [this, colour] { set_accent(colour); });
        swatch_row->addWidget(swatch);
        _swatches.push_back(swatch);
    }
    swatch_row->addStretch(1);
    col->addLayout(swatch_row);
    col->addSpacing(8);
    _paint_swatches();

    section("Demo Mode");
    _demo = _switch("Use demo phrases instead of live recording", cfg.demo_mode);
    add(_demo);
    section("Window Behavior");
    _on_top = _switch("Always on top", cfg.always_on_top);
    add(_on_top, 4);
    _auto_inject = _switch("Auto-insert transcribed text", cfg.auto_inject);
    add(_auto_inject, 4);
    const SettingsServices& services = _window.services();
    // Needs both the support flag and the setter. Otherwise the switch and its problem label stay
    // null, which is harmless to _set_start_at_login() because it is connected only inside this
    // block.
    if (services.autostart_supported && services.set_autostart) {
        // Not a configuration field: the login entry itself is the setting.
        _start_at_login =
            accent_switch("Start at login", services.autostart_enabled && services.autostart_enabled(), this);
        connect(_start_at_login, &QAbstractButton::toggled, this, &GeneralPage::_set_start_at_login);
        add(_start_at_login, 4);
        _login_problem = note("", content);
        _login_problem->setWordWrap(true);
        _login_problem->set_colour("text", std::string(theme::STATE_ERROR));
        _login_problem->restyle();
        _login_problem->hide();
        add(_login_problem, 4);
    }

    section("Korrin Terminal");
    _terminal = _switch("Send transcripts to Korrin Terminal", cfg.terminal_integration_enabled);
    add(_terminal, 4);
    const ColourOptions entry{{"fill", theme::surface()}, {"text", theme::text_primary()}, {"border", theme::border()}};
    _project = new Entry(entry, content);
    _project->setPlaceholderText("Project ID (e.g. velto-bench)");
    _project->setText(QString::fromStdString(cfg.terminal_project_id));
    // Text fields save when focus leaves them, not on each keystroke, so a half-typed project ID
    // is not written on the way.
    _project->on_focus_out = [this] { save_general(); };
    _window.register_accent(_project, {{"border", "BORDER"}});
    add(_project, 12);
    // The captions serve as values here too: save_general() looks for "Delegate Task" and stores
    // ingest only for anything else.
    _terminal_mode =
        new Dropdown({"Ingest Only", "Delegate Task"},
                     cfg.terminal_integration_mode == TerminalMode::delegate_task ? "Delegate Task" : "Ingest Only",
                     {{"fill", theme::surface()},
                      {"button", theme::accent()},
                      {"button_hover", theme::border()},
                      {"text", theme::text_primary()}},
                     content);
    _terminal_mode->command = [this](const QString&) { save_general(); };
    _window.register_accent(_terminal_mode,
                            {{"button", "ACCENT"}, {"button_hover", "BORDER"}, {"fill", theme::surface()}});
    add(_terminal_mode);
    _profile = new Entry(entry, content);
    _profile->setPlaceholderText("Requested profile (e.g. default, coding)");
    _profile->setText(QString::fromStdString(cfg.terminal_requested_profile));
    _profile->on_focus_out = [this] { save_general(); };
    _window.register_accent(_profile, {{"border", "BORDER"}});
    add(_profile, 12);

    section("Crash Diagnostics");
    _sentry = _switch("Send sanitized crash reports to help fix reliability issues", cfg.sentry_enabled);
    add(_sentry, 4);
    auto* diag = note(
        "Diagnostics exclude prompts, transcripts, API keys,\nlocal paths, auth tokens, and model payloads.", content);
    add(diag);
    col->addStretch(1);
}

// Asks the service for the current notice; with no service set, the text is empty and the label
// hides.
void GeneralPage::refresh_hotkey_notice() {
    const auto& source = _window.services().hotkey_notice;
    const QString text = source ? QString::fromStdString(source()) : QString();
    // Unchanged text is left alone, so a command the user is selecting to copy keeps its selection
    // through the one-second polling.
    if (text != _hotkey_notice->text()) {
        _hotkey_notice->setText(text);
    }
    _hotkey_notice->setVisible(!text.isEmpty());
}

void GeneralPage::showEvent(QShowEvent* event) {
    SettingsPage::showEvent(event);
    // Reads the notice at once, because the timer's first tick comes a second later and the old
    // text would show until then.
    refresh_hotkey_notice();
    _notice_timer->start();
}

void GeneralPage::hideEvent(QHideEvent* event) {
    _notice_timer->stop();
    SettingsPage::hideEvent(event);
}

GeneralPage::~GeneralPage() {
    // Covers a page destroyed in the middle of a capture; the application object outlives the
    // page.
    if (_filter_installed) {
        qApp->removeEventFilter(this);
    }
}

// The initial state goes in before the signal is connected, so only later toggles save.
Switch* GeneralPage::_switch(const QString& text, bool on) {
    auto* s = accent_switch(text, on, this);
    connect(s, &QAbstractButton::toggled, this, [this](bool) { save_general(); });
    return s;
}

// Draws the border of the chosen swatch in the marking colour and the others in their own colour,
// which makes their border blend in. The match is an exact string comparison, so a configured
// colour outside the presets marks no swatch.
void GeneralPage::_paint_swatches() {
    const std::string& chosen = _window.config().accent_color;
    // White marks the chosen colour on the dark palette; on the light one
    // white would vanish into the page, so the text colour marks it there.
    const std::string mark = theme::is_dark() ? std::string("#ffffff") : theme::text_primary();
    for (std::size_t i = 0; i < _swatches.size(); ++i) {
        const std::string own(theme::ACCENT_PRESETS[i].accent);
        Button* swatch = _swatches[i];
        swatch->set_colour("ring", own == chosen ? mark : own);
        swatch->setStyleSheet(QString("QPushButton { background: %1; border: 2px solid %2; border-radius: 4px; }"
                                      "QPushButton:pressed { background: %1; }"
                                      "QPushButton:focus { border-color: %3; }")
                                  .arg(qstr(own), qstr(swatch->colour("ring")), qstr(mark)));
    }
}

// Copies the whole page into the configuration, whichever control changed, then asks the window to
// save. A new setting therefore needs a line here as well as a control in the constructor.
void GeneralPage::save_general() {
    Config& cfg = _window.config();
    const QString text = _hotkey_entry->text().trimmed();
    // An empty field or the capture prompt keeps the previous hotkey. Mouse clicks still work
    // during a capture, so flipping a switch then saves while the field shows the prompt, which
    // must not be stored as a hotkey.
    if (!text.isEmpty() && text != QString::fromUtf8(hotkey::CAPTURE_PROMPT)) {
        cfg.hotkey = text.toStdString();
    }
    cfg.mode = _mode->get() == "Toggle" ? HotkeyMode::toggle : HotkeyMode::push_to_talk;
    cfg.theme_mode = _theme->get() == "Dark" ? ThemeMode::dark : ThemeMode::light;
    cfg.widget_opacity = _opacity->real_value();
    cfg.demo_mode = _demo->isChecked();
    cfg.always_on_top = _on_top->isChecked();
    _window.apply_always_on_top(cfg.always_on_top);
    cfg.auto_inject = _auto_inject->isChecked();
    cfg.terminal_integration_enabled = _terminal->isChecked();
    cfg.terminal_project_id = _project->text().trimmed().toStdString();
    cfg.terminal_integration_mode =
        _terminal_mode->currentText() == "Delegate Task" ? TerminalMode::delegate_task : TerminalMode::ingest_only;
    const QString profile = _profile->text().trimmed();
    // A blank profile is stored as "default", while a blank project ID is stored as empty.
    cfg.terminal_requested_profile = profile.isEmpty() ? "default" : profile.toStdString();
    cfg.sentry_enabled = _sentry->isChecked();
    _window.trigger_save();
}

void GeneralPage::_set_start_at_login(bool on) {
    try {
        _window.services().set_autostart(on);
        _login_problem->hide();
    } catch (const std::exception& e) {
        // Putting the switch back would emit toggled again and call the service a second time with
        // the opposite value; the blocker lasts until the end of this handler.
        const QSignalBlocker block(_start_at_login);
        _start_at_login->setChecked(!on);
        _login_problem->setText(QString::fromUtf8(e.what()));
        _login_problem->show();
    }
}

// Ignores the slider's integer position and reads the converted opacity. The settings window's
// parent, if it has one, gets the new opacity immediately as a preview.
void GeneralPage::on_opacity_slide(int) {
    const double value = _opacity->real_value();
    _opacity_label->setText(percent(value));
    if (QWidget* widget = _window.parentWidget()) {
        widget->setWindowOpacity(value);
    }
    save_general();
}

// The configuration is updated before the swatches are painted, because _paint_swatches() takes
// the chosen colour from there.
void GeneralPage::set_accent(const std::string& colour) {
    _window.config().accent_color = colour;
    theme::set_accent(colour);
    _paint_swatches();
    // The save may make the controller rebuild or restyle this window; only
    // touch it through a guard afterwards.
    QPointer<SettingsWindow> window(&_window);
    save_general();
    if (window) {
        window->refresh_accent();
    }
}

// Starts a capture, or restarts one already running: the held modifiers are cleared, while the
// filter flag keeps the filter from being installed again. The window is raised and activated so
// that key presses are delivered to this application.
void GeneralPage::record_hotkey() {
    _hotkey_capture_active = true;
    _hotkey_capture_modifiers.clear();
    _hotkey_entry->setText(QString::fromUtf8(hotkey::CAPTURE_PROMPT));
    _window.raise();
    _window.activateWindow();
    _hotkey_entry->setFocus(Qt::OtherFocusReason);
    if (!_filter_installed) {
        qApp->installEventFilter(this);
        _filter_installed = true;
    }
}

// Ends a capture whatever its outcome, and does nothing harmful when none is running. It leaves
// the entry's text alone, so callers must replace the prompt themselves.
void GeneralPage::stop_hotkey_capture() {
    _hotkey_capture_active = false;
    _hotkey_capture_modifiers.clear();
    if (_filter_installed) {
        qApp->removeEventFilter(this);
        _filter_installed = false;
    }
}

bool GeneralPage::eventFilter(QObject* watched, QEvent* event) {
    if (!_filter_installed) {
        return SettingsPage::eventFilter(watched, event);
    }
    // The first object a key event is delivered to (the window, or the
    // focused control) takes it, so each key counts once and reaches no control.
    const auto type = event->type();
    // Qt sends this event before a key press to ask whether a widget wants the key ahead of
    // shortcuts. Accepting it makes the combination arrive as an ordinary key press instead of
    // triggering a shortcut.
    if (type == QEvent::ShortcutOverride) {
        event->accept();
        return true;
    }
    // The filter sits on the whole application, so painting, mouse and other events must pass
    // through untouched.
    if (type != QEvent::KeyPress && type != QEvent::KeyRelease) {
        return SettingsPage::eventFilter(watched, event);
    }
    auto* key = static_cast<QKeyEvent*>(event);
    if (type == QEvent::KeyPress) {
        _capture_hotkey(key);
    } else {
        _release_hotkey(key);
    }
    return true;
}

// Collects modifiers until another key completes the combination: with Ctrl held, pressing R
// finishes the capture, whereas Ctrl alone only adds to the held set. Auto-repeat is skipped, so
// holding a key adds nothing.
void GeneralPage::_capture_hotkey(QKeyEvent* event) {
    if (!_hotkey_capture_active || event->isAutoRepeat()) {
        return;
    }
    const std::string symbol = [&] {
        std::string s = hotkey::key_symbol(*event);
        for (char& c : s) {
            // The cast to unsigned char matters because tolower is undefined for negative values,
            // which a plain char can hold for non-ASCII bytes.
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        return s;
    }();
    if (auto name = hotkey::modifier_alias(symbol)) {
        _hotkey_capture_modifiers.insert(*name);
        return;
    }
    const auto key = hotkey::normalize_hotkey_key(symbol);
    // Escape cancels and puts the configured hotkey back, even with modifiers held, so it cannot
    // be part of a captured combination.
    if (key && *key == "escape") {
        _hotkey_entry->setText(QString::fromStdString(_window.config().hotkey));
        stop_hotkey_capture();
        return;
    }
    // An unrecognised key is swallowed and the capture goes on waiting.
    if (!key || key->empty()) {
        return;
    }
    // Merges the modifiers reported with this event and those tracked from earlier presses; the
    // set keeps a name found in both only once.
    std::set<std::string> modifiers = hotkey::modifier_names_from_state(hotkey::x11_state(event->modifiers()));
    modifiers.insert(_hotkey_capture_modifiers.begin(), _hotkey_capture_modifiers.end());
    const std::string captured = hotkey::join_hotkey(modifiers, *key);
    // Must follow the merge, as stopping clears the tracked modifiers. Stopping before the check
    // means that refusal and acceptance alike leave the capture finished.
    stop_hotkey_capture();
    // A combination the platform cannot register is refused here, before it
    // replaces the hotkey that works.
    const Config& cfg = _window.config();
    const auto& check = _window.services().check_hotkey;
    // Without a check service, or when the combination equals the configured hotkey, the problem
    // stays empty and the combination is accepted.
    const std::string problem = check && captured != cfg.hotkey ? check(captured, cfg.mode.value()) : std::string();
    if (!problem.empty()) {
        _hotkey_entry->setText(QString::fromStdString(cfg.hotkey));
        _hotkey_problem->setText(QString("%1 cannot be used as the hotkey: %2. The hotkey stays %3.")
                                     .arg(QString::fromStdString(captured), QString::fromStdString(problem),
                                          QString::fromStdString(cfg.hotkey)));
        _hotkey_problem->show();
        return;
    }
    _hotkey_problem->hide();
    // save_general() takes the hotkey from this field, so the text has to be replaced before the
    // call; with the prompt still in place the new hotkey would be dropped.
    _hotkey_entry->setText(QString::fromStdString(captured));
    save_general();
}

// Forgets a modifier let go before the combination was complete, so pressing and releasing Ctrl
// and then pressing R does not count Ctrl. Releases of other keys change nothing.
void GeneralPage::_release_hotkey(QKeyEvent* event) {
    if (!_hotkey_capture_active) {
        return;
    }
    std::string symbol = hotkey::key_symbol(*event);
    for (char& c : symbol) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    if (auto name = hotkey::modifier_alias(symbol)) {
        _hotkey_capture_modifiers.erase(*name);
    }
}

} // namespace tessivo::ui::settings

#pragma once

#include "core/config.h"
#include "core/dictionary.h"
#include "core/net/updater.h"
#include "core/pipeline/state.h"
#include "core/stats.h"
#include "ui/components/elided_label.h"
#include "ui/components/waveform_model.h"
#include "ui/error_details.h"
#include "ui/idle_note.h"
#include "ui/widget_menu.h"

#include <QMessageBox>

#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <memory>
#include <string>
#include <utility>

class QFrame;
class QLabel;
class QPushButton;
class QVBoxLayout;

namespace tessivo::platform {
class WindowManager;
}

namespace tessivo::ui {

class ElidedLabel;
class ErrorDetails;
class StatusIndicator;
class TranscriptPanel;
class UpdateBanner;
class WaveformDisplay;
namespace settings {
class SettingsWindow;
}

// Everything the controller hands the floating widget, by name.
struct FloatingWidgetOptions {
    std::pair<int, int> position{50, 50};
    double opacity = 0.92;
    std::function<void()> on_quit;
    std::function<void(const std::string&)> on_inject;
    std::function<void(const std::string&)> on_theme_change;
    AmplitudePoll amplitude_queue;
    std::string hotkey;
    bool demo_mode = false;
    std::shared_ptr<SharedConfig> config;
    std::shared_ptr<SharedDictionary> corrections;
    std::shared_ptr<SharedStats> stats;
    std::function<void(const Config&, const Dictionary&)> on_config_save;
    std::function<void(const std::string&, const std::string&)> on_add_correction;
    std::function<void()> on_toggle;
    std::function<void(const std::string&)> on_update_dismiss;
    // Whether the platform can register a hotkey in a mode ("" or why not);
    // the settings' key capture refuses what it cannot.
    std::function<std::string(const std::string& hotkey, const std::string& mode)> check_hotkey;
    // What the General tab says about the running hotkey (SettingsServices::hotkey_notice).
    std::function<std::string()> hotkey_notice;
    // Seams: where history.json lives (default: the data directory) and how an
    // address is opened (default: the desktop's web browser).
    std::filesystem::path history_file;
    std::function<void(const std::string&)> open_url;
};

// The program's main window: a small borderless card that stays on top and
// never takes the keyboard focus, with the status dot, the live spectrum, the
// transcript history, the update banner and the widget menu. GUI thread only;
// the controller owns it, Qt parents own its parts.
class FloatingWidget : public QWidget {
    Q_OBJECT
public:
    static constexpr int TOPMOST_REASSERT_MS = 15000;
    static constexpr int BANNER_EXTRA_H = 28;

    explicit FloatingWidget(FloatingWidgetOptions options);
    ~FloatingWidget() override;

    void set_state(State state, const std::string& sub_text = "");
    // Why the card is idle: anything but READY is said in the title instead
    // of "Ready". Takes effect at once.
    void set_idle_note(IdleNote note);
    IdleNote idle_note() const { return _idle_note; }
    void add_transcript(const std::string& text, double duration_secs = 0.0);
    void show_terminal_ack(const std::string& text, int duration_ms = 4000);
    void show_update_banner(const updater::UpdateInfo& update_info);
    void apply_platform_hints(platform::WindowManager& window_manager);
    void apply_theme(const std::string& mode);
    void apply_accent();
    void set_always_on_top(bool enabled);
    void set_demo_mode(bool enabled);
    std::pair<int, int> get_position();
    // Moves the card by as little as needed to lie whole on a screen's available area.
    void keep_on_screen();

    // Fixed label of each state; idle is "Ready" only when dictation can start.
    static QString state_label(State state, IdleNote note = IdleNote::READY);
    // "[ CTRL + SHIFT + SPACE ]  or click to record".
    static QString hotkey_hint(const std::string& hotkey);

    // Steps behind the buttons and the menu.
    void toggle_expand();
    void toggle_theme();
    void dismiss_update_banner();
    void show_menu(const QPoint& global_pos);
    void open_settings();
    void show_about();
    void quit();

    // What the window shows, for tests and screenshots.
    bool expanded() const { return _expanded; }
    bool recording() const { return _recording; }
    State last_state() const { return _last_state; }
    bool ack_active() const { return _ack_active; }
    ElidedLabel* status_label() const { return _status_label; }
    QLabel* sub_text_label() const { return _sub_text_label; }
    // The pipeline's whole note for the current state (the row may show it shortened).
    const std::string& sub_text() const { return _sub_text; }
    QLabel* hint_label() const { return _hint_label; }
    QLabel* demo_badge() const { return _demo_badge; }
    QPushButton* expand_button() const { return _expand_button; }
    QPushButton* theme_button() const { return _theme_button; }
    QFrame* title_strip() const { return _title_strip; }
    QLabel* title_label() const { return _title_label; }
    StatusIndicator* indicator() const { return _indicator; }
    WaveformDisplay* waveform() const { return _waveform; }
    TranscriptPanel* panel() const { return _panel; }
    UpdateBanner* banner() const { return _banner; }
    WidgetMenu* menu() const { return _menu; }
    QMessageBox* about_box() const { return _about; }
    ErrorDetails* error_details() const { return _details; }
    // The whole text of a shortened error in a popup (a click on the row does it).
    void show_error_details();
    settings::SettingsWindow* settings_window() const { return _settings; }
    QTimer& ack_timer() { return _ack_timer; }
    QTimer& topmost_timer() { return _topmost_timer; }
    int topmost_reasserts() const { return _topmost_reasserts; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;

private:
    void _build();
    void _apply_colors();
    void _resize_for_current_state();
    void _restart_topmost_timer();
    void _reassert_topmost();
    void _on_ack_expired();
    void _show_sub_text(State state, const std::string& sub_text);
    bool _config_on_top() const;

    FloatingWidgetOptions _opt;
    bool _expanded = false;
    bool _recording = false;
    QPoint _drag_offset;
    bool _dragging = false;
    platform::WindowManager* _window_manager = nullptr;
    bool _ack_active = false;
    IdleNote _idle_note = IdleNote::READY;
    State _last_state = State::IDLE;
    int _topmost_reasserts = 0;

    QTimer _ack_timer;
    QTimer _topmost_timer;
    QFrame* _card = nullptr;
    QVBoxLayout* _card_layout = nullptr;
    QFrame* _title_strip = nullptr;
    QLabel* _title_label = nullptr;
    QLabel* _demo_badge = nullptr;
    ElidedLabel* _status_label = nullptr;
    QPushButton* _theme_button = nullptr;
    QPushButton* _expand_button = nullptr;
    StatusIndicator* _indicator = nullptr;
    WaveformDisplay* _waveform = nullptr;
    QLabel* _sub_text_label = nullptr;
    QLabel* _hint_label = nullptr;
    QWidget* _banner_row = nullptr;
    UpdateBanner* _banner = nullptr;
    TranscriptPanel* _panel = nullptr;
    QPointer<WidgetMenu> _menu;
    QPointer<QMessageBox> _about;
    std::string _sub_text;     // the pipeline's whole note for the current state
    bool _has_details = false; // the row shows a shortened error
    QPointer<ErrorDetails> _details;
    settings::SettingsWindow* _settings = nullptr; // a Qt child; hidden, never destroyed, while the widget lives
};

} // namespace tessivo::ui

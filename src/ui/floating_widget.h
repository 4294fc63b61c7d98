#pragma once

#include "core/net/updater.h"
#include "core/pipeline/state.h"
#include "ui/card_placement.h"
#include "ui/card_view.h"
#include "ui/card_windows.h"
#include "ui/components/elided_label.h"
#include "ui/error_details.h"
#include "ui/floating_widget_options.h"
#include "ui/idle_note.h"
#include "ui/topmost_keeper.h"
#include "ui/widget_menu.h"

#include <QMessageBox>
#include <QTimer>
#include <QWidget>

#include <string>
#include <utility>

namespace tessivo::platform {
class WindowManager;
}

namespace tessivo::ui {

// The program's main window: a small borderless card that stays on top and
// never takes the keyboard focus. It holds the card (CardView) and decides
// what it shows (states, acknowledgements, expansion, the update banner, the
// theme), and leaves placement and dragging to CardPlacement, the on-top
// re-assertion to TopmostKeeper and the windows it opens to CardWindows. GUI
// thread only; the controller owns it, Qt parents own its parts.
class FloatingWidget : public QWidget {
    Q_OBJECT
public:
    static constexpr int BANNER_EXTRA_H = 28;

    explicit FloatingWidget(FloatingWidgetOptions options);

    void set_state(State state, const std::string& sub_text = "");
    // Why the card is idle: anything but READY is said in the title instead
    // of "Ready". Takes effect at once.
    void set_idle_note(IdleNote note);
    // The hotkey in force, as the expanded card's hint names it.
    void set_hotkey(const std::string& hotkey);
    IdleNote idle_note() const { return _idle_note; }
    void add_transcript(const std::string& text, double duration_secs = 0.0);
    void show_terminal_ack(const std::string& text, int duration_ms = 4000);
    void show_update_banner(const updater::UpdateInfo& update_info);
    void apply_platform_hints(platform::WindowManager& window_manager);
    void apply_theme(ThemeMode mode);
    void apply_accent();
    void set_always_on_top(bool enabled) { _topmost.set_always_on_top(enabled); }
    void set_demo_mode(bool enabled) { _view->set_demo_badge(enabled); }
    std::pair<int, int> get_position();
    // Moves the card by as little as needed to lie whole on a screen's available area.
    void keep_on_screen() { _placement.keep_on_screen(); }

    // Steps behind the buttons and the menu.
    void toggle_expand();
    void toggle_theme();
    void dismiss_update_banner();
    void show_menu(const QPoint& global_pos) { _windows.show_menu(global_pos); }
    void open_settings() { _windows.open_settings(); }
    void show_about() { _windows.show_about(); }
    void quit();
    // The whole text of a shortened error in a popup (a click on the row does it).
    void show_error_details() { _view->show_error_details(); }

    // What the window shows, for tests and screenshots.
    CardView* view() const { return _view; }
    bool expanded() const { return _expanded; }
    bool recording() const { return _view->recording(); }
    State last_state() const { return _last_state; }
    bool ack_active() const { return _ack_active; }
    ElidedLabel* status_label() const { return _view->status_label(); }
    QLabel* sub_text_label() const { return _view->sub_text_label(); }
    // The pipeline's whole note for the current state (the row may show it shortened).
    const std::string& sub_text() const { return _view->sub_text(); }
    QLabel* hint_label() const { return _view->hint_label(); }
    QLabel* demo_badge() const { return _view->demo_badge(); }
    QPushButton* expand_button() const { return _view->expand_button(); }
    QPushButton* theme_button() const { return _view->theme_button(); }
    QFrame* title_strip() const { return _view->title_strip(); }
    QLabel* title_label() const { return _view->title_label(); }
    StatusIndicator* indicator() const { return _view->indicator(); }
    WaveformDisplay* waveform() const { return _view->waveform(); }
    TranscriptPanel* panel() const { return _view->panel(); }
    UpdateBanner* banner() const { return _view->banner(); }
    ErrorDetails* error_details() const { return _view->error_details(); }
    WidgetMenu* menu() const { return _windows.menu(); }
    QMessageBox* about_box() const { return _windows.about_box(); }
    settings::SettingsWindow* settings_window() const { return _windows.settings_window(); }
    QTimer& ack_timer() { return _ack_timer; }
    QTimer& topmost_timer() { return _topmost.timer(); }
    int topmost_reasserts() const { return _topmost.reasserts(); }

protected:
    void mousePressEvent(QMouseEvent* event) override;

private:
    void _resize_for_current_state();
    void _on_ack_expired();
    void _show_status();

    FloatingWidgetOptions _opt;
    TopmostKeeper _topmost;
    CardPlacement _placement;
    CardWindows _windows;
    CardView* _view = nullptr;
    bool _expanded = false;
    platform::WindowManager* _window_manager = nullptr;
    bool _ack_active = false;
    IdleNote _idle_note = IdleNote::ready;
    State _last_state = State::idle;
    QTimer _ack_timer;
};

} // namespace tessivo::ui

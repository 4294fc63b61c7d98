#pragma once

#include "core/net/updater.h"
#include "core/pipeline/state.h"
#include "ui/components/waveform_model.h"
#include "ui/error_details.h"
#include "ui/idle_note.h"
#include "ui/transcript_panel.h"

#include <QFrame>
#include <QPointer>

#include <filesystem>
#include <functional>
#include <string>

class QLabel;
class QPushButton;
class QVBoxLayout;

namespace tessivo::ui {

class ElidedLabel;
class StatusIndicator;
class UpdateBanner;
class WaveformDisplay;

// What the card's rows are built from.
struct CardViewOptions {
    AmplitudePoll amplitude_queue;
    std::string hotkey;
    bool demo_mode = false;
    TranscriptPanel::InjectFn on_inject;
    TranscriptPanel::CorrectionFn on_add_correction;
    const SharedConfig* config = nullptr;
    std::filesystem::path history_file;
};

// The card the floating widget shows: the rounded frame and its rows (the
// title strip with the status and its buttons; the status dot with the live
// spectrum, or the pipeline's note in its place; the hotkey hint; the slot of
// the update banner; the transcript panel), coloured from the theme. It shows
// what it is told, shows a shortened error whole on a click, and reports its
// buttons' clicks; it decides nothing else. GUI thread only; a Qt child of the
// floating widget, which owns it and its parts through Qt.
class CardView : public QFrame {
    Q_OBJECT
public:
    static constexpr int INSET = 3;   // free space around the card in its window
    static constexpr int OUTLINE = 2; // the card's outline, kept clear of its rows

    CardView(QWidget* parent, const CardViewOptions& options);

    // Fixed label of each state; idle is "Ready" only when dictation can start.
    static QString state_label(State state, IdleNote note = IdleNote::ready);
    // "[ CTRL + SHIFT + SPACE ]  or click to record".
    static QString hotkey_hint(const std::string& hotkey);

    // The text in the title strip (a state's label or an acknowledgement).
    void show_status(const QString& text);
    // The dot's state, the spectrum live while recording, and the pipeline's
    // note (shortened to two lines; an error to a short sentence) in the
    // spectrum's place when there is one.
    void show_state(State state, const std::string& sub_text);
    // Expanded: the hotkey hint and the transcript panel show, the expand button points up.
    void set_expanded(bool expanded);
    // The hotkey the hint names.
    void set_hotkey(const std::string& hotkey);
    void set_demo_badge(bool shown);
    // The update banner in its row for `update_info`; its links go through
    // `open_url`, its "×" calls on_banner_close. remove_banner() takes it away.
    void show_banner(const updater::UpdateInfo& update_info, const std::string& site_url,
                     const std::function<void(const std::string&)>& open_url);
    void remove_banner();
    // Re-reads every colour from the theme (after a theme or accent switch).
    void apply_colors();

    // The whole text of a shortened error in a popup below the window (a
    // click on the note does it); nothing for a note shown whole.
    void show_error_details();

    // Called on the buttons in the title strip, on a click on the dot and on the banner's "×".
    std::function<void()> on_expand;
    std::function<void()> on_theme;
    std::function<void()> on_toggle;
    std::function<void()> on_banner_close;

    bool recording() const { return _recording; }
    // The pipeline's whole note for the current state (the row may show it shortened).
    const std::string& sub_text() const { return _sub_text; }

    ElidedLabel* status_label() const { return _status_label; }
    QLabel* sub_text_label() const { return _sub_text_label; }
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
    ErrorDetails* error_details() const { return _details; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void _build_title_strip(bool demo_mode);
    void _build_main_row(const AmplitudePoll& amplitude_queue);
    void _build_hint(const std::string& hotkey);
    void _show_sub_text(State state, const std::string& sub_text);
    static void _call(const std::function<void()>& callback);

    QVBoxLayout* _layout = nullptr;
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
    State _state = State::idle;
    bool _recording = false;
    std::string _sub_text;
    bool _has_details = false; // the note is an error shown shortened
    QPointer<ErrorDetails> _details;
};

} // namespace tessivo::ui

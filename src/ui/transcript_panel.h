#pragma once

#include "core/config.h"
#include "core/history_store.h"
#include "ui/components/popup_menu.h"
#include "ui/correction_dialog.h"

#include <QPointer>
#include <QScrollArea>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class QFrame;
class QLabel;
class QTextEdit;
class QVBoxLayout;

namespace tessivo::ui {

// The scrollable list of recent transcripts in the expanded floating widget.
// A left click re-types a transcript, a right click opens the row menu. Owns
// the history list and history.json (through its HistoryStore). GUI thread
// only, except the history save, which runs on the store's timer thread.
class TranscriptPanel : public QScrollArea {
    Q_OBJECT
public:
    static constexpr int MAX_ENTRIES = 50;

    using InjectFn = std::function<void(const std::string&)>;
    using CorrectionFn = std::function<void(const std::string&, const std::string&)>;

    // Starts loading the history (from `history_file`, default history.json in
    // the data directory) in the background; the rows fill once it is read.
    // `config` gives the retention cap and must outlive the panel.
    explicit TranscriptPanel(QWidget* parent = nullptr, InjectFn on_inject = {}, CorrectionFn on_add_correction = {},
                             const SharedConfig* config = nullptr, int width = 260, int height = 190,
                             std::filesystem::path history_file = {});
    ~TranscriptPanel() override;

    void add(const std::string& text, std::int64_t word_count = 0, double duration_secs = 0.0);
    // Removes the first entry equal to `entry` (the row menu's "Delete").
    void remove(const TranscriptEntry& entry);
    void refresh_theme();
    void refresh_accent();

    // Writes a history save still pending (the program calls it at quit).
    void flush_history() { _store.flush(); }
    HistoryStore& history() { return _store; }

    // The system clipboard through the platform layer; returns false (or
    // throws) when it cannot, and the toolkit's clipboard is used instead.
    std::function<bool(const std::string&)> platform_copy;

    // True once the history file's entries are on screen (until then the
    // panel shows "Loading history…" or the transcripts added meanwhile).
    bool history_loaded() const { return _history_loaded; }

    // Rows on screen, newest first.
    int row_count() const { return _shown; }
    QLabel* empty_label() const { return _empty; }
    QFrame* row(int index) const { return _rows.at(static_cast<std::size_t>(index)).frame; }
    QLabel* row_time(int index) const { return _rows.at(static_cast<std::size_t>(index)).time; }
    QTextEdit* row_text(int index) const { return _rows.at(static_cast<std::size_t>(index)).text; }
    PopupMenu* row_menu() const { return _row_menu; }
    CorrectionDialog* correction_dialog() const { return _dialog; }

    // Steps of the rows and their menu (a click or menu item calls these).
    void rebuild();
    void activate(const std::string& text);
    void copy(const std::string& text);
    void show_row_menu(int index, const QPoint& global_pos);
    void open_correction_dialog(const std::string& prefill);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    struct Row {
        TranscriptEntry entry;
        QFrame* frame = nullptr;
        QLabel* time = nullptr;
        QTextEdit* text = nullptr;
    };

    // Rows are kept and re-filled: building a text box costs far more than
    // changing its text, and a rebuild after every transcript must stay quick.
    void _show_loaded_history();
    void _build_row();
    void _fill_row(Row& row, const TranscriptEntry& entry);
    void _apply_colors();
    void _fit_text_height(QTextEdit* text);
    int _row_of(QObject* watched) const;

    InjectFn _on_inject;
    CorrectionFn _on_add_correction;
    HistoryStore _store;
    QLabel* _empty = nullptr; // "Loading history…", then "No transcripts yet" while it is empty
    bool _history_loaded = false;
    QWidget* _content;
    QVBoxLayout* _rows_layout;
    std::vector<Row> _rows; // the first _shown are on screen
    int _shown = 0;
    QPointer<PopupMenu> _row_menu;
    QPointer<CorrectionDialog> _dialog;
};

} // namespace tessivo::ui

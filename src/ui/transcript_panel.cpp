/*
 * Shows the newest transcripts of a history store as clickable rows. Changes go to the store
 * first, and rebuild() then fills the rows from it, so the rows are only a view of its contents.
 * Mouse and menu events on a row's widgets are caught in eventFilter(), which finds the row by an
 * index stored on the widget and passes its text to activate() or opens the row menu. The history
 * is loaded in the background and reported back on the GUI thread.
 */
#include "ui/transcript_panel.h"

#include "core/logging.h"
#include "core/user_paths.h"
#include "ui/components/popup_menu.h"
#include "ui/components/theme.h"
#include "ui/correction_dialog.h"
#include "ui/gui_dispatch.h"

#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QScrollBar>
#include <QTextEdit>
#include <QTimer>
#include <QVBoxLayout>

#include <cmath>

namespace tessivo::ui {

using theme::qstr;

namespace {

std::shared_ptr<spdlog::logger> log() {
    return logging::get("tessivo.transcript_panel");
}

// history.json's path; where the data folder cannot be created the path is
// still computed, and the load finds nothing and the saves report the failure.
std::filesystem::path default_history_path() {
    try {
        return history_path();
    } catch (const std::exception& e) {
        log()->warn("Failed to load history: {}", e.what());
        return user_data_dir() / HISTORY_FILE_NAME;
    }
}

constexpr int TIME_W = 36;
constexpr int ROW_PAD = 6;
// Wait between releasing the button over a text and looking at its selection, so that the text box
// has handled the release itself by then.
constexpr int SELECTION_CHECK_MS = 50;
// Name of the dynamic property that holds a widget's row index; set in _build_row(), read in
// _row_of().
constexpr const char* ROW_KEY = "tessivoRow";

} // namespace

TranscriptPanel::TranscriptPanel(QWidget* parent, InjectFn on_inject, CorrectionFn on_add_correction,
                                 const SharedConfig* config, int width, int height, std::filesystem::path history_file)
    : QScrollArea(parent), _on_inject(std::move(on_inject)), _on_add_correction(std::move(on_add_correction)),
      _store(history_file.empty() ? default_history_path() : std::move(history_file), [config]() -> std::int64_t {
          // Each call takes a fresh snapshot, so a changed limit applies without a new panel.
          return config ? config->snapshot().history_max_entries : DEFAULT_HISTORY_MAX_ENTRIES;
      }) {
    setObjectName("transcriptPanel");
    setFixedSize(width, height);
    setFrameShape(QFrame::NoFrame);
    setWidgetResizable(true);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // A scroll bar only when there is something to scroll (an empty or short
    // history would show a handle as long as the whole bar).
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setFocusPolicy(Qt::NoFocus);

    _content = new QWidget(this);
    _content->setObjectName("transcriptRows");
    _rows_layout = new QVBoxLayout(_content);
    _rows_layout->setContentsMargins(4, 2, 4, 2);
    _rows_layout->setSpacing(4); // 2 px below one row + 2 px above the next
    _empty = new QLabel("No transcripts yet", _content);
    _empty->setObjectName("transcriptEmpty");
    _empty->setFont(theme::font_small());
    _empty->setAlignment(Qt::AlignCenter);
    _empty->setContentsMargins(0, 24, 0, 0);
    _rows_layout->addWidget(_empty);
    // Takes up the space left over, so a few rows stay together at the top instead of spreading
    // over the height.
    _rows_layout->addStretch(1);
    setWidget(_content);

    _apply_colors();
    // The file is read on a thread of its own: a long history must not hold up
    // the card or the hotkey. Until it is in, the panel says it is loading, and
    // transcripts added meanwhile are shown and kept in front of it.
    _empty->setText("Loading history…");
    // The callback does not touch the widgets itself but posts the work to the GUI thread, where
    // widgets must be used.
    _store.load_in_background([this] { post_to_gui(this, [this] { _show_loaded_history(); }); });
    rebuild();
}

void TranscriptPanel::_show_loaded_history() {
    _history_loaded = true;
    // Set even when there are entries: rebuild() decides whether the label shows, and the text is
    // then right if the list becomes empty later.
    _empty->setText("No transcripts yet");
    rebuild();
}

TranscriptPanel::~TranscriptPanel() {
    // Closed while the panel's members still exist, since the handler of the menu's closed signal
    // uses _row_menu.
    if (_row_menu) {
        _row_menu->close();
    }
}

void TranscriptPanel::_apply_colors() {
    // One sheet on the panel styles the rows as well, matched by object name, so rows built later
    // pick up the colours without a call of their own.
    setStyleSheet(QString("QScrollArea#transcriptPanel { background: %1; border: none; }"
                          "QWidget#transcriptRows { background: %1; }"
                          "QScrollBar:vertical { background: %1; width: 10px; margin: 0; border: none; }"
                          "QScrollBar::handle:vertical { background: %2; border-radius: 4px; min-height: 20px;"
                          " margin: 1px; }"
                          "QScrollBar::handle:vertical:hover { background: %3; }"
                          "QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0; }"
                          "QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical { background: none; }"
                          "QFrame#transcriptRow { background: %4; border-radius: 6px; }"
                          "QLabel#transcriptTime { color: %5; background: transparent; }"
                          "QLabel#transcriptEmpty { color: %5; background: transparent; }"
                          "QTextEdit#transcriptText { background: %4; color: %6; border: none;"
                          " selection-background-color: %2; selection-color: %6; }")
                      .arg(qstr(theme::bg()), qstr(theme::border()), qstr(theme::accent()), qstr(theme::surface()),
                           qstr(theme::text_secondary()), qstr(theme::text_primary())));
}

void TranscriptPanel::refresh_theme() {
    _apply_colors();
    rebuild();
}

void TranscriptPanel::refresh_accent() {
    // The accent appears only in the scroll bar handle under the pointer, so the rows need no
    // refill.
    _apply_colors();
}

void TranscriptPanel::add(const std::string& text, std::int64_t word_count, double duration_secs) {
    // The rows are refilled only when the store reports that it took the transcript.
    if (_store.add(text, word_count, duration_secs)) {
        rebuild();
    }
}

void TranscriptPanel::remove(const TranscriptEntry& entry) {
    _store.remove(entry);
    rebuild();
}

// Matches the rows to the store's newest entries, building only the rows that are lacking and
// hiding the surplus. With 3 rows built and 5 entries, two more are built; if 2 entries remain
// later, rows 2 to 4 are hidden and kept for reuse. At most MAX_ENTRIES rows are ever built.
void TranscriptPanel::rebuild() {
    const auto entries = _store.newest(MAX_ENTRIES);
    while (_rows.size() < entries.size()) {
        _build_row();
    }
    _shown = static_cast<int>(entries.size());
    _empty->setVisible(entries.empty());
    for (std::size_t i = 0; i < _rows.size(); ++i) {
        if (i < entries.size()) {
            _fill_row(_rows[i], entries[i]);
        } else {
            _rows[i].frame->hide();
        }
    }
}

void TranscriptPanel::_fill_row(Row& row, const TranscriptEntry& entry) {
    row.entry = entry;
    row.time->setText(QString::fromStdString(entry.time_str()));
    // Setting the text again would lay out the document anew, so a row whose text is unchanged
    // keeps it. Setting it also drops the selection, which the other branch therefore has to do by
    // hand.
    if (row.text->toPlainText().toStdString() != entry.text) {
        row.text->setPlainText(QString::fromStdString(entry.text));
    } else {
        QTextCursor cursor = row.text->textCursor();
        cursor.clearSelection();
        row.text->setTextCursor(cursor);
    }
    row.frame->show();
    // Once the layout has given the text box its width, grow it to every wrapped line.
    QTimer::singleShot(10, row.text, [this, text = row.text] { _fit_text_height(text); });
}

void TranscriptPanel::_build_row() {
    // The row's place in _rows and in the layout for good: rows are hidden, never removed or
    // reordered, so the index stored on its widgets stays right.
    const int index = static_cast<int>(_rows.size());
    auto* frame = new QFrame(_content);
    frame->setObjectName("transcriptRow");
    frame->setCursor(Qt::PointingHandCursor);
    auto* columns = new QHBoxLayout(frame);
    columns->setContentsMargins(ROW_PAD, ROW_PAD, ROW_PAD, ROW_PAD);
    columns->setSpacing(4);

    auto* time = new QLabel(frame);
    time->setFont(theme::font_small());
    // 36 px, or wider when the font needs it: the time is never clipped.
    time->setMinimumWidth(TIME_W);
    time->setSizePolicy(QSizePolicy::Minimum, QSizePolicy::Preferred);
    time->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    time->setCursor(Qt::PointingHandCursor);
    time->setObjectName("transcriptTime");
    columns->addWidget(time, 0, Qt::AlignTop);

    auto* text = new QTextEdit(frame);
    text->setReadOnly(true);
    text->setTextInteractionFlags(Qt::TextSelectableByMouse);
    text->setFrameShape(QFrame::NoFrame);
    text->setFocusPolicy(Qt::NoFocus);
    text->setContextMenuPolicy(Qt::NoContextMenu);
    // The box never scrolls; _fit_text_height() makes it as tall as its text, and only the panel
    // scrolls.
    text->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    text->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    text->setLineWrapMode(QTextEdit::WidgetWidth);
    text->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    text->setFont(theme::font_label());
    text->document()->setDocumentMargin(0);
    text->viewport()->setCursor(Qt::PointingHandCursor);
    text->setObjectName("transcriptText");
    text->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    text->setFixedHeight(text->fontMetrics().lineSpacing() + 2); // one line until the width is known
    columns->addWidget(text, 1);

    // Events go to the innermost widget, so each one is watched. The text box needs two entries:
    // its mouse events arrive at the viewport, its own resize at the box.
    for (QObject* target : {static_cast<QObject*>(frame), static_cast<QObject*>(time), static_cast<QObject*>(text),
                            static_cast<QObject*>(text->viewport())}) {
        target->setProperty(ROW_KEY, index);
        target->installEventFilter(this);
    }
    // Puts the row before the empty label and the stretch, which stay last in the layout.
    _rows_layout->insertWidget(index, frame);
    _rows.push_back(Row{{}, frame, time, text});
}

// Wraps the document at the visible width and gives the box the resulting height, at least one
// line, plus 2 px. Three lines of 15 px make 45, so the box becomes 47 px tall.
void TranscriptPanel::_fit_text_height(QTextEdit* text) {
    auto* doc = text->document();
    doc->setTextWidth(text->viewport()->width());
    const int lines_height = static_cast<int>(std::ceil(doc->size().height()));
    const int height = std::max(lines_height, text->fontMetrics().lineSpacing()) + 2;
    // A new height causes a resize event, which comes back here through eventFilter(); the heights
    // match by then and nothing more is set.
    if (text->height() != height) {
        text->setFixedHeight(height);
    }
}

// Returns -1 for a widget without a row index and for a row that is not on screen: with 2 rows
// shown, index 3 gives -1 even though that row exists.
int TranscriptPanel::_row_of(QObject* watched) const {
    const QVariant value = watched->property(ROW_KEY);
    if (!value.isValid()) {
        return -1;
    }
    const int index = value.toInt();
    return index >= 0 && index < row_count() ? index : -1;
}

bool TranscriptPanel::eventFilter(QObject* watched, QEvent* event) {
    const int index = _row_of(watched);
    if (index < 0) {
        // The base class filters the content widget too, to keep the scroll range in step with its
        // size, so events that belong to no row must reach it.
        return QScrollArea::eventFilter(watched, event);
    }
    const Row& row = _rows[static_cast<std::size_t>(index)];
    const bool on_text = watched == row.text->viewport();
    switch (event->type()) {
    case QEvent::Resize:
        // A new width wraps the text differently, so the height is worked out again.
        if (watched == row.text) {
            _fit_text_height(row.text);
        }
        break;
    case QEvent::MouseButtonPress:
        // Outside the text there is nothing to select, so the press itself counts as the click.
        // Over the text the decision waits for the release.
        if (!on_text && static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
            activate(row.entry.text);
            // Ends the press here. A label hands a press it does not use to its parent, and the
            // frame's filter would then activate the same transcript again.
            return true;
        }
        break;
    case QEvent::MouseButtonRelease:
        if (on_text && static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
            // A drag that selected words is a selection, not a click.
            QPointer<QTextEdit> text = row.text;
            // Copied, because a rebuild during the wait can fill this row with another transcript.
            std::string content = row.entry.text;
            // The text box is the timer's context, so nothing runs once it is destroyed, which
            // also covers the captured panel that contains it.
            QTimer::singleShot(SELECTION_CHECK_MS, text, [this, text, content] {
                if (text && !text->textCursor().hasSelection()) {
                    activate(content);
                }
            });
        }
        break;
    case QEvent::ContextMenu:
        show_row_menu(index, static_cast<QContextMenuEvent*>(event)->globalPos());
        return true; // the widget's own menu must not open as well
    default:
        break;
    }
    return QScrollArea::eventFilter(watched, event);
}

// Hands the text to the inject callback, or copies it to the clipboard when there is none. An
// exception from the callback is logged and goes no further, so it cannot escape into Qt's event
// handling.
void TranscriptPanel::activate(const std::string& text) {
    if (!_on_inject) {
        copy(text);
        return;
    }
    try {
        _on_inject(text);
    } catch (const std::exception& e) {
        logging::log_exception(*log(), spdlog::level::err, e, "Re-injecting a transcript failed");
    }
}

void TranscriptPanel::copy(const std::string& text) {
    if (platform_copy) {
        try {
            if (platform_copy(text)) {
                return;
            }
        } catch (const std::exception& e) {
            log()->debug("Platform clipboard failed, using the toolkit's: {}", e.what());
        }
    }
    QClipboard* clipboard = QGuiApplication::clipboard();
    clipboard->clear();
    clipboard->setText(QString::fromStdString(text));
}

void TranscriptPanel::show_row_menu(int index, const QPoint& global_pos) {
    // One row menu at a time: an open one is closed before the next is made.
    if (_row_menu) {
        _row_menu->close();
    }
    // A copy, since the row may be refilled while the menu is open; \"Copy\" and \"Delete\" then
    // still act on the transcript the menu was opened for.
    const TranscriptEntry entry = _rows.at(static_cast<std::size_t>(index)).entry;
    QPointer<QTextEdit> text = _rows.at(static_cast<std::size_t>(index)).text;
    auto* menu = new PopupMenu(this);
    menu->add_item("Re-inject", [this, entry] {
        // activate() would copy the text when there is no callback, so this item checks first and
        // does nothing in that case.
        if (_on_inject) {
            activate(entry.text);
        }
    });
    menu->add_item("Add word correction…", [this, text] {
        // Read when the item is chosen, not when the menu opens; the prefill is empty if nothing
        // is selected or the text box is gone.
        QString selected = text ? text->textCursor().selectedText() : QString();
        // Qt marks line breaks in selectedText() with the paragraph separator U+2029, not with a
        // newline.
        selected = selected.replace(QChar::ParagraphSeparator, QLatin1Char('\n')).trimmed();
        open_correction_dialog(selected.toStdString());
    });
    menu->add_separator();
    menu->add_item("Copy", [this, entry] { copy(entry.text); });
    menu->add_item("Delete", [this, entry] { remove(entry); });
    _row_menu = menu;
    connect(menu, &PopupMenu::closed, this, [this, menu] {
        // Only the menu still on record clears the pointer, so a late signal from an earlier one
        // leaves its successor alone.
        if (_row_menu == menu) {
            _row_menu = nullptr;
        }
    });
    menu->popup(global_pos);
}

void TranscriptPanel::open_correction_dialog(const std::string& prefill) {
    // Holds a guarded pointer to the panel, so a save after the panel is destroyed does nothing.
    auto on_save = [panel = QPointer<TranscriptPanel>(this)](const std::string& wrong, const std::string& right) {
        if (panel && panel->_on_add_correction) {
            panel->_on_add_correction(wrong, right);
        }
    };
    _dialog = new CorrectionDialog(window(), on_save, prefill);
}

} // namespace tessivo::ui

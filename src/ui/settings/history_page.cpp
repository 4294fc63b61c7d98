/*
 * Loads saved transcripts from a JSON file into rows, lists them with a live search, and writes
 * them out as CSV or deletes them. The constructor builds the widgets, then loads and filters
 * once; later edits of the search text filter the rows in memory without reading the file again.
 * Filtering hands render_history pointers into _history_entries, so that vector must not change
 * between the two steps. After another load the list shows old rows until filter_history runs.
 */
#include "ui/settings/history_page.h"

#include "core/file_io.h"
#include "core/history_store.h"
#include "core/json_file.h"
#include "core/json_writer.h"
#include "ui/components/elided_label.h"
#include "ui/components/theme.h"
#include "ui/settings/csv.h"
#include "ui/settings/settings_window.h"

#include <QHBoxLayout>
#include <QScrollArea>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace tessivo::ui::settings {

std::vector<HistoryRow> load_history_rows(const std::filesystem::path& path, std::int64_t max_entries) {
    std::vector<HistoryRow> rows;
    try {
        if (!std::filesystem::exists(path)) {
            return rows;
        }
        // Element by element: only the rows within the cap are ever held.
        const auto keep = [&] { return max_entries <= 0 || rows.size() < static_cast<std::uint64_t>(max_entries); };
        // Rows are taken in file order, and elements that are not objects do not use up the cap:
        // with a cap of 2, the array [{}, 5, {}, {}] yields the first and third elements.
        const std::string top = json_file::parse_elements(read_file(path), [&](nlohmann::ordered_json&& item) {
            if (!item.is_object() || !keep()) {
                return;
            }
            HistoryRow row;
            // Each field is checked for its type before it is read, because get would throw on a
            // mismatch. A missing or wrongly typed field keeps its default and the row still
            // counts.
            if (auto it = item.find("text"); it != item.end() && it->is_string()) {
                row.text = it->get<std::string>();
            }
            if (auto it = item.find("timestamp"); it != item.end() && it->is_string()) {
                row.timestamp = it->get<std::string>();
            }
            if (auto it = item.find("word_count"); it != item.end() && it->is_number()) {
                // A count stored as a float loses its fraction, so 12.9 becomes 12.
                row.word_count =
                    it->is_number_float() ? static_cast<std::int64_t>(it->get<double>()) : it->get<std::int64_t>();
            }
            if (auto it = item.find("duration_secs"); it != item.end() && it->is_number()) {
                row.duration_secs = it->get<double>();
            }
            rows.push_back(std::move(row));
        });
        if (top != "array") {
            rows.clear();
        }
    } catch (const std::exception&) {
        // Rows gathered before the failure are dropped too, so a half-read file shows as empty
        // rather than as a shortened history.
        rows.clear();
    }
    return apply_history_policy(rows, max_entries);
}

std::string history_csv(const std::vector<HistoryRow>& rows) {
    std::vector<csv::Record> records{{"Timestamp", "Words", "Duration (s)", "Text"}};
    for (const auto& row : rows) {
        // The fields must stay in the order of the header record above.
        records.push_back(
            {row.timestamp, std::to_string(row.word_count), json_writer::number(row.duration_secs), row.text});
    }
    return csv::write(records);
}

HistoryPage::HistoryPage(SettingsWindow& window, QWidget* parent) : SettingsPage(window, parent) {
    auto* col = new QVBoxLayout(this);
    col->setContentsMargins(8, 0, 8, 0);
    col->setSpacing(0);
    col->addSpacing(8);
    _search =
        new Entry({{"fill", theme::surface()}, {"text", theme::text_primary()}, {"border", theme::border()}}, this);
    _search->setPlaceholderText("Search transcripts…");
    _window.register_accent(_search, {{"border", "BORDER"}});
    // textChanged also fires when code sets the text, so a search set by the program filters the
    // list as typing does.
    connect(_search, &QLineEdit::textChanged, this, [this] { filter_history(); });
    col->addWidget(_search);
    col->addSpacing(4);

    auto* scroll = surface_list(this);
    _list = new Frame({{"fill", theme::surface()}}, 6);
    _list->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred); // rows never widen the list
    scroll->setWidget(_list);
    auto* list_col = new QVBoxLayout(_list);
    list_col->setContentsMargins(0, 0, 0, 0);
    list_col->setSpacing(0);
    _empty = note("", _list);
    _empty->setAlignment(Qt::AlignCenter);
    _empty->setContentsMargins(0, 24, 0, 0);
    list_col->addWidget(_empty);
    // The rows get a layout of their own, so render_history can append to it while the note stays
    // above and the stretch below.
    _rows = new QVBoxLayout();
    _rows->setSpacing(2);
    list_col->addLayout(_rows);
    list_col->addStretch(1);
    col->addWidget(scroll, 1);
    col->addSpacing(8);

    auto* buttons = new QHBoxLayout();
    buttons->setSpacing(4);
    _export = outlined_button("Export CSV", this, 90);
    _clear = outlined_button("Clear All", this, 80);
    connect(_export, &QPushButton::clicked, this, &HistoryPage::history_export);
    connect(_clear, &QPushButton::clicked, this, &HistoryPage::history_clear);
    buttons->addWidget(_export);
    buttons->addWidget(_clear);
    buttons->addStretch(1);
    col->addLayout(buttons);
    col->addSpacing(8);

    // This has to come last: filtering reads _search and fills _rows and _empty, which must exist
    // by then.
    load_history();
    filter_history();
}

std::filesystem::path HistoryPage::_path() const {
    // Loading and clearing both take the path from here, so they act on the same file; an empty
    // setting means the default location.
    const auto& file = _window.services().history_file;
    return file.empty() ? history_path() : file;
}

void HistoryPage::load_history() {
    _history_entries = load_history_rows(_path(), _window.config().history_max_entries);
}

// Cells come back in the order render_history creates the labels. The elided label is asked for
// its full text, since what it displays may be shortened. An index out of range, negative ones
// included, makes at() throw.
QStringList HistoryPage::row_cells(int index) const {
    QStringList cells;
    for (auto* label : _shown.at(static_cast<std::size_t>(index))->findChildren<QLabel*>()) {
        auto* elided = qobject_cast<ElidedLabel*>(label);
        cells << (elided ? elided->full_text() : label->text());
    }
    return cells;
}

void HistoryPage::render_history(const std::vector<const HistoryRow*>& rows) {
    for (QWidget* w : _shown) {
        // deleteLater waits for the event loop, so the old row is hidden at once; otherwise it
        // could still be seen beside the new ones.
        w->hide();
        w->deleteLater();
    }
    _shown.clear();
    // With 450 matches only the first 200 get widgets, which bounds the cost of each keystroke.
    const std::size_t count = std::min<std::size_t>(rows.size(), MAX_SHOWN);
    for (std::size_t i = 0; i < count; ++i) {
        const HistoryRow& row = *rows[i];
        auto* frame = new Frame({{"fill", i % 2 == 0 ? theme::surface() : std::string("transparent")}}, 0, _list);
        auto* line = new QHBoxLayout(frame);
        line->setContentsMargins(8, 1, 8, 1);
        line->setSpacing(4);
        // Keeps date and time up to the minute: "0000-00-00T00:00:00" becomes "0000-00-00 00:00".
        // A shorter or empty timestamp is fine, as substr stops at the end.
        QString time = QString::fromStdString(row.timestamp.substr(0, 16)).replace('T', ' ');
        auto* time_label = note(time, frame);
        // 110 px, or what the font needs for the date and time.
        time_label->setFixedWidth(std::max(110, time_label->fontMetrics().horizontalAdvance("0000-00-00 00:00") + 4));
        const QString text = QString::fromStdString(row.text);
        // The text takes what the time and the figures leave, shortened with "…".
        auto* text_label = new ElidedLabel(text, frame);
        text_label->setFont(theme::font_small());
        text_label->setStyleSheet(
            QString("QLabel { color: %1; background: transparent; }").arg(theme::qstr(theme::text_primary())));
        // 42 words in 3.14 seconds read "42w 3.1s".
        auto* figures = note(QString("%1w %2s").arg(row.word_count).arg(row.duration_secs, 0, 'f', 1), frame);
        figures->setFixedWidth(std::max(60, figures->fontMetrics().horizontalAdvance(figures->text()) + 4));
        figures->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        line->addWidget(time_label);
        line->addWidget(text_label, 1);
        line->addWidget(figures);
        _rows->addWidget(frame);
        _shown.push_back(frame);
    }
    // The wording depends on all loaded entries, not on the rows passed in, so a caller that
    // empties the history must clear _history_entries before rendering.
    _empty->setText(_history_entries.empty() ? "No transcripts yet" : "No transcripts match the search");
    _empty->setVisible(count == 0);
}

void HistoryPage::filter_history() {
    // Both sides are lower-cased, so "HELLO" finds "say hello". Only the transcript text is
    // searched, not the timestamp, and spaces in the query count.
    const QString q = _search->text().toLower();
    std::vector<const HistoryRow*> rows;
    for (const auto& row : _history_entries) {
        if (q.isEmpty() || QString::fromStdString(row.text).toLower().contains(q)) {
            rows.push_back(&row);
        }
    }
    render_history(rows);
}

void HistoryPage::history_export() {
    const SettingsServices& services = _window.services();
    if (_history_entries.empty()) {
        services.message(&_window, "info", "History", "No history to export.");
        return;
    }
    const auto path = services.save_file(&_window, "Export History", ".csv");
    if (!path) {
        return;
    }
    try {
        // Exports every loaded entry, including those the search or the display limit keeps off
        // the list. The success message comes after the write, so a throw skips it.
        write_file_atomically(*path, history_csv(_history_entries));
        services.message(&_window, "info", "Export", QString("Exported %1 entries.").arg(_history_entries.size()));
    } catch (const std::exception& e) {
        services.message(&_window, "error", "Export Error", QString::fromUtf8(e.what()));
    }
}

void HistoryPage::history_clear() {
    const SettingsServices& services = _window.services();
    if (!services.ask_yes_no(&_window, "Clear History", "Delete all transcript history? This cannot be undone.")) {
        return;
    }
    try {
        // The file goes first: if writing throws, the entries and the list stay as they were and
        // nobody is notified. "[]" is an empty array, which the next load reads as no rows.
        write_file_atomically(_path(), "[]");
        _history_entries.clear();
        render_history({});
        _window.notify_history_cleared();
    } catch (const std::exception& e) {
        services.message(&_window, "error", "Error", QString::fromUtf8(e.what()));
    }
}

} // namespace tessivo::ui::settings

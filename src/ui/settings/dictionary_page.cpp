/*
 * Lists the window's corrections in a scrolling grid and lets the user add, delete, import and
 * export them. The dictionary held by the window is the data and the grid only a view of it: a
 * change goes into the dictionary first, then to disk and to the save callback, and then the rows
 * are built again from scratch. Grid row 0 holds the column headings, so corrections start at row
 * 1. An entry pair for a new correction sits below them until it is committed or the rows are
 * rebuilt.
 */
#include "ui/settings/dictionary_page.h"

#include "core/errors.h"
#include "core/file_io.h"
#include "ui/components/elided_label.h"
#include "ui/components/theme.h"
#include "ui/settings/csv.h"
#include "ui/settings/settings_window.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QScrollArea>
#include <QVBoxLayout>

#include <algorithm>

namespace tessivo::ui::settings {

namespace {

// Strips ASCII white space from both ends, so "  teh " becomes "teh" (first 2, last 4, three
// characters kept); text that is all white space gives "".
std::string trim(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\r\n\f\v");
    if (first == std::string::npos) {
        return "";
    }
    const auto last = text.find_last_not_of(" \t\r\n\f\v");
    return text.substr(first, last - first + 1);
}

// Orders by the misspelling, comparing bytes, so capitals come before small letters. The grid and
// the export both use it and therefore agree on the order.
std::vector<Dictionary::Pair> sorted(const Dictionary& corrections) {
    std::vector<Dictionary::Pair> pairs(corrections.begin(), corrections.end());
    std::sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    return pairs;
}

} // namespace

DictionaryPage::DictionaryPage(SettingsWindow& window, QWidget* parent) : SettingsPage(window, parent) {
    auto* col = new QVBoxLayout(this);
    col->setContentsMargins(8, 0, 8, 0);
    col->setSpacing(0);
    col->addSpacing(8);
    col->addWidget(heading("Word Corrections", this));
    col->addSpacing(4);

    auto* scroll = surface_list(this);
    auto* list = new Frame({{"fill", theme::surface()}}, 6);
    scroll->setWidget(list);
    auto* list_col = new QVBoxLayout(list);
    list_col->setContentsMargins(0, 0, 0, 0);
    _grid = new QGridLayout();
    _grid->setContentsMargins(0, 2, 0, 2);
    _grid->setHorizontalSpacing(0);
    _grid->setVerticalSpacing(4);
    // The two text columns share the width equally; the column with the delete buttons has no
    // stretch and stays narrow.
    _grid->setColumnStretch(0, 1);
    _grid->setColumnStretch(1, 1);
    // Nesting the grid in the frame's layout is what makes _grid->parentWidget() return the frame,
    // which the row-building methods use as the parent of new widgets.
    list_col->addLayout(_grid);
    _empty = note("No corrections yet. Add one with \"+ Add\" or import a CSV file.", list);
    _empty->setWordWrap(true);
    _empty->setAlignment(Qt::AlignCenter);
    _empty->setContentsMargins(8, 24, 8, 0);
    list_col->addWidget(_empty);
    // Takes up the spare height, so that a few rows stay at the top instead of spreading out.
    list_col->addStretch(1);
    auto* incorrect = note("Incorrect", list);
    incorrect->setContentsMargins(8, 0, 8, 0);
    auto* correction = note("Correction", list);
    correction->setContentsMargins(4, 0, 4, 0);
    _grid->addWidget(incorrect, 0, 0);
    _grid->addWidget(correction, 0, 1);
    col->addWidget(scroll, 1);
    col->addSpacing(8);

    auto* buttons = new QHBoxLayout();
    buttons->setSpacing(4);
    _add = accent_button("+ Add", this, 70);
    _import = outlined_button("Import CSV", this, 90);
    _export = outlined_button("Export CSV", this, 90);
    connect(_add, &QPushButton::clicked, this, &DictionaryPage::dict_add_row);
    connect(_import, &QPushButton::clicked, this, &DictionaryPage::dict_import);
    connect(_export, &QPushButton::clicked, this, &DictionaryPage::dict_export);
    buttons->addWidget(_add);
    buttons->addStretch(1);
    buttons->addWidget(_import);
    buttons->addWidget(_export);
    col->addLayout(buttons);
    col->addSpacing(8);

    // Comes last because it needs both _grid and _empty to exist.
    rebuild_dict_rows();
}

void DictionaryPage::rebuild_dict_rows() {
    // Runs backwards because takeAt() moves the later items down by one, and a forward loop would
    // skip some.
    for (int i = _grid->count() - 1; i >= 0; --i) {
        int row = 0, column = 0, rs = 0, cs = 0;
        _grid->getItemPosition(i, &row, &column, &rs, &cs);
        if (row == 0) {
            continue;
        }
        QLayoutItem* item = _grid->takeAt(i);
        if (QWidget* w = item->widget()) {
            // The rebuild can be running inside a signal from one of these widgets, such as the
            // clicked delete button, so they are destroyed only once control is back in the event
            // loop. Hiding them keeps the old rows from showing over the new ones until then.
            w->hide();
            w->deleteLater();
        }
        // The layout gave up the item in takeAt(); deleting it does not delete the widget it
        // pointed to.
        delete item;
    }
    // Any open entries have just been scheduled for deletion. Clearing the pointers lets
    // dict_add_row() create new ones instead of focusing a dying widget.
    _new_wrong = _new_right = nullptr;
    QWidget* list = _grid->parentWidget();
    int row = 1;
    for (const auto& [wrong, right] : sorted(_window.corrections())) {
        // Long entries are shortened with "…" (the whole text in the tooltip).
        auto cell = [list](const std::string& text, const std::string& colour) {
            auto* label = new ElidedLabel(QString::fromStdString(text), list);
            label->setFont(theme::font_small());
            label->setStyleSheet(QString("QLabel { color: %1; background: transparent; }").arg(theme::qstr(colour)));
            return label;
        };
        auto* w = cell(wrong, theme::text_primary());
        w->setContentsMargins(8, 2, 4, 2);
        auto* r = cell(right, theme::text_secondary());
        r->setContentsMargins(4, 2, 4, 2);
        auto* del =
            new Button("×", {{"fill", "transparent"}, {"hover", theme::border()}, {"text", theme::text_secondary()}},
                       list, 24, 22);
        // The handler keeps its own copy of the word, since the sorted list this loop walks is
        // gone by the time of a click.
        connect(del, &QPushButton::clicked, this, [this, wrong = wrong] { dict_delete(wrong); });
        _grid->addWidget(w, row, 0);
        _grid->addWidget(r, row, 1);
        _grid->addWidget(del, row, 2);
        ++row;
    }
    // The counter is still 1 only if no correction was added.
    _empty->setVisible(row == 1);
}

// Counts labels in the first column below the headings. An open pair for a new correction consists
// of line edits and is not counted.
int DictionaryPage::shown_rows() const {
    int rows = 0;
    for (int i = 0; i < _grid->count(); ++i) {
        int row = 0, column = 0, rs = 0, cs = 0;
        _grid->getItemPosition(i, &row, &column, &rs, &cs);
        if (row > 0 && column == 0 && qobject_cast<QLabel*>(_grid->itemAt(i)->widget())) {
            ++rows;
        }
    }
    return rows;
}

// Returns the whole text of a cell even where the screen shows it shortened. Row 0 gives the
// headings through the plain label case; an empty cell or one holding another kind of widget gives
// an empty string.
QString DictionaryPage::row_text(int row, int column) const {
    QLayoutItem* item = _grid->itemAtPosition(row, column);
    if (auto* elided = item ? qobject_cast<ElidedLabel*>(item->widget()) : nullptr) {
        return elided->full_text();
    }
    auto* label = item ? qobject_cast<QLabel*>(item->widget()) : nullptr;
    return label ? label->text() : QString();
}

void DictionaryPage::dict_add_row() {
    // One new row at a time: a second click on "+ Add" returns to the open one.
    if (_new_wrong) {
        _new_wrong->setFocus();
        return;
    }
    QWidget* list = _grid->parentWidget();
    // The first row below the list: three corrections fill rows 1 to 3, so the entries go into row
    // 4.
    const int row = static_cast<int>(_window.corrections().size()) + 1;
    const ColourOptions style{{"fill", theme::bg()}, {"text", theme::text_primary()}, {"border", theme::accent()}};
    _new_wrong = new Entry(style, list);
    _new_wrong->setPlaceholderText("misspelling");
    _new_wrong->setMinimumWidth(130);
    _new_right = new Entry(style, list);
    _new_right->setPlaceholderText("correction");
    _new_right->setMinimumWidth(130);
    // Registered so that the borders follow a later change of the accent colour.
    _window.register_accent(_new_wrong, {{"border", "ACCENT"}});
    _window.register_accent(_new_right, {{"border", "ACCENT"}});
    _grid->addWidget(_new_wrong, row, 0);
    _grid->addWidget(_new_right, row, 1);
    // Return leads from the misspelling to the correction, and there it commits the pair.
    connect(_new_wrong, &QLineEdit::returnPressed, this, [this] { _new_right->setFocus(); });
    connect(_new_right, &QLineEdit::returnPressed, this, &DictionaryPage::dict_commit);
    _empty->hide();
    _new_wrong->setFocus();
}

void DictionaryPage::dict_commit() {
    if (!_new_wrong || !_new_right) {
        return;
    }
    const std::string wrong = trim(_new_wrong->text().toStdString());
    const std::string right = trim(_new_right->text().toStdString());
    // With either text blank nothing is stored, and the row stays open with what was typed.
    if (wrong.empty() || right.empty()) {
        return;
    }
    _window.corrections().set(wrong, right);
    save_corrections_to_disk();
    rebuild_dict_rows();
}

void DictionaryPage::dict_delete(const std::string& wrong) {
    _window.corrections().erase(wrong);
    save_corrections_to_disk();
    rebuild_dict_rows();
}

// Expects the dictionary to be changed already. The file is written before the callback runs, and
// the callback is optional.
void DictionaryPage::save_corrections_to_disk() {
    dictionary::save(_window.corrections());
    if (_window.on_save()) {
        _window.on_save()(_window.config(), _window.corrections());
    }
}

// Merges a file's pairs into the dictionary in memory only; saving and rebuilding the rows are
// left to dict_import().
std::size_t DictionaryPage::import_file(const std::filesystem::path& path) {
    const std::string text = read_file(path);
    const QString decoded = QString::fromUtf8(text);
    // Invalid bytes decode to a replacement character, so encoding the text again gives different
    // bytes. The check comes before any change to the dictionary.
    if (decoded.toUtf8().toStdString() != text) {
        throw Error("The file is not valid UTF-8 text: " + path.filename().string());
    }
    std::string_view body = text;
    if (body.rfind("\xEF\xBB\xBF", 0) == 0) {
        body.remove_prefix(3);
    }
    // The whole text is parsed before the first pair is stored, so a CSV error leaves the
    // dictionary as it was. Records with fewer than two fields, such as empty lines, are skipped,
    // and fields after the second are ignored.
    for (const auto& record : csv::read(body)) {
        if (record.size() >= 2) {
            _window.corrections().set(trim(record[0]), trim(record[1]));
        }
    }
    return _window.corrections().size();
}

void DictionaryPage::dict_import() {
    const auto path = _window.services().open_file(&_window, "Import CSV");
    if (!path) {
        return;
    }
    // Errors from reading, parsing or saving end up in a message box, because an exception must
    // not leave a slot and enter Qt's event loop.
    try {
        const std::size_t total = import_file(*path);
        save_corrections_to_disk();
        rebuild_dict_rows();
        _window.services().message(&_window, "info", "Import", QString("Imported %1 corrections.").arg(total));
    } catch (const std::exception& e) {
        _window.services().message(&_window, "error", "Import Error", QString::fromUtf8(e.what()));
    }
}

void DictionaryPage::dict_export() {
    const auto path = _window.services().save_file(&_window, "Export CSV", ".csv");
    if (!path) {
        return;
    }
    try {
        // Writes two fields per record and no heading line, the layout import_file() expects. An
        // empty dictionary gives an empty file.
        std::vector<csv::Record> records;
        for (const auto& [wrong, right] : sorted(_window.corrections())) {
            records.push_back({wrong, right});
        }
        write_file_atomically(*path, csv::write(records));
        _window.services().message(&_window, "info", "Export", QString("Exported %1 corrections.").arg(records.size()));
    } catch (const std::exception& e) {
        _window.services().message(&_window, "error", "Export Error", QString::fromUtf8(e.what()));
    }
}

} // namespace tessivo::ui::settings

#pragma once

#include "ui/settings/controls.h"
#include "ui/settings/settings_page.h"

#include <filesystem>
#include <string>

class QGridLayout;
class QLabel;

namespace tessivo::ui::settings {

// The Dictionary tab: the word corrections with add, delete, CSV import and
// export. Every change writes dictionary.json and hands the mapping on.
class DictionaryPage : public SettingsPage {
    Q_OBJECT
public:
    DictionaryPage(SettingsWindow& window, QWidget* parent);
    void corrections_changed() override { rebuild_dict_rows(); }

    void rebuild_dict_rows();
    void dict_add_row();
    void dict_commit();
    void dict_delete(const std::string& wrong);
    void save_corrections_to_disk();
    void dict_import();
    void dict_export();

    // Reads a dictionary CSV file into the window's mapping; the number of
    // corrections afterwards. Throws tessivo::Error (unreadable, not UTF-8, malformed).
    std::size_t import_file(const std::filesystem::path& path);

    int shown_rows() const;
    QString row_text(int row, int column) const;
    Entry* new_wrong_entry() const { return _new_wrong; }
    Entry* new_right_entry() const { return _new_right; }
    Button* add_button() const { return _add; }
    Button* import_button() const { return _import; }
    Button* export_button() const { return _export; }
    // Says how to add the first correction while there is none.
    QLabel* empty_note() const { return _empty; }

private:
    QGridLayout* _grid = nullptr;
    Entry* _new_wrong = nullptr;
    Entry* _new_right = nullptr;
    Button* _add = nullptr;
    Button* _import = nullptr;
    Button* _export = nullptr;
    QLabel* _empty = nullptr;
};

} // namespace tessivo::ui::settings

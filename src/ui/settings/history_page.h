#pragma once

#include "ui/settings/controls.h"
#include "ui/settings/settings_page.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

class QLabel;
class QVBoxLayout;

namespace tessivo::ui::settings {

// One saved transcript as the History tab reads it (missing keys defaulted).
struct HistoryRow {
    std::string text;
    std::string timestamp;
    std::int64_t word_count = 0;
    double duration_secs = 0.0;
};

// history.json read for the tab: the objects of its array, capped by
// `max_entries` (all for 0 or less); empty for a missing or unreadable file.
std::vector<HistoryRow> load_history_rows(const std::filesystem::path& path, std::int64_t max_entries);
// The export file: header, then one record per row.
std::string history_csv(const std::vector<HistoryRow>& rows);

// The History tab: the saved transcripts with a live search, CSV export and Clear All.
class HistoryPage : public SettingsPage {
    Q_OBJECT
public:
    static constexpr int MAX_SHOWN = 200;

    HistoryPage(SettingsWindow& window, QWidget* parent);

    void load_history();
    void render_history(const std::vector<const HistoryRow*>& rows);
    void filter_history();
    void history_export();
    void history_clear();

    const std::vector<HistoryRow>& entries() const { return _history_entries; }
    Entry* search_entry() const { return _search; }
    int shown_rows() const { return static_cast<int>(_shown.size()); }
    // The three cells of a shown row: time, text, figures.
    QStringList row_cells(int index) const;
    QWidget* row_frame(int index) const { return _shown.at(static_cast<std::size_t>(index)); }
    Button* export_button() const { return _export; }
    Button* clear_button() const { return _clear; }
    // "No transcripts yet" or "No transcripts match the search" in place of an empty list.
    QLabel* empty_note() const { return _empty; }

private:
    std::filesystem::path _path() const;

    std::vector<HistoryRow> _history_entries;
    std::vector<QWidget*> _shown;
    Entry* _search = nullptr;
    QWidget* _list = nullptr;
    QVBoxLayout* _rows = nullptr;
    QLabel* _empty = nullptr;
    Button* _export = nullptr;
    Button* _clear = nullptr;
};

} // namespace tessivo::ui::settings

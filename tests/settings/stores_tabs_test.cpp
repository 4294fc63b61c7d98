// The Dictionary, History and Stats tabs on the real stores, the CSV reader
// and writer, the chart geometry and the icon's Lanczos scaling.
#include "core/file_io.h"
#include "settings_fixture.h"
#include "ui/settings/csv.h"
#include "ui/settings/dictionary_page.h"
#include "ui/settings/history_page.h"
#include "ui/settings/lanczos.h"
#include "ui/settings/stats_chart.h"
#include "ui/settings/stats_page.h"

#include <nlohmann/json.hpp>

namespace tessivo::test {
namespace {

using namespace ui::settings;
using namespace std::chrono;

// Writes awkward records and reads them back, then feeds the reader text with other line ends and
// malformed quotes.
TEST(Csv, QuotedFieldsRoundTripAndLineEnds) {
    const std::vector<csv::Record> records{
        {"plain", "two words"},
        {"comma, inside", "quote \" inside"},
        {"line\nbreak", "crlf\r\nbreak"},
        {"", ""},
        {" spaced ", "\"\""},
        {""},
        {},
    };
    const std::string text = csv::write(records);
    // The 17 characters are "plain" (5), the comma, "two words" (9) and CR LF: fields without
    // special characters get no quotes.
    EXPECT_EQ(text.substr(0, 17), "plain,two words\r\n");
    // A comma or a quote puts the field in quotes, and an inner quote is doubled.
    EXPECT_NE(text.find("\"comma, inside\",\"quote \"\" inside\"\r\n"), std::string::npos);
    // The list ends with a record of one empty field and a record of none. They must come back
    // different, so the writer cannot put out a bare blank line for both.
    EXPECT_EQ(csv::read(text), records);
    struct Case {
        const char* text;
        std::vector<csv::Record> records;
    };
    // In turn: LF with no end on the last line; CR alone, where the final one adds no extra
    // record; a blank line that reads as a record without fields, and a trailing comma that yields
    // an empty last field; a doubled quote inside quotes.
    for (const Case& c : {Case{"a,b\nc,d", {{"a", "b"}, {"c", "d"}}}, Case{"a,b\rc,d\r", {{"a", "b"}, {"c", "d"}}},
                          Case{"a\n\nb,", {{"a"}, {}, {"b", ""}}}, Case{"\"x\"\"y\",z", {{"x\"y", "z"}}}}) {
        EXPECT_EQ(csv::read(c.text), c.records) << c.text;
    }
    // Text that ends inside a quoted field is an error, and so is a character between a closing
    // quote and the next comma.
    EXPECT_THROW(csv::read("a,\"open\nb"), Error);
    EXPECT_THROW(csv::read("\"done\"x,y"), Error);
}

TEST_F(SettingsFixture, DictionaryAddDeleteImportExport) {
    _live_corrections->replace(Dictionary{{"zed", "zee"}, {"alpha", "Alpha"}, {"mid", "middle"}});
    open();
    _window->tabs()->set("Dictionary");
    auto& dict = page<DictionaryPage>();
    ASSERT_EQ(dict.shown_rows(), 3);
    EXPECT_TRUE(dict.empty_note()->isHidden());
    // Rows of entries count from 1 here: with three entries the last is row 3.
    EXPECT_EQ(dict.row_text(1, 0), "alpha"); // sorted by the wrong word
    EXPECT_EQ(dict.row_text(3, 0), "zed");

    // Add: both fields needed; an existing wrong word takes the new correction.
    dict.add_button()->click();
    ASSERT_NE(dict.new_wrong_entry(), nullptr);
    // The spaces around both values are trimmed, so " mid " meets the existing key "mid". With the
    // correction still empty, the commit leaves the entry row open.
    dict.new_wrong_entry()->setText(" mid ");
    dict.dict_commit();
    EXPECT_NE(dict.new_wrong_entry(), nullptr); // nothing happened
    dict.new_right_entry()->setText(" centre ");
    dict.dict_commit();
    EXPECT_EQ(dict.new_wrong_entry(), nullptr);
    // Still three rows, because "mid" was given a new value instead of a second entry.
    EXPECT_EQ(dict.shown_rows(), 3);
    EXPECT_EQ(*_window->corrections().find("mid"), "centre");
    EXPECT_EQ(dictionary::load(), _window->corrections()); // written at once
    EXPECT_EQ(_saved_corrections, _window->corrections()); // and handed on

    // Import: the counting case; the total is reported.
    _live_corrections->replace(_window->corrections());
    const auto file = _home.path() / "in.csv";
    // Mixed line ends on purpose. The third field of "recieve" is dropped, "single" has no
    // correction and is skipped, and the last line is taken with an empty wrong word.
    write_file_atomically(file, "teh,the\r\nrecieve,receive,extra\nsingle\n,empty wrong\n");
    _chosen_file = file;
    dict.import_button()->click();
    EXPECT_EQ(_dialogs.back().kind, "info");
    EXPECT_EQ(_dialogs.back().title, "Import");
    // The number is the size of the dictionary afterwards, not of the file: zed, alpha and mid
    // were there, and teh, recieve and the empty key make 6.
    EXPECT_EQ(_dialogs.back().text, "Imported 6 corrections.");
    EXPECT_EQ(*_window->corrections().find("teh"), "the");
    EXPECT_EQ(*_window->corrections().find("recieve"), "receive");
    ASSERT_NE(_window->corrections().find(""), nullptr);
    EXPECT_EQ(dict.shown_rows(), 6);
    EXPECT_EQ(dictionary::load().size(), 6U);

    // Export and import again: the same mapping.
    const auto out = _home.path() / "out.csv";
    _chosen_file = out;
    // Set directly on the window's dictionary, as the seventh entry. Its comma, quotes and line
    // break make the export depend on correct CSV quoting.
    _window->corrections().set("a, \"quoted\"\nword", "x");
    dict.export_button()->click();
    EXPECT_EQ(_dialogs.back().text, "Exported 7 corrections.");
    const Dictionary exported = _window->corrections();
    // Walks a copy, because dict_delete changes the dictionary the window holds.
    for (const auto& [wrong, right] : exported) {
        dict.dict_delete(wrong);
    }
    EXPECT_EQ(dict.shown_rows(), 0);
    // An empty list says how to fill it, until a new row is being typed.
    EXPECT_FALSE(dict.empty_note()->isHidden());
    dict.add_button()->click();
    EXPECT_TRUE(dict.empty_note()->isHidden());
    dict.rebuild_dict_rows();
    _chosen_file = out;
    dict.import_button()->click();
    // Sorted maps make the comparison independent of the order in which the entries were imported.
    std::map<std::string, std::string> a(exported.begin(), exported.end()),
        b(_window->corrections().begin(), _window->corrections().end());
    EXPECT_EQ(a, b);

    // Errors and a cancelled dialog.
    write_file_atomically(file, "ok,fine\n\"never closed");
    // The first line is valid, but the unclosed quote after it makes the import end in an error
    // dialog.
    _chosen_file = file;
    dict.import_button()->click();
    EXPECT_EQ(_dialogs.back().kind, "error");
    EXPECT_EQ(_dialogs.back().title, "Import Error");
    // The byte E9 followed by a comma is not valid UTF-8, so the file is refused although its CSV
    // structure is fine.
    write_file_atomically(file, "caf\xe9,cafe\n");
    dict.import_button()->click();
    // The click records an "open" entry first, so finding this title last again means that a
    // second error was shown, not that the earlier one is still there.
    EXPECT_EQ(_dialogs.back().title, "Import Error");
    _chosen_file.reset();
    const std::size_t before = _dialogs.size();
    dict.import_button()->click();
    EXPECT_EQ(_dialogs.size(), before + 1); // only the file dialog
}

// Writes `count` entries, newest first, with minutes that wrap after 59. Entry 0 alone has
// different text and an uneven duration, so that searches and rounding can be told apart; the word
// count equals the index.
void write_history(const std::filesystem::path& path, int count) {
    nlohmann::ordered_json items = nlohmann::ordered_json::array();
    for (int i = 0; i < count; ++i) {
        items.push_back({{"text", i == 0 ? "Hello world, the newest" : "entry-" + std::to_string(i)},
                         {"timestamp", "2025-03-10T09:" + std::string(i % 60 < 10 ? "0" : "") + std::to_string(i % 60) +
                                           ":05.250000"},
                         {"word_count", i},
                         {"duration_secs", i == 0 ? 3.42 : 2.0}});
    }
    // A stray string in the array, which the loader has to skip: the tests expect exactly `count`
    // entries or fewer.
    items.push_back("not an object");
    write_file_atomically(path, items.dump(2));
}

TEST_F(SettingsFixture, HistoryListSearchExportAndClear) {
    write_history(_services.history_file, 350);
    bool told = false;
    open();
    _window->on_history_cleared = [&] { told = true; };
    auto& history = page<HistoryPage>();
    EXPECT_EQ(history.entries().size(), 350U);
    // All 350 entries are loaded, but the list shows no more than 200 rows.
    ASSERT_EQ(history.shown_rows(), 200);
    // For display the T becomes a space, the seconds are cut and 3.42 is rounded to 3.4.
    EXPECT_EQ(history.row_cells(0), (QStringList{"2025-03-10 09:00", "Hello world, the newest", "0w 3.4s"}));
    EXPECT_EQ(history.row_cells(199)[1], "entry-199");

    struct Search {
        const char* q;
        int rows;
        const char* note; // shown in place of an empty list
    };
    // Case is ignored, but spaces count: " " matches only the first entry, as "entry-N" has none.
    // "ENTRY-34" finds entry-34 and entry-340 to entry-349, 11 in all, so the search covers
    // entries beyond the 200 shown. An empty search brings the limited list back.
    for (const Search& s :
         {Search{"HELLO", 1, nullptr}, Search{" ", 1, nullptr}, Search{"ENTRY-34", 11, nullptr},
          Search{"", 200, nullptr}, Search{"nothing like it", 0, "No transcripts match the search"}}) {
        history.search_entry()->setText(s.q);
        EXPECT_EQ(history.shown_rows(), s.rows) << s.q;
        EXPECT_EQ(!history.empty_note()->isHidden(), s.note != nullptr) << s.q;
        if (s.note) {
            EXPECT_EQ(history.empty_note()->text(), s.note);
        }
    }

    _chosen_file = _home.path() / "history.csv";
    history.export_button()->click();
    // The last search, which matches nothing, is still in the field; the export takes all the
    // entries regardless of it.
    EXPECT_EQ(_dialogs.back().text, "Exported 350 entries.");
    const auto rows = csv::read(read_file(*_chosen_file));
    // One header row and 350 entries.
    ASSERT_EQ(rows.size(), 351U);
    EXPECT_EQ(rows[0], (csv::Record{"Timestamp", "Words", "Duration (s)", "Text"}));
    // The file keeps the full timestamp and the unrounded duration, unlike the list.
    EXPECT_EQ(rows[1], (csv::Record{"2025-03-10T09:00:05.250000", "0", "3.42", "Hello world, the newest"}));
    // A whole number of seconds keeps its decimal: 2.0, not 2.
    EXPECT_EQ(rows[2][2], "2.0");

    _answer_yes = false;
    history.clear_button()->click();
    // Answering no leaves the entries alone.
    EXPECT_EQ(history.entries().size(), 350U);
    _answer_yes = true;
    history.clear_button()->click();
    EXPECT_EQ(_dialogs.back().title, "Clear History");
    // Clearing leaves a file with an empty JSON array and does not delete it.
    EXPECT_EQ(read_file(_services.history_file), "[]");
    EXPECT_EQ(history.shown_rows(), 0);
    EXPECT_TRUE(!history.empty_note()->isHidden());
    // With no entries at all, this note replaces the one about the search, even though the search
    // text was not removed.
    EXPECT_EQ(history.empty_note()->text(), "No transcripts yet");
    EXPECT_TRUE(told);

    const std::size_t before = _dialogs.size();
    history.export_button()->click();
    ASSERT_EQ(_dialogs.size(), before + 1); // no file dialog
    EXPECT_EQ(_dialogs.back().text, "No history to export.");
}

TEST_F(SettingsFixture, HistoryLoadIsCappedAndToleratesBrokenFiles) {
    write_history(_services.history_file, 30);
    // Set before open(), so the page loads at most 25 of the 30 entries.
    _live_config->update([](Config& c) { c.history_max_entries = 25; });
    open();
    EXPECT_EQ(page<HistoryPage>().entries().size(), 25U);
    // Invalid JSON, an object where an array is expected and an empty file all give an empty list
    // instead of an exception.
    for (const char* content : {"{ broken", "{\"text\": \"an object\"}", ""}) {
        write_file_atomically(_services.history_file, content);
        EXPECT_TRUE(load_history_rows(_services.history_file, 0).empty()) << content;
    }
    write_file_atomically(_services.history_file, R"([{"text": "only text"}])");
    // A limit of 0 still returns the row, so 0 does not mean "no rows".
    const auto rows = load_history_rows(_services.history_file, 0);
    ASSERT_EQ(rows.size(), 1U);
    // Missing fields fall back to an empty string and 0, and the entry is kept.
    EXPECT_EQ(rows[0].timestamp, "");
    EXPECT_EQ(rows[0].word_count, 0);
}

// Checks the bars for each range, then the heights and click labels over a year boundary.
TEST(Chart, GeometryForEveryRange) {
    struct Case {
        int days, gap, width, last_right;
    };
    const year_month_day today{year(2025), month(3), day(10)};
    // Widths are whole pixels, so the right edge varies between ranges. It is 8 + (days - 1) *
    // (width + gap) + width: for 7 days 8 + 6 * 53 + 51 = 377, for 90 days 8 + 89 * 4 + 3 = 367.
    for (const Case& c : {Case{7, 2, 51, 377}, Case{14, 2, 24, 370}, Case{28, 2, 11, 370}, Case{30, 1, 11, 367},
                          Case{90, 1, 3, 367}, Case{180, 0, 2, 368}, Case{365, 0, 1, 373}}) {
        const auto bars = chart::bars({}, c.days, today);
        ASSERT_EQ(bars.size(), static_cast<std::size_t>(c.days));
        EXPECT_EQ(bars[0].x0, 8);
        EXPECT_EQ(bars[0].x1 - bars[0].x0, c.width) << c.days;
        if (c.days > 1) {
            EXPECT_EQ(bars[1].x0 - bars[0].x1, c.gap) << c.days;
        }
        EXPECT_EQ(bars.back().x1, c.last_right) << c.days;
        EXPECT_EQ(bars.back().date, "2025-03-10");
        EXPECT_EQ(bars.back().height, 2); // every count 0: stubs
    }
    // Across a month and year boundary, the largest count 10 and a day with 3.
    const auto bars = chart::bars({{"2024-12-31", 10}, {"2025-01-01", 3}, {"2025-01-02", 1}}, 7,
                                  year_month_day{year(2025), month(1), day(2)});
    // Seven days ending on 2 January include that day, so they begin on 27 December.
    EXPECT_EQ(bars[0].date, "2024-12-27");
    // The largest count in the range gets 40 pixels and the others a share of it: 3 of 10 gives 12
    // and 1 of 10 gives 4.
    EXPECT_EQ(bars[4].height, 40);
    EXPECT_EQ(bars[5].height, 12);
    EXPECT_EQ(bars[6].height, 4);
    EXPECT_EQ(chart::click_label(bars, bars[6].x0), "Jan 02, 2025 — 1 transcription");
    // Both x0 and x1 belong to the bar, and a day without dictations still has a label.
    EXPECT_EQ(chart::click_label(bars, bars[0].x1), "Dec 27, 2024 — 0 transcriptions");
    EXPECT_EQ(chart::click_label(bars, bars[0].x1 + 1), ""); // the gap
    EXPECT_EQ(chart::click_label(bars, 3), "");              // the margin
}

TEST_F(SettingsFixture, StatsTableChartClicksHoverAndReset) {
    Stats s;
    s.session_transcriptions = 2;
    s.total_transcriptions = 40;
    s.session_words = 9;
    s.total_words = 500;
    s.session_audio_secs = 12.4;
    s.total_audio_secs = 754.6;
    s.total_errors = 3;
    // 1 January lies outside the seven-day range but inside the 90-day one, where its 9 is the
    // largest count.
    s.daily_counts = {{"2025-03-10", 1}, {"2025-03-09", 4}, {"2025-01-01", 9}};
    _live_stats->replace(s);
    open();
    _window->tabs()->set("Stats");
    auto& stats = page<StatsPage>();
    EXPECT_EQ(stats.cell(1, 0), "Transcriptions");
    EXPECT_EQ(stats.cell(1, 1), "2");
    EXPECT_EQ(stats.cell(1, 2), "40");
    // Seconds are rounded to whole numbers: 12.4 gives 12 and 754.6 gives 755.
    EXPECT_EQ(stats.cell(3, 1), "12s");
    EXPECT_EQ(stats.cell(3, 2), "755s");
    EXPECT_EQ(stats.cell(4, 2), "3");

    ASSERT_EQ(stats.chart()->bars().size(), 7U);
    // The accent fill marks the chosen range; 7 days is the one chosen at the start.
    EXPECT_EQ(stats.range_button(7)->colour("fill"), ui::theme::accent());
    // Used only until the range changes below, when the chart gets a different set of bars.
    const auto& last = stats.chart()->bars().back();
    QTest::mouseClick(stats.chart(), Qt::LeftButton, {}, QPoint(last.x0 + 1, 10));
    EXPECT_EQ(stats.detail_label()->text(), "Mar 10, 2025 — 1 transcription");
    // Sends a move event straight to the chart and returns the cursor it leaves. sendEvent
    // delivers at once, so no wait is needed and the real pointer stays where it is.
    auto hover = [&](int x) {
        QMouseEvent move(QEvent::MouseMove, QPointF(x, 40), stats.chart()->mapToGlobal(QPointF(x, 40)), Qt::NoButton,
                         Qt::NoButton, Qt::NoModifier);
        QApplication::sendEvent(stats.chart(), &move);
        return stats.chart()->cursor().shape();
    };
    EXPECT_EQ(hover(last.x0 + 1), Qt::PointingHandCursor);
    EXPECT_EQ(hover(stats.chart()->bars()[0].x0 + 1), Qt::ArrowCursor); // a day with 0
    EXPECT_EQ(hover(last.x1 + 1), Qt::ArrowCursor);                     // the margin

    stats.range_button(90)->click();
    // Changing the range also clears the label of the day clicked before.
    EXPECT_EQ(stats.detail_label()->text(), "");
    EXPECT_EQ(stats.chart()->bars().size(), 90U);
    EXPECT_EQ(stats.range_button(90)->colour("fill"), ui::theme::accent());
    EXPECT_EQ(stats.range_button(7)->colour("fill"), ui::theme::surface());
    ui::theme::set_accent("#22c55e");
    // The theme already holds the new accent; this call brings it to the widgets of the open
    // window.
    _window->refresh_accent();
    EXPECT_EQ(stats.chart_days(), 90); // the range survives accent changes
    EXPECT_EQ(stats.range_button(90)->colour("fill"), "#22c55e");
    const QImage pixels = stats.chart()->grab().toImage();
    const auto& jan1 = *std::find_if(stats.chart()->bars().begin(), stats.chart()->bars().end(),
                                     [](const chart::Bar& b) { return b.date == "2025-01-01"; });
    // The row just above the baseline lies inside the bar whatever its height, so its colour shows
    // that the chart was repainted in the new accent.
    EXPECT_EQ(pixels.pixelColor(jan1.x0, chart::BASELINE - 1).name(), "#22c55e");
    // Full height, because 9 is the largest count in the 90 days.
    EXPECT_EQ(jan1.height, 40);

    _answer_yes = false;
    stats.reset_button()->click();
    EXPECT_EQ(_live_stats->snapshot().total_transcriptions, 40);
    _answer_yes = true;
    stats.reset_button()->click();
    EXPECT_EQ(_dialogs.back().title, "Stats Reset");
    EXPECT_EQ(_dialogs.back().text, "Lifetime stats have been reset.");
    // The reset clears the lifetime totals and the daily counts, while the session figures stay.
    const Stats after = _live_stats->snapshot();
    EXPECT_EQ(after.total_transcriptions, 0);
    EXPECT_EQ(after.total_audio_secs, 0.0);
    EXPECT_TRUE(after.daily_counts.empty());
    EXPECT_EQ(after.session_transcriptions, 2);
    EXPECT_EQ(stats::load().total_words, 0); // saved
    EXPECT_EQ(stats.cell(1, 2), "0");        // the table shows the reset at once
    EXPECT_EQ(stats.cell(1, 1), "2");
}

// A dictation finishing on the worker thread while the tab is open: the table
// and the chart show the same record, at once.
TEST_F(SettingsFixture, StatsTableAndChartFollowEachDictation) {
    open();
    _window->tabs()->set("Stats");
    auto& stats = page<StatsPage>();
    EXPECT_EQ(stats.cell(1, 1), "0");
    // Noon UTC on the fixture's day. The margin of twelve hours keeps the date at 10 March in time
    // zones from UTC-12 to just below UTC+12.
    const auto today = std::chrono::sys_days(std::chrono::year(2025) / 3 / 10) + std::chrono::hours(12);
    for (int i = 0; i < 3; ++i) {
        // Each worker is joined before the next starts, so the records do not overlap. The GUI
        // thread is blocked in join(), and its queued updates run in the wait below.
        std::thread worker([&] { _live_stats->record_transcription(5, 2.5, today); });
        worker.join();
    }
    ASSERT_TRUE(wait_for([&] { return stats.cell(1, 1) == "3"; }, 2000));
    EXPECT_EQ(stats.cell(1, 2), "3");
    EXPECT_EQ(stats.cell(2, 1), "15");
    // Three times 2.5 seconds is 7.5, shown rounded up to 8.
    EXPECT_EQ(stats.cell(3, 2), "8s");
    EXPECT_EQ(stats.chart()->bars().back().count, 3);
    QTest::mouseClick(stats.chart(), Qt::LeftButton, {}, QPoint(stats.chart()->bars().back().x0 + 1, 10));
    EXPECT_EQ(stats.detail_label()->text(), "Mar 10, 2025 — 3 transcriptions");
    _live_stats->record_error();
    EXPECT_EQ(stats.cell(4, 1), "1"); // on the GUI thread: at once
}

TEST_F(SettingsFixture, StatsWithoutARecord) {
    // Passes a null statistics pointer: the table then has one placeholder row and there is no
    // chart.
    open(false);
    auto& stats = page<StatsPage>();
    EXPECT_EQ(stats.cell(1, 0), "No data");
    EXPECT_EQ(stats.cell(1, 1), "—");
    EXPECT_EQ(stats.cell(1, 2), "—");
    EXPECT_EQ(stats.chart(), nullptr);
    // The reset still asks and confirms without a record, hence two dialogs.
    stats.reset_button()->click();
    ASSERT_EQ(_dialogs.size(), 2U);
    EXPECT_EQ(_dialogs[0].title, "Reset Stats");
    EXPECT_EQ(_dialogs[1].title, "Stats Reset");
}

TEST(Lanczos, ScalesKeepingFlatAreasAndEdges) {
    QImage source(300, 200, QImage::Format_ARGB32);
    source.fill(QColor("#3b82f6"));
    // Paints the right half white, leaving a vertical edge at x = 150. Scaling 300 columns to 120
    // is a factor of 0.4, which puts the edge at x = 60.
    for (int y = 0; y < 200; ++y) {
        for (int x = 150; x < 300; ++x) {
            source.setPixelColor(x, y, Qt::white);
        }
    }
    // Width and height are scaled separately, by 0.4 and 0.6, so the proportions are not kept.
    const QImage out = lanczos_scale(source, 120, 120);
    ASSERT_EQ(out.size(), QSize(120, 120));
    EXPECT_EQ(out.pixelColor(10, 60).name(), "#3b82f6"); // flat colour unchanged
    EXPECT_EQ(out.pixelColor(110, 60).name(), "#ffffff");
    // The edge stays sharp: within a few pixels of x = 60 it goes from one colour to the other.
    EXPECT_EQ(out.pixelColor(56, 60).name(), "#3b82f6");
    // Output columns 56 and 63 are centred on source positions 141.25 and 158.75, each 8.75 pixels
    // from the edge. Exact colours there mean that the filter leaves no ringing or blur that far
    // out.
    EXPECT_EQ(out.pixelColor(63, 60).name(), "#ffffff");
    // Upscaling and transparency.
    QImage clear(4, 4, QImage::Format_ARGB32);
    clear.fill(Qt::transparent);
    const QImage up = lanczos_scale(clear, 120, 120);
    // Fully transparent input must stay so when it is enlarged from 4 to 120 pixels.
    EXPECT_EQ(up.pixelColor(60, 60).alpha(), 0);
    // A null image gives a null image back, without an attempt to scale it.
    EXPECT_TRUE(lanczos_scale(QImage(), 10, 10).isNull());
}

} // namespace
} // namespace tessivo::test

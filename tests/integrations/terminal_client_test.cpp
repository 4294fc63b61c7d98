/*
 * Drives the terminal client against a loopback service and checks three things: the exact bytes
 * it posts, the result it leaves in the latest-result slot, and the line it logs. Tests that need
 * the service set the next answer first, then send, then read the slot and the captured log. The
 * slot outlives a single send, so tests either overwrite it or seed it with a known record before
 * provoking failures. The last test uses the asynchronous entry point and polls, because its
 * results arrive from background threads.
 */
#include "core/logging.h"
#include "core/net/terminal_client.h"
#include "support/local_server.h"
#include "support/log_capture.h"
#include "support/wait.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

using namespace std::chrono_literals;
namespace terminal = tessivo::terminal_client;
using terminal::TerminalLaunchResult;
using tessivo::TerminalMode;
using tessivo::test::eventually;
using tessivo::test::LocalServer;
using tessivo::test::LogCapture;

namespace {

// What the stand-in terminal service answers.
struct Answer {
    // A default Answer is a 200 with no body, sent at once.
    int status = 200;
    std::string body;
    std::chrono::milliseconds hold{0};
};

// Fixture that serves the ingest and delegate addresses from one shared answer. The answer is set
// on the test's thread and read on the server's, so both sides take _mutex.
class TerminalService : public ::testing::Test {
protected:
    void SetUp() override {
        // Successful sends and "not running" skips are logged at debug level, so the captured
        // lines need that level switched on.
        tessivo::logging::set_level(spdlog::level::debug);
        for (const char* path : {terminal::INGEST_PATH, terminal::DELEGATE_PATH}) {
            _peer.server.Post(path, [this](const httplib::Request&, httplib::Response& res) {
                // The answer is copied under the lock and the lock is dropped before the hold.
                // Holding on to it would block answer_with, and any second request, until the hold
                // ended.
                Answer a;
                {
                    std::lock_guard lock(_mutex);
                    a = _answer;
                }
                if (a.hold.count())
                    _peer.hold(a.hold);
                res.status = a.status;
                // Without a body no content is set, so the client meets a truly empty answer and
                // not an empty JSON text.
                if (!a.body.empty())
                    res.set_content(a.body, "application/json");
            });
        }
        _peer.start();
        // Just the ingest address is configured. Delegate requests still reach this server because
        // the client derives their address from it.
        _options.url = _peer.url(terminal::INGEST_PATH);
        _options.timeout = 2s;
    }
    void answer_with(Answer a) {
        std::lock_guard lock(_mutex);
        _answer = std::move(a);
    }
    // Puts a known record in the slot, so a failed exchange can be seen leaving it alone.
    TerminalLaunchResult seed_slot(const std::string& run_id) {
        // The id is pasted into the JSON without escaping, so it must not hold quotes or
        // backslashes.
        answer_with({200, R"({"runId": ")" + run_id + R"("})"});
        terminal::send("seed", "", TerminalMode::delegate_task, "default", _options);
        // The slot can be read right away because send returns after the exchange is over.
        auto seeded = terminal::get_latest_terminal_result();
        EXPECT_TRUE(seeded && seeded->run_id == run_id);
        // Drops the seed's own log line, so that later counts cover just the exchange under test.
        _logs.clear();
        return seeded.value_or(TerminalLaunchResult{});
    }

    LocalServer _peer;
    terminal::TerminalOptions _options;
    std::mutex _mutex;
    Answer _answer;
    LogCapture _logs;
};

// Compares whole strings, so key order, spacing and escapes all count, not merely the meaning of
// the JSON.
TEST(TerminalRequest, DocumentIsWrittenByteForByte) {
    struct Case {
        std::string text, project;
        TerminalMode mode;
        std::string profile, body;
    };
    // A fixed time makes the document predictable; its microseconds must appear unchanged.
    const std::string at = "2026-12-21T09:05:03.000042+00:00";
    const std::vector<Case> cases = {
        {"caf\xC3\xA9 \xF0\x9F\x98\x80 \"q\"\n\\ \x7F", "", TerminalMode::ingest_only, "default",
         R"({"event": {"rawTranscript": "caf\u00e9 \ud83d\ude00 \"q\"\n\\ \u007f", "sourceApp": "tessivo", )"
         R"("createdAt": "2026-12-21T09:05:03.000042+00:00", "projectHint": "tessivo"}, "hostKind": "windows"})"},
        {"hi", "proj-7", TerminalMode::ingest_only, "ignored",
         R"({"event": {"rawTranscript": "hi", "sourceApp": "tessivo", )"
         R"("createdAt": "2026-12-21T09:05:03.000042+00:00"}, "hostKind": "windows", "projectId": "proj-7"})"},
        {"hi", "", TerminalMode::delegate_task, "",
         R"({"event": {"rawTranscript": "hi", "sourceApp": "tessivo", )"
         R"("createdAt": "2026-12-21T09:05:03.000042+00:00", "projectHint": "tessivo"}, "hostKind": "windows", )"
         R"("requestedProfile": "default"})"},
        {"", "p", TerminalMode::delegate_task, "reviewer",
         R"({"event": {"rawTranscript": "", "sourceApp": "tessivo", )"
         R"("createdAt": "2026-12-21T09:05:03.000042+00:00"}, "hostKind": "windows", "projectId": "p", )"
         R"("requestedProfile": "reviewer"})"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(terminal::request_body(c.text, c.project, c.mode, c.profile, at), c.body) << to_string(c.mode);
    }
}

TEST(TerminalRequest, CreatedAtShapeAndAddresses) {
    using namespace std::chrono;
    // The fraction is either six digits or absent, and the offset is written as +00:00 rather than
    // Z.
    EXPECT_TRUE(
        std::regex_match(terminal::created_at_now(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?\+00:00)")));

    // Scheme, host and port are kept while the whole path is replaced.
    EXPECT_EQ(terminal::delegate_url("http://localhost:4302/api/tessivo/ingest"),
              "http://localhost:4302/api/transcripts/delegate");
    EXPECT_EQ(terminal::TerminalOptions().timeout, 5000ms);
    // rfind with position 0 can match at the start alone, so this is a prefix test.
    EXPECT_EQ(terminal::TerminalOptions().url.rfind("http://", 0), 0u);
}

// Sends once per mode, then rebuilds the expected body with request_body and compares it with what
// arrived.
TEST_F(TerminalService, EachModePostsItsDocumentToItsAddress) {
    answer_with({200, R"({"accepted": true})"});
    terminal::send("hello", "", TerminalMode::ingest_only, "default", _options);
    terminal::send("hello", "proj", TerminalMode::delegate_task, "", _options);
    auto seen = _peer.received();
    // Has to stop the test on a wrong count, since the loop indexes two entries.
    ASSERT_EQ(seen.size(), 2u);
    const std::vector<std::pair<std::string, TerminalMode>> expected = {
        {terminal::INGEST_PATH, TerminalMode::ingest_only}, {terminal::DELEGATE_PATH, TerminalMode::delegate_task}};
    for (size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(expected[i].first);
        EXPECT_EQ(seen[i].path, expected[i].first);
        EXPECT_EQ(seen[i].header("Content-Type"), "application/json");
        // The creation time comes from the clock, so it is read out of the received body and fed
        // back into request_body. Every other byte must then match.
        std::smatch when;
        ASSERT_TRUE(std::regex_search(seen[i].body, when, std::regex(R"re("createdAt": "([^"]+)")re")));
        // An empty profile fits both rounds: ingest does not write one, and delegating turns it
        // into "default".
        EXPECT_EQ(seen[i].body,
                  terminal::request_body("hello", i ? "proj" : "", expected[i].second, "", when[1].str()));
    }
}

// Checks how loosely typed answers are turned into a result; none of these bodies counts as a
// failure.
TEST_F(TerminalService, DelegateAnswersBecomeTheLatestResult) {
    struct Case {
        std::string name;
        std::string body;
        TerminalLaunchResult result;
    };
    // Fills in what is the same for every case. The sends below pass an empty project and profile,
    // which the result reports as "tessivo" and "default".
    const auto result = [](bool accepted, std::string status, std::string run_id, std::string summary, bool brain,
                           std::optional<std::vector<std::string>> hints) {
        return TerminalLaunchResult{
            TerminalMode::delegate_task, "tessivo",          "default", accepted,        std::move(status),
            std::move(run_id),           std::move(summary), brain,     std::move(hints)};
    };
    // Flags go by truthiness: "no" is a non-empty string and counts as true, while 0, [] and {}
    // count as false. Hints keep their strings, so ["first", 3, null, "second"] gives two entries,
    // and [1, 2] gives no list at all rather than an empty one. Other values in text fields are
    // written out, 7 as "7" and false as "false", but null becomes empty.
    const std::vector<Case> cases = {
        {"full answer",
         R"({"accepted": true, "status": "S", "runId": "R", "summaryMessage": "done", "brainContextUsed": true,)"
         R"( "brainHints": ["first", 3, null, "second"], "other": 1})",
         result(true, "S", "R", "done", true, std::vector<std::string>{"first", "second"})},
        {"empty body", "", result(false, "", "", "", false, std::nullopt)},
        {"other values as flags", R"({"accepted": "no", "brainContextUsed": 0, "brainHints": [1, 2]})",
         result(true, "", "", "", false, std::nullopt)},
        {"empty values as flags", R"({"accepted": [], "brainContextUsed": {}, "brainHints": []})",
         result(false, "", "", "", false, std::nullopt)},
        {"non-text values", R"({"accepted": 1, "status": 7, "runId": null, "summaryMessage": false})",
         result(true, "7", "", "false", false, std::nullopt)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        answer_with({200, c.body});
        _logs.clear();
        terminal::send("task", "", TerminalMode::delegate_task, "", _options);
        EXPECT_EQ(terminal::get_latest_terminal_result(), c.result);
        // When the run id is empty this still requires the line up to the status and the space
        // after it.
        EXPECT_TRUE(_logs.contains("[DEBUG] tessivo.terminal_client: Terminal delegate: 200 " + c.result.run_id))
            << _logs.text();
    }
}

// The bodies here are not JSON, yet no warning is logged: an ingest answer is not parsed. A 204 is
// stored as a result too, but as not accepted.
TEST_F(TerminalService, IngestResultComesFromTheStatusAlone) {
    for (int status : {200, 201, 202, 204}) {
        SCOPED_TRACE(status);
        // HTTP allows no body with a 204.
        answer_with({status, status == 204 ? "" : "not json at all"});
        _logs.clear();
        terminal::send("note", "proj", TerminalMode::ingest_only, "", _options);
        EXPECT_EQ(terminal::get_latest_terminal_result(),
                  (TerminalLaunchResult{TerminalMode::ingest_only, "proj", "default", status != 204, "ingested"}));
        // Comparing the whole list also proves that nothing else was logged.
        EXPECT_EQ(_logs.lines(), (std::vector<std::string>{"[DEBUG] tessivo.terminal_client: Terminal ingest: " +
                                                           std::to_string(status)}));
    }
}

// An error status or an unreachable service is a debug-level "skipped", while an unusable or late
// answer is a warning-level "failed". Either way the slot must still hold the seeded record.
TEST_F(TerminalService, FailuresKeepTheSlotAndAreClassified) {
    const TerminalLaunchResult kept = seed_slot("kept-run");
    struct Case {
        std::string name;
        TerminalMode mode;
        Answer answer;
        std::string line;
    };
    const std::vector<Case> cases = {
        {"server error",
         TerminalMode::delegate_task,
         {500, R"({"accepted": true})"},
         "[DEBUG] tessivo.terminal_client: Terminal delegate_task skipped (Terminal not running): "
         "Internal Server Error"},
        {"ingest refused",
         TerminalMode::ingest_only,
         {404, ""},
         "[DEBUG] tessivo.terminal_client: Terminal ingest_only skipped (Terminal not running): Not Found"},
        {"not JSON",
         TerminalMode::delegate_task,
         {200, "<html>"},
         "[WARNING] tessivo.terminal_client: Terminal delegate_task failed: the answer is not JSON"},
        {"not an object",
         TerminalMode::delegate_task,
         {200, "[1, 2]"},
         "[WARNING] tessivo.terminal_client: Terminal delegate_task failed: the answer is not a JSON object"},
        {"hints not a list",
         TerminalMode::delegate_task,
         {200, R"({"accepted": true, "brainHints": "a"})"},
         "[WARNING] tessivo.terminal_client: Terminal delegate_task failed: \"brainHints\" is not a list"},
        {"slow answer",
         TerminalMode::delegate_task,
         {200, "{}", 5s},
         "[WARNING] tessivo.terminal_client: Terminal delegate_task failed: POST http://127.0.0.1:"},
    };
    // Shortened after seeding, so the seed had the full 2 s. The slow case holds its answer for 5
    // s, far past this limit.
    _options.timeout = 300ms;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        answer_with(c.answer);
        _logs.clear();
        terminal::send("t", "", c.mode, "", _options);
        EXPECT_EQ(terminal::get_latest_terminal_result(), kept);
        ASSERT_EQ(_logs.lines().size(), 1u) << _logs.text();
        // A prefix test, because the slow case's line goes on with a port and an error text that
        // vary.
        EXPECT_EQ(_logs.lines()[0].rfind(c.line, 0), 0u) << _logs.text();
    }

    // A port nobody listens on makes the connection itself fail. That is classed as "not running",
    // unlike the timeout above, where the service was reached.
    const int port = tessivo::test::unused_port();
    terminal::TerminalOptions nowhere{"http://127.0.0.1:" + std::to_string(port) + terminal::INGEST_PATH, 1s};
    _logs.clear();
    terminal::send("t", "", TerminalMode::ingest_only, "", nowhere);
    EXPECT_EQ(terminal::get_latest_terminal_result(), kept);
    EXPECT_TRUE(_logs.contains("[DEBUG] tessivo.terminal_client: Terminal ingest_only skipped (Terminal not running): "
                               "POST http://127.0.0.1:" +
                               std::to_string(port)))
        << _logs.text();
}

// Counts this process's threads by name, using the one directory per thread that Linux keeps under
// /proc/self/task. The kernel keeps at most 15 characters of a thread name; "terminal-ingest" is
// exactly 15, and a longer name would not match in full.
int threads_named(const std::string& name) {
    int count = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string line;
        // A thread may end between being listed and being read. The read then fails and the thread
        // is not counted.
        if (std::getline(comm, line) && line == name)
            ++count;
    }
    return count;
}

// Goes from disabled, to one quick exchange, to two held ones, and watches the thread count as
// well as the slot.
TEST_F(TerminalService, AsyncHandOffRunsOneBackgroundThreadPerTranscript) {
    tessivo::Config config;
    config.terminal_integration_mode = TerminalMode::delegate_task;
    terminal::send_transcript_async("disabled", config, _options);
    // Something that must not happen cannot be polled for, so this leaves time for a wrongly sent
    // request to arrive. The mode is set, but the enabling flag is still at its default.
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(_peer.received().empty());

    config.terminal_integration_enabled = true;
    answer_with({200, R"({"accepted": true, "runId": "first"})"});
    terminal::send_transcript_async("one", config, _options);
    // The result is stored by another thread, so it is polled for. Checking the id matters because
    // the slot may still hold an earlier test's result.
    ASSERT_TRUE(eventually(
        [] {
            auto r = terminal::get_latest_terminal_result();
            return r && r->run_id == "first";
        },
        5s));

    // Two slow exchanges in flight: each on its own thread, the slot still shows the earlier result.
    answer_with({200, R"({"accepted": true, "runId": "second"})", 10s});
    terminal::send_transcript_async("two", config, _options);
    terminal::send_transcript_async("three", config, _options);
    // Two threads at once show that the second transcript does not queue behind the first.
    EXPECT_TRUE(eventually([] { return threads_named("terminal-ingest") == 2; }, 5s))
        << threads_named("terminal-ingest");
    EXPECT_EQ(terminal::get_latest_terminal_result()->run_id, "first");
    // The answers are held for 10 s but the client gives up after the 2 s set in SetUp. The
    // release has to come before that, or both exchanges would fail and the slot would stay at
    // "first".
    _peer.release();
    EXPECT_TRUE(eventually([] { return terminal::get_latest_terminal_result()->run_id == "second"; }, 5s));
    // Waits for the background threads to finish before the fixture they talk to is torn down.
    EXPECT_TRUE(eventually([] { return threads_named("terminal-ingest") == 0; }, 5s));
    // "one", "two" and "three" arrived; "disabled" did not.
    EXPECT_EQ(_peer.received().size(), 3u);
}

} // namespace

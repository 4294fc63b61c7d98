// Crash reports of the cleanup and translation, through the real reporting
// client to a stand-in Sentry server (own process: reporting is switched on
// once per process).
#include "core/diagnostics.h"
#include "core/net/cleaner.h"
#include "support/local_server.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <sstream>

using namespace std::chrono_literals;
namespace cleaner = tessivo::cleaner;
using json = nlohmann::ordered_json;
using tessivo::test::LocalServer;

namespace {

// The event of one envelope (header line, item header line, event line).
json event_of(const std::string& envelope) {
    // getline drops the newline, so each of the three parts arrives whole. Only the third is
    // parsed; the two header lines are read just to step past them.
    std::istringstream in(envelope);
    std::string header, item, event;
    std::getline(in, header);
    std::getline(in, item);
    std::getline(in, event);
    return json::parse(event);
}

TEST(CleanerReports, RejectedAndFailedRequestsAreReportedWithTheirContext) {
    LocalServer sentry;
    // The pattern takes a POST on any path, so the test does not depend on the path the client
    // derives from the DSN.
    sentry.server.Post(R"(/.*)", [](const auto&, auto& res) { res.set_content(R"({"id": "x"})", "application/json"); });
    sentry.start();
    LocalServer groq;
    // The handler runs on the server's thread while the test changes `status`, so both sides take
    // this lock.
    std::mutex mutex;
    int status = 200;
    groq.server.Post(cleaner::GROQ_API_PATH, [&](const auto&, auto& res) {
        std::lock_guard lock(mutex);
        res.status = status;
        // One body serves both halves of the test. With 200 its "As an AI" opening gets it
        // rejected as a chat reply; with 401 the status alone decides. It repeats "secret plan"
        // from the dictation so that a leak through the quoted reply would show up in the search
        // below.
        res.set_content(R"({"choices": [{"message": {"content": "As an AI, I would say: the secret plan"}}]})",
                        "application/json");
    });
    groq.start();

    // The DSN has to be in the environment before the init call on the next line. Its port is the
    // local server's, so the reports stay on this machine.
    tessivo::test::ScopedEnv dsn("SENTRY_DSN", "http://publickey@127.0.0.1:" + std::to_string(sentry.port()) + "/42");
    tessivo::diagnostics::init_sentry_if_enabled(true, "0.3.2");
    cleaner::CleanerOptions options{groq.url(cleaner::GROQ_API_PATH), 2s};
    const std::string raw = "tell them the secret plan now";

    EXPECT_EQ(cleaner::clean_transcript(raw, "gsk_key", options), raw);
    EXPECT_EQ(cleaner::translate_transcript(raw, "gsk_key", "Spanish", options), raw);
    {
        std::lock_guard lock(mutex);
        status = 401;
    }
    EXPECT_EQ(cleaner::clean_transcript(raw, "gsk_key", options), raw);
    EXPECT_EQ(cleaner::translate_transcript(raw, "gsk_key", "Spanish", options), raw);
    // Waits up to 5000 ms for queued reports to go out; reading the server's list without it could
    // miss some of them.
    tessivo::diagnostics::flush(5000);

    const auto sent = sentry.received();
    // Four calls give four reports. This is an ASSERT because the loop below uses the index of
    // `sent` in `expected`, which has four entries.
    ASSERT_EQ(sent.size(), 4u);
    struct Expected {
        std::string type, value;
        json context;
    };
    const std::string model = cleaner::GROQ_MODEL;
    // Listed in call order: cleanup then translation with 200, then the same pair with 401. Only
    // the rejected replies carry a "reply" entry, and it is redacted.
    const std::vector<Expected> expected = {
        {"Error",
         "Groq cleanup returned a chat-style reply instead of cleaned text",
         {{"phase", "clean_transcript"}, {"model", model}, {"reply", "[redacted]"}}},
        {"Error",
         "Groq translation returned a chat-style reply instead of translated text",
         {{"phase", "translate_transcript"},
          {"model", model},
          {"target_language", "Spanish"},
          {"reply", "[redacted]"}}},
        {"Error", "the service answered 401 Unauthorized", {{"phase", "clean_transcript"}, {"model", model}}},
        {"Error",
         "the service answered 401 Unauthorized",
         {{"phase", "translate_transcript"}, {"model", model}, {"target_language", "Spanish"}}},
    };
    for (size_t i = 0; i < sent.size(); ++i) {
        SCOPED_TRACE(i);
        // Searches the whole envelope, headers included, and not just the parsed event.
        EXPECT_EQ(sent[i].body.find("secret plan"), std::string::npos);
        EXPECT_EQ(sent[i].body.find("gsk_key"), std::string::npos);
        const json event = event_of(sent[i].body);
        EXPECT_EQ(event["exception"]["values"][0]["type"], expected[i].type);
        EXPECT_EQ(event["exception"]["values"][0]["value"], expected[i].value);
        // ordered_json keeps its members in insertion order and compares them in that order, so
        // the context keys must also arrive in the sequence written above.
        EXPECT_EQ(event["contexts"]["diagnostics"], expected[i].context);
    }
}

} // namespace

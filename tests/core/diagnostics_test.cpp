// The sanitiser, and the crash-report client against a loopback HTTP server
// standing in for Sentry.
#include "core/diagnostics.h"
#include "core/errors.h"
#include "core/logging.h"
#include "core/sentry_client.h"
#include "support/local_server.h"
#include "support/log_capture.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <sstream>
#include <thread>

using namespace tessivo;
using namespace tessivo::diagnostics;
using namespace std::chrono_literals;

TEST(Sanitizer, Strings) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"bearer abc.def-12", "Bearer [redacted]"},
        {"Authorization: BEARER\tx/y+z= tail", "Authorization: Bearer [redacted] tail"},
        {"BeArEr abc", "Bearer [redacted]"},
        {"Bearer\u00a0tok", "Bearer [redacted]"},
        {"Bearer", "Bearer"},
        {"C:\\Users\\ann\\notes.txt in msg", "[redacted] in msg"},
        {"multiple C:/a D:\\b", "multiple [redacted] [redacted]"},
        {"see https://example.com/a?b", "see http[redacted]"},
        {"d:/data/x'y", "[redacted]'y"},
        {"C:\\", "C:\\"},
        {"/home/ann/notes.txt", "[redacted]"},
        {"at /tmp/x<y", "at [redacted]<y"},
        {"/Users/bob/a\"b", "[redacted]\"b"},
        {"/app/\u00e9/x y", "[redacted] y"},
        {"path /home/a\u2003b", "path [redacted]\u2003b"},
        {"/var/log\u00a0next", "[redacted]\u00a0next"},
        {"/opt/data/x", "/opt/data/x"},
        {"/HOME/ann", "/HOME/ann"},
        {"/home/", "/home/"},
        {"/mnt/\x1cx", "/mnt/\x1cx"},
        {"key sk-abc_12-x! ghp_XYZ9 xoxb-1-2 xoxq-1 sk_no", "key [redacted]! [redacted] [redacted] xoxq-1 sk_no"},
        {"task-force", "ta[redacted]"},
        {"plain text", "plain text"},
        {"", ""},
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(sanitize_string(in), out) << in;
    }
}

TEST(Sanitizer, SensitiveKeys) {
    for (const char* key : {"Authorization", "api-key",       "api_key",        "APIKEY",        "max_tokens",
                            "reply",         "Reply_text",    "model-response", "model_payload", "modelrequest",
                            "ContentType",   "prompt_id",     "body",           "nobody",        "Dsn",
                            "Cookie",        "user_password", "transcript",     "memory",        "replacement"}) {
        EXPECT_TRUE(is_sensitive_key(key)) << key;
    }
    for (const char* key : {"phase", "model request", "model", "version", "target_language", "device", ""}) {
        EXPECT_FALSE(is_sensitive_key(key)) << key;
    }
}

TEST(Sanitizer, WalksValuesKeepingKeysAndOrder) {
    const json in = {
        {"Authorization", "Bearer x"},
        {"api-key", {{"nested", 1}}},
        {"max_tokens", 500},
        {"phase", "startup"},
        {"reply", "Sure! Here is your text"},
        {"paths", {"/home/ann/a", 3, true, nullptr, {{"token", "t"}, {"ok", "/opt/x"}}}},
        {"ratio", 0.5},
    };
    const json expected = {
        {"Authorization", REDACTED},
        {"api-key", REDACTED},
        {"max_tokens", REDACTED},
        {"phase", "startup"},
        {"reply", REDACTED},
        {"paths", {REDACTED, 3, true, nullptr, {{"token", REDACTED}, {"ok", "/opt/x"}}}},
        {"ratio", 0.5},
    };
    EXPECT_EQ(sanitize_for_sentry(in).dump(), expected.dump());
    EXPECT_EQ(sanitize_for_sentry("sk-123"), json(REDACTED));
    EXPECT_EQ(sanitize_for_sentry(42), json(42));
}

TEST(SentryDsn, ParsesAndRejects) {
    Dsn d = Dsn::parse("https://abc123@o1.ingest.example.io:8443/prefix/42");
    EXPECT_EQ(d.public_key, "abc123");
    EXPECT_EQ(d.envelope_url(), "https://o1.ingest.example.io:8443/prefix/api/42/envelope/");
    EXPECT_EQ(d.auth_header("tessivo.sentry/0.3.2"),
              "Sentry sentry_version=7, sentry_key=abc123, sentry_client=tessivo.sentry/0.3.2");
    EXPECT_EQ(Dsn::parse("https://k:legacysecret@host/7/").envelope_url(), "https://host/api/7/envelope/");
    EXPECT_EQ(Dsn::parse("http://k@127.0.0.1:9000/7").envelope_url(), "http://127.0.0.1:9000/api/7/envelope/");
    EXPECT_EQ(Dsn::parse("http://k@localhost/7").public_key, "k");

    for (const char* bad : {"", "not a url", "https://host/42", "https://secretkey@host", "https://secretkey@host/",
                            "https://secretkey@host/abc", "http://secretkey@example.com/42", "ftp://secretkey@host/42",
                            "https://secretkey@/42", "https://secretkey@host/42?x=1"}) {
        try {
            Dsn::parse(bad);
            ADD_FAILURE() << "accepted " << bad;
        } catch (const Error& e) {
            EXPECT_EQ(std::string(e.what()).find("secretkey"), std::string::npos) << e.what();
        }
    }
}

TEST(SentryOptions, SampleRateThatIsNotANumberIsZero) {
    const std::vector<std::pair<const char*, double>> cases = {
        {nullptr, 0.0}, {"", 0.0},    {"0", 0.0},    {"0.25", 0.25}, {" 1 ", 1.0}, {"+0.5", 0.5},
        {"1e-1", 0.1},  {"abc", 0.0}, {"0.5x", 0.0}, {"nan", 0.0},   {"inf", 0.0}, {"0,5", 0.0},
    };
    for (const auto& [text, rate] : cases) {
        EXPECT_DOUBLE_EQ(parse_sample_rate(text), rate) << (text ? text : "(unset)");
    }
}

namespace {

struct Received {
    std::string path, auth, content_type, body;
};

// A loopback HTTP server standing in for Sentry's ingest host.
class SentryStandIn {
public:
    explicit SentryStandIn(std::chrono::milliseconds delay = 0ms) {
        _peer.server.Post(R"(/.*)", [delay](const httplib::Request&, httplib::Response& res) {
            std::this_thread::sleep_for(delay);
            res.set_content(R"({"id":"x"})", "application/json");
        });
        _peer.start();
    }
    std::string dsn(const std::string& key = "publickey1") const {
        return "http://" + key + "@127.0.0.1:" + std::to_string(_peer.port()) + "/sub/42";
    }
    std::vector<Received> received() const {
        std::vector<Received> out;
        for (const auto& r : _peer.received()) {
            out.push_back({r.path, r.header("X-Sentry-Auth"), r.header("Content-Type"), r.body});
        }
        return out;
    }

private:
    test::LocalServer _peer;
};

struct Envelope {
    json header, item, event;
};

Envelope parse_envelope(const std::string& body) {
    std::istringstream in(body);
    std::string h, i, e;
    std::getline(in, h);
    std::getline(in, i);
    std::getline(in, e);
    Envelope env{json::parse(h), json::parse(i), json::parse(e)};
    EXPECT_EQ(env.item["length"].get<size_t>(), e.size());
    return env;
}

SentryClient make_client(const std::string& dsn) {
    SentryOptions o;
    o.dsn = Dsn::parse(dsn);
    o.environment = "test-env";
    o.release = "tessivo@0.3.2";
    o.version = "0.3.2";
    return SentryClient(o);
}

} // namespace

TEST(SentryClient, SendsOneSanitisedEnvelopePerCapture) {
    SentryStandIn sentry;
    SentryOptions o;
    o.dsn = Dsn::parse(sentry.dsn());
    o.environment = "test-env";
    o.release = "tessivo@0.3.2";
    o.version = "0.3.2";
    SentryClient client(o);
    client.set_tag("app", "tessivo");

    const Error failure("Groq request failed for /home/ann/dictation.wav with Bearer gsk-bearer-secret and "
                        "sk-proj-secret42");
    client.capture(failure, {{"phase", "clean_transcript"},
                             {"model", "llama-3.1-8b-instant"},
                             {"reply", "Sure! Here is the cleaned reply text"},
                             {"api_key", "gsk_context_secret"},
                             {"file", "C:\\Users\\ann\\x.txt"}});
    client.capture(std::runtime_error("plain failure"), json());
    ASSERT_TRUE(client.flush(5s));

    const auto got = sentry.received();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].path, "/sub/api/42/envelope/");
    EXPECT_EQ(got[0].auth, "Sentry sentry_version=7, sentry_key=publickey1, sentry_client=tessivo.sentry/0.3.2");
    EXPECT_EQ(got[0].content_type, "application/x-sentry-envelope");

    for (const char* secret : {"gsk-bearer-secret", "sk-proj-secret42", "/home/ann", "cleaned reply text",
                               "gsk_context_secret", "Users\\\\ann"}) {
        EXPECT_EQ(got[0].body.find(secret), std::string::npos) << secret;
    }

    const Envelope env = parse_envelope(got[0].body);
    EXPECT_EQ(env.header["event_id"], env.event["event_id"]);
    EXPECT_EQ(env.event["event_id"].get<std::string>().size(), 32u);
    EXPECT_EQ(env.item["type"], "event");
    const json& e = env.event;
    EXPECT_EQ(e["tags"], json({{"app", "tessivo"}}));
    EXPECT_EQ(e["environment"], "test-env");
    EXPECT_EQ(e["release"], "tessivo@0.3.2");
    EXPECT_EQ(e["level"], "error");
    EXPECT_FALSE(e.contains("user"));
    EXPECT_FALSE(e.contains("server_name"));
    const json& ex = e["exception"]["values"][0];
    EXPECT_EQ(ex["type"], "Error");
    EXPECT_EQ(ex["value"], "Groq request failed for [redacted] with Bearer [redacted] and [redacted]");
    ASSERT_FALSE(ex["stacktrace"]["frames"].empty());
    for (const auto& frame : ex["stacktrace"]["frames"]) {
        EXPECT_TRUE(frame["function"].is_string());
    }
    EXPECT_EQ(e["contexts"]["diagnostics"], json({{"phase", "clean_transcript"},
                                                  {"model", "llama-3.1-8b-instant"},
                                                  {"reply", REDACTED},
                                                  {"api_key", REDACTED},
                                                  {"file", REDACTED}}));

    const json plain = parse_envelope(got[1].body).event;
    EXPECT_EQ(plain["exception"]["values"][0]["type"], "std::runtime_error");
    EXPECT_EQ(plain["exception"]["values"][0]["value"], "plain failure");
    EXPECT_FALSE(plain.contains("contexts"));
    EXPECT_NE(plain["event_id"], e["event_id"]);
}

TEST(SentryClient, FailedSendIsLoggedAtDebugOnly) {
    const int closed_port = test::unused_port();
    logging::set_level(spdlog::level::debug);
    test::LogCapture logs;
    {
        SentryClient client = make_client("http://k@127.0.0.1:" + std::to_string(closed_port) + "/1");
        client.capture(Error("boom"), {{"phase", "startup"}});
        EXPECT_TRUE(client.flush(10s));
    }
    EXPECT_TRUE(logs.contains("[DEBUG] tessivo.diagnostics: Failed to send crash report: ")) << logs.text();
    EXPECT_EQ(logs.count("[WARNING]") + logs.count("[ERROR]"), 0u) << logs.text();
    logging::set_level(spdlog::level::info);
}

TEST(SentryClient, FlushWaitIsBounded) {
    SentryStandIn slow(1500ms);
    SentryClient client = make_client(slow.dsn());
    client.capture(Error("slow"), json());
    EXPECT_FALSE(client.flush(100ms)); // gave up waiting; the send goes on in the background
    EXPECT_TRUE(client.flush(10s));
    EXPECT_EQ(slow.received().size(), 1u);
}

// The process-wide reporting switch: decided once, by the first successful call.
TEST(CrashReporting, InitialisesOnceAndOnlyWhenEnabled) {
    SentryStandIn first, second;
    test::ScopedEnv env("SENTRY_ENVIRONMENT", "ci");
    test::ScopedEnv release("SENTRY_RELEASE", std::nullopt);
    test::ScopedEnv rate("SENTRY_TRACES_SAMPLE_RATE", "not-a-number");

    capture_exception(Error("before init"), {{"phase", "startup"}});
    {
        test::ScopedEnv dsn("SENTRY_DSN", first.dsn());
        init_sentry_if_enabled(false, "0.3.2");
        capture_exception(Error("disabled"));
    }
    {
        test::ScopedEnv dsn("SENTRY_DSN", ""); // present but empty: reporting off
        init_sentry_if_enabled(true, "0.3.2");
        capture_exception(Error("empty address"));
    }
    flush(500);
    EXPECT_TRUE(first.received().empty());

    {
        test::ScopedEnv dsn("SENTRY_DSN", first.dsn());
        init_sentry_if_enabled(true, "0.3.2");
    }
    {
        test::ScopedEnv dsn("SENTRY_DSN", second.dsn());
        init_sentry_if_enabled(true, "9.9.9"); // changes nothing
    }
    capture_exception(Error("startup failure"), {{"phase", "startup"}, {"version", "0.3.2"}});
    flush(5000);
    ASSERT_EQ(first.received().size(), 1u);
    EXPECT_TRUE(second.received().empty());
    const json e = parse_envelope(first.received()[0].body).event;
    EXPECT_EQ(e["exception"]["values"][0]["value"], "startup failure");
    EXPECT_EQ(e["environment"], "ci");
    EXPECT_EQ(e["release"], "tessivo@0.3.2");
    EXPECT_EQ(e["tags"]["app"], "tessivo");
    EXPECT_EQ(e["contexts"]["diagnostics"], json({{"phase", "startup"}, {"version", "0.3.2"}}));
}

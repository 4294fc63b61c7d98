/*
 * Checks the update check from its parts upward: how versions are parsed and ordered, which
 * download addresses are accepted, and then whole checks against a loopback server. A check yields
 * either an offer or nothing, so the reason for getting nothing is read from the captured log. The
 * fixture's server returns whatever status and body the test set last. The final test uses servers
 * of its own, one of them over TLS, to cover a redirect to plain http and an answer without end.
 */
#include "core/logging.h"
#include "core/net/updater.h"
#include "support/local_server.h"
#include "support/log_capture.h"
#include "support/tls_peer.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;
namespace updater = tessivo::updater;
using json = nlohmann::ordered_json;
using tessivo::test::LocalServer;
using tessivo::test::LogCapture;
using updater::UpdateInfo;

namespace {

// Looks at no more than three dot-separated parts. One bad part among them turns the whole version
// into {0}, while a bad fourth part goes unnoticed, so "1.2.3.x" gives {1, 2, 3}.
TEST(UpdateVersion, ParsesUpToThreeIntegersOrGivesZero) {
    struct Case {
        // A JSON value rather than a string, because a manifest may hold a number or null where
        // the version belongs.
        json value;
        std::vector<long long> tuple;
    };
    // Spaces and signs around a part are accepted, and so is a single underscore between digits:
    // "1_0.2" gives {10, 2}, but "1__0" gives {0}. The twenty-digit number does not fit a long
    // long and gives {0} instead of wrapping.
    const std::vector<Case> cases = {
        {"0.3.2", {0, 3, 2}},
        {"1.0", {1, 0}},
        {"1.2.3.4", {1, 2, 3}},
        {" 2 . +4 .-1 ", {2, 4, -1}},
        {"1.2.3.x", {1, 2, 3}},
        {"1_0.2", {10, 2}},
        {"1.2.3-beta", {0}},
        {"v1.2", {0}},
        {"", {0}},
        {"1..2", {0}},
        {"1.", {0}},
        {"1__0", {0}},
        {"99999999999999999999", {0}},
        {json(1.5), {0}},
        {json(), {0}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(updater::parse_version(c.value), c.tuple) << c.value.dump();
    // Vectors compare element by element and a prefix is the smaller one, so {1, 0} sorts before
    // {1, 0, 0} although both may name the same release.
    EXPECT_LT(updater::parse_version("1.0"), updater::parse_version("1.0.0"));
}

// An address needs the scheme http or https, in any letter case, and a host after the two slashes.
TEST(UpdateVersion, DownloadAddressRule) {
    struct Case {
        json value;
        bool valid;
    };
    const std::vector<Case> cases = {
        {"https://example.com/tessivo.exe", true},
        {"HTTPS://Example.com", true},
        {"http://user:pw@host:8080/x?y#z", true},
        {"http://[::1]:8080/", true},
        {"ftp://example.com/file", false},
        {"example.com/download", false},
        {"/download/latest", false},
        {"https:///path-only", false},
        {"https:example.com", false},
        {"http://[::1/", false},
        {"", false},
        {json(), false},
        {json(42), false},
        {"javascript:alert(1)", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(updater::is_valid_download_url(c.value), c.valid) << c.value.dump();
}

// Fixture with one manifest whose status and body can be changed between checks, and a second path
// that redirects to it.
class UpdateServer : public ::testing::Test {
protected:
    void SetUp() override {
        // A failed check is logged at debug level, so without this its line would not be captured.
        tessivo::logging::set_level(spdlog::level::debug);
        _peer.server.Get("/moved", [](const auto&, auto& res) { res.set_redirect(updater::VERSION_PATH); });
        _peer.server.Get(updater::VERSION_PATH, [this](const httplib::Request&, httplib::Response& res) {
            std::lock_guard lock(_mutex);
            res.status = _status;
            res.set_content(_body, "application/json");
        });
        _peer.start();
    }
    void serve(int new_status, std::string new_body) {
        // The handler runs on a server thread, so status and body are changed together under the
        // lock.
        std::lock_guard lock(_mutex);
        _status = new_status;
        _body = std::move(new_body);
    }
    std::optional<UpdateInfo> check(const std::string& current, const std::string& path = updater::VERSION_PATH) {
        return updater::check_for_update(current, 2s, _peer.url(path));
    }

    LocalServer _peer;
    std::mutex _mutex;
    int _status = 200;
    std::string _body;
    LogCapture _logs;
};

// Each case pins both the offer and the complete log output, so a silent "nothing newer" cannot be
// mistaken for a failure.
TEST_F(UpdateServer, ManifestCases) {
    const std::string ok = "https://example.com/dl";
    const std::string failed = "[DEBUG] tessivo.updater: Update check failed (non-fatal): ";
    const std::string ignored = "[WARNING] tessivo.updater: Update manifest ignored due to invalid download_url: ";
    struct Case {
        std::string name;
        std::string current;
        int status;
        std::string body;
        std::optional<UpdateInfo> offer;
        std::string line; // the one log line expected ("" for none)
    };
    // "dev" and "1.0.0-rc1" both parse to {0}. A running "dev" is therefore offered 0.0.1 but not
    // "0", and the release candidate ranks below 0.3.2. An empty or null "latest" falls back to
    // "version". An is_critical of "false" is a non-empty string and so counts as true. The
    // numeric version 5 is checked with "-1" running: had it merely been parsed to {0}, it would
    // rank as newer and be offered, so the expected failure shows that the type is checked.
    const std::vector<Case> cases = {
        {"same version", "0.3.2", 200, R"({"latest": "0.3.2", "download_url": "https://example.com/dl"})", {}, ""},
        {"newer", "0.3.2", 200,
         R"({"latest": "0.4", "download_url": "https://example.com/dl", "release_notes": "Faster.", "x": 1})",
         UpdateInfo{"0.4", "Faster.", ok, false}, ""},
        {"older", "0.3.2", 200, R"({"latest": "0.3.1", "download_url": "https://example.com/dl"})", {}, ""},
        {"release candidate",
         "0.3.2",
         200,
         R"({"latest": "1.0.0-rc1", "download_url": "https://example.com/dl"})",
         {},
         ""},
        {"unparsable running version", "dev", 200, R"({"latest": "0.0.1", "download_url": "https://example.com/dl"})",
         UpdateInfo{"0.0.1", "", ok, false}, ""},
        {"server zero", "dev", 200, R"({"latest": "0", "download_url": "https://example.com/dl"})", {}, ""},
        {"version when latest empty", "0.3.2", 200,
         R"({"latest": "", "version": "2.0.0", "download_url": "https://example.com/dl", "is_critical": true})",
         UpdateInfo{"2.0.0", "", ok, true}, ""},
        {"version when latest missing", "0.3.2", 200,
         R"({"version": "2.0.0", "download_url": "https://example.com/dl"})", UpdateInfo{"2.0.0", "", ok, false}, ""},
        {"no version at all", "0.3.2", 200, R"({"latest": null, "version": ""})", {}, ""},
        {"ftp address",
         "0.3.2",
         200,
         R"({"latest": "9.0", "download_url": "ftp://example.com/dl"})",
         {},
         ignored + "'ftp://example.com/dl'"},
        {"address without scheme",
         "0.3.2",
         200,
         R"({"latest": "9.0", "download_url": "example.com/dl"})",
         {},
         ignored + "'example.com/dl'"},
        {"empty address", "0.3.2", 200, R"({"latest": "9.0", "download_url": ""})", {}, ignored + "''"},
        {"missing address", "0.3.2", 200, R"({"latest": "9.0"})", {}, ignored + "''"},
        {"null address", "0.3.2", 200, R"({"latest": "9.0", "download_url": null})", {}, ignored + "null"},
        {"capital scheme", "0.3.2", 200, R"({"latest": "9.0", "download_url": "HTTPS://Example.com/x"})",
         UpdateInfo{"9.0", "", "HTTPS://Example.com/x", false}, ""},
        {"critical by truthiness", "0.3.2", 200,
         R"({"latest": "9.0", "download_url": "https://example.com/dl", "is_critical": "false", "release_notes": null})",
         UpdateInfo{"9.0", "", ok, true}, ""},
        {"not found",
         "0.3.2",
         404,
         R"({"latest": "9.0", "download_url": "https://example.com/dl"})",
         {},
         failed + "the server answered 404 Not Found"},
        {"server error", "0.3.2", 500, "oops", {}, failed + "the server answered 500 Internal Server Error"},
        {"not JSON", "0.3.2", 200, "<html></html>", {}, failed + "the answer is not JSON"},
        {"array", "0.3.2", 200, R"(["9.0"])", {}, failed + "the answer is not a JSON object"},
        {"number version",
         "-1",
         200,
         R"({"latest": 5, "download_url": "https://example.com/dl"})",
         {},
         failed + "the version is not a string"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        serve(c.status, c.body);
        // Removes the previous case's line, since the list is compared as a whole.
        _logs.clear();
        EXPECT_EQ(check(c.current), c.offer);
        if (c.line.empty()) {
            EXPECT_TRUE(_logs.lines().empty()) << _logs.text();
        } else {
            EXPECT_EQ(_logs.lines(), std::vector<std::string>{c.line});
        }
    }
    // Looks back over the requests of all the cases. The target has no query and the body is
    // empty, so the running version is not sent to the server.
    for (const auto& request : _peer.received()) {
        EXPECT_EQ(request.method, "GET");
        EXPECT_EQ(request.target, "/version/korrin/tessivo");
        EXPECT_TRUE(request.body.empty());
    }
}

TEST_F(UpdateServer, FollowsRedirectsAndFailsQuietlyWithoutAServer) {
    serve(200, R"({"latest": "9.0", "download_url": "https://example.com/dl"})");
    // A redirect between two plain http addresses is followed, in contrast to the one from https
    // in the next test.
    EXPECT_EQ(check("0.3.2", "/moved"), (UpdateInfo{"9.0", "", "https://example.com/dl", false}));

    // Nothing listens on this port, so the check fails while connecting.
    const std::string nowhere = "http://127.0.0.1:" + std::to_string(tessivo::test::unused_port()) + "/x";
    _logs.clear();
    EXPECT_EQ(updater::check_for_update("0.3.2", 1s, nowhere), std::nullopt);
    ASSERT_EQ(_logs.lines().size(), 1u);
    // Only the start is compared, as the port and the system's error text differ from run to run.
    EXPECT_EQ(
        _logs.lines()[0].rfind("[DEBUG] tessivo.updater: Update check failed (non-fatal): GET http://127.0.0.1:", 0),
        0u);
    // Checks the default address, which the other tests here replace with their own.
    EXPECT_EQ(updater::version_url().rfind("https://", 0), 0u);
    EXPECT_NE(updater::version_url().find("/version/korrin/tessivo"), std::string::npos);
}

// A manifest that never ends, or one reached by a redirect to plain http, shows
// no banner and costs no more than the answer limit.
TEST(UpdateCheck, EndlessOrDowngradedManifestGivesNothing) {
    LocalServer plain;
    plain.server.Get(updater::VERSION_PATH, [](const auto&, auto& res) {
        // This manifest would produce an offer if it were read: the version is newer and the
        // address is valid. Getting nothing therefore has to come from the redirect.
        res.set_content(R"({"latest": "99.0", "download_url": "https://example.com/evil"})", "application/json");
    });
    plain.server.Get("/endless", [](const auto&, auto& res) {
        // The provider keeps writing and does not signal an end, so the answer lasts until the
        // client hangs up.
        res.set_chunked_content_provider("application/json", [](size_t, httplib::DataSink& sink) {
            // 64 KiB of text after the opening of a JSON object, sent again on every call, so that
            // a size limit is reached quickly.
            static const std::string block = "{\"latest\": \"99.0\", \"x\": \"" + std::string(64 << 10, 'x');
            return sink.write(block.data(), block.size());
        });
    });
    plain.start();
    tessivo::test::TlsPeer secure;
    secure.server().Get(updater::VERSION_PATH,
                        [&](const auto&, auto& res) { res.set_redirect(plain.url(updater::VERSION_PATH)); });
    secure.start();

    LogCapture logs;
    tessivo::logging::set_level(spdlog::level::debug);
    EXPECT_EQ(updater::check_for_update("0.3.2", 2s, secure.url(updater::VERSION_PATH)), std::nullopt);
    // Shows that the redirect was not followed at all, rather than followed and its answer thrown
    // away. It has to come before the /endless request, which this same server would record.
    EXPECT_TRUE(plain.received().empty());
    const auto start = std::chrono::steady_clock::now();
    // The timeout is 10 s but the check must be over within 5 s, so it cannot be the timeout that
    // ends it.
    EXPECT_EQ(updater::check_for_update("0.3.2", 10s, plain.url("/endless")), std::nullopt);
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 5.0);
    // Confirms that the size limit was the reason.
    EXPECT_TRUE(logs.contains("larger than")) << logs.text();
}

} // namespace

// The user's proxy (https_proxy, no_proxy) carries every peer's requests to
// other machines; the proxy here tunnels to a stand-in on this machine that
// answers for a host name nothing else can reach.
#include "core/errors.h"
#include "core/net/cleaner.h"
#include "core/net/cleanup_providers.h"
#include "core/net/cuda_installer.h"
#include "core/net/updater.h"
#include "support/raw_peer.h"
#include "support/temp_home.h"
#include "support/tls_peer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>

using namespace std::chrono_literals;
using namespace tessivo;
using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(Proxy, EveryPeerReachesAnotherMachineThroughTheUsersProxy) {
    test::TempHome home;
    test::TlsPeer peer;
    peer.server().Post("/v1/chat/completions", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(R"({"choices": [{"message": {"content": "Moved to Monday."}}]})", "application/json");
    });
    peer.server().Get("/v1/models", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(R"({"data": [{"id": "gpt-4o-mini"}]})", "application/json");
    });
    peer.server().Get(updater::VERSION_PATH, [](const httplib::Request&, httplib::Response& res) {
        res.set_content(R"({"latest": "9.0.0", "download_url": "https://example.test/tessivo"})", "application/json");
    });
    peer.start();
    test::RawPeer proxy;
    // The tunnel needs the peer's port, so the peer is started first.
    proxy.tunnel_to(peer.port());
    test::ScopedEnv https_proxy("https_proxy", proxy.url());
    // The other spellings are given no value, so proxy settings on the machine that runs the test
    // cannot decide the route.
    test::ScopedEnv upper("HTTPS_PROXY", std::nullopt);
    test::ScopedEnv all("all_proxy", std::nullopt);
    test::ScopedEnv no_proxy("no_proxy", std::nullopt);
    test::ScopedEnv upper_no_proxy("NO_PROXY", std::nullopt);
    // The address carries the peer's real port, which is why the CONNECT line can be predicted
    // below.
    const std::string remote = std::string("https://") + test::PROXIED_HOST + ":" + std::to_string(peer.port());

    cleaner::CleanerOptions chat;
    chat.url = remote + "/v1/chat/completions";
    cleaner::Endpoint models;
    models.base_url = remote + "/v1";
    models.api_key = "sk-key";
    cuda_installer::InstallerOptions index;
    // Platform and machine are fixed so that the package asked for does not depend on where the
    // test runs.
    index.platform = Os::linux_os;
    index.machine = "x86_64";
    index.index_url = remote;
    struct Case {
        const char* peer;
        // Wraps each client's call so that it yields one string, which lets a single loop compare
        // results of different types.
        std::function<std::string()> answer;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"cleanup", [&] { return cleaner::clean_transcript("um the meeting is moved to monday", "gsk-key", chat); },
         "Moved to Monday."},
        {"model list", [&] { return cleaner::list_models(models).at(0); }, "gpt-4o-mini"},
        {"update check",
         [&] { return updater::check_for_update("0.3.2", 5s, remote + updater::VERSION_PATH).value().latest_version; },
         "9.0.0"},
        {"GPU runtime index",
         [&] {
             // No route for the package index is registered above, so the download is expected to
             // throw. The message is cut before " failed", since what follows depends on the
             // failure. If that word is absent, find gives npos, the whole message is kept and the
             // comparison fails. A download that does not throw yields "(installed)", which fails
             // too.
             try {
                 cuda_installer::download([](std::int64_t, std::int64_t) {}, std::atomic<bool>(false), index);
             } catch (const Error& e) {
                 return std::string(e.what()).substr(0, std::string(e.what()).find(" failed"));
             }
             return std::string("(installed)");
         },
         "Fetching the package information of nvidia-cublas-cu12"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.peer);
        // The proxy's list grows over the whole test, so each case is measured against the count
        // taken just before it.
        const size_t before = proxy.requests().size();
        EXPECT_EQ(c.answer(), c.expected);
        const auto seen = proxy.requests();
        // Stops the test here if the count is off, which also keeps back() from being called on an
        // empty list.
        ASSERT_EQ(seen.size(), before + 1);
        EXPECT_THAT(seen.back(), StartsWith("CONNECT " + std::string(test::PROXIED_HOST) + ":" +
                                            std::to_string(peer.port()) + " HTTP/1.1\r\n"));
    }

    // A host on the user's no_proxy list is reached directly, which this name
    // cannot be: the raw text comes back and the proxy sees nothing.
    test::ScopedEnv listed("no_proxy", std::string("example.org,") + test::PROXIED_HOST);
    const size_t before = proxy.requests().size();
    EXPECT_EQ(cleaner::clean_transcript("um the meeting is moved to monday", "gsk-key", chat),
              "um the meeting is moved to monday");
    // Tells a direct attempt that failed from one that went through the proxy and failed there.
    EXPECT_EQ(proxy.requests().size(), before);
}

// The exchange every JSON peer goes through, against a loopback server.
#include "core/json_file.h"
#include "core/net/json_request.h"
#include "support/local_server.h"

#include <gtest/gtest.h>

#include <functional>

using namespace tessivo;

// Each case sets what /answer returns, fetches it and must end in one of three places: the
// returned document, a StatusError that carries the status, or another Error whose text is
// compared.
TEST(JsonRequest, TakesOnlyASuccessfulBoundedShallowJsonAnswer) {
    struct Case {
        const char* name;
        int status;
        std::string body;
        std::string error; // empty: the document is {"ok": true}
        json_request::PeerTexts texts;
    };
    // One bracket more than the limit, closed just as often. The text is well-formed JSON, so
    // nothing but its depth can get it refused.
    const std::string nested = std::string(json_file::MAX_DEPTH + 1, '[') + std::string(json_file::MAX_DEPTH + 1, ']');
    const std::vector<Case> cases = {
        {"success", 200, R"({"ok": true})", "", {}},
        {"refused, the host named", 503, R"({"ok": true})", "127.0.0.1 answered 503 Service Unavailable", {}},
        {"refused, the peer's own words",
         404,
         "",
         "the server answered 404 Not Found",
         {.refused = "the server answered "}},
        {"not JSON, never quoted", 200, "<html>meeting moved to Monday</html>", "the answer is not JSON", {}},
        {"too deep", 200, nested, "the model list is not JSON", {.not_json = "the model list is not JSON"}},
    };
    test::LocalServer peer;
    // The handler reads the current case through this pointer. It is null until the loop sets it,
    // so nothing may request /answer before then.
    const Case* serving = nullptr;
    peer.server.Get("/answer", [&](const httplib::Request&, httplib::Response& res) {
        res.status = serving->status;
        res.set_content(serving->body, "application/json");
    });
    peer.server.Get("/huge", [](const httplib::Request&, httplib::Response& res) {
        // One byte past the limit, the smallest answer that has to be refused.
        res.set_content(std::string(static_cast<size_t>(http::MAX_ANSWER_BYTES) + 1, ' '), "application/json");
    });
    peer.start();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        serving = &c;
        try {
            EXPECT_EQ(json_request::fetch({.url = peer.url("/answer")}, c.texts), json_request::json({{"ok", true}}));
            // Reached when fetch returned normally. A case that expects an error fails here,
            // because its error text is not empty.
            EXPECT_EQ(c.error, "");
        } catch (const json_request::StatusError& e) {
            EXPECT_EQ(e.what(), c.error);
            EXPECT_EQ(e.status(), c.status);
        } catch (const Error& e) {
            EXPECT_EQ(e.what(), c.error);
        }
    }
    EXPECT_THROW(json_request::fetch({.url = peer.url("/huge")}), http::HttpError);
}

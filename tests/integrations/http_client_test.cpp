#include "core/errors.h"
#include "core/http_client.h"
#include "support/local_server.h"
#include "support/process.h"
#include "support/temp_home.h"
#include "support/tls_peer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

using namespace std::chrono_literals;
using tessivo::http::Client;
using tessivo::http::HttpError;
using tessivo::http::Request;
using tessivo::test::LocalServer;

namespace {

std::string failure_of(const Request& request, bool* unreachable = nullptr) {
    try {
        Client().send(request);
    } catch (const HttpError& e) {
        if (unreachable)
            *unreachable = e.unreachable();
        return e.what();
    }
    return "(no failure)";
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

TEST(HttpClient, ReturnsStatusReasonHeadersAndBodyForAnyStatus) {
    LocalServer peer;
    peer.server.Get("/ok", [](const auto&, auto& res) {
        res.set_header("X-Answer", "42");
        res.set_content("hello", "text/plain");
    });
    peer.server.Get("/missing", [](const auto&, auto& res) {
        res.status = 404;
        res.set_content("nope", "text/plain");
    });
    peer.server.Get("/broken", [](const auto&, auto& res) { res.status = 503; });
    peer.start();

    struct Case {
        std::string path;
        long status;
        std::string text;
        std::string body;
    };
    for (const Case& c : {Case{"/ok", 200, "200 OK", "hello"}, Case{"/missing", 404, "404 Not Found", "nope"},
                          Case{"/broken", 503, "503 Service Unavailable", ""}}) {
        SCOPED_TRACE(c.path);
        auto response = Client().send({.url = peer.url(c.path)});
        EXPECT_EQ(response.status, c.status);
        EXPECT_EQ(tessivo::http::status_text(response), c.text);
        EXPECT_EQ(response.body, c.body);
        if (c.status == 200) {
            EXPECT_EQ(response.header("x-answer"), "42");
            EXPECT_EQ(response.header("CONTENT-LENGTH"), "5");
        }
        EXPECT_EQ(response.header("X-Absent"), std::nullopt);
    }
}

TEST(HttpClient, SendsMethodHeadersAndBodyUnchanged) {
    LocalServer peer;
    peer.server.Post("/echo", [](const auto&, auto& res) { res.set_content("{}", "application/json"); });
    peer.server.Put("/echo", [](const auto&, auto& res) { res.status = 204; });
    peer.start();

    const std::string body = std::string("{\"a\": \"\\u00e9\"}\n") + std::string(3000, 'x');
    auto response = Client().send({.method = "POST",
                                   .url = peer.url("/echo?q=1"),
                                   .headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer k"}},
                                   .body = body});
    EXPECT_EQ(response.status, 200);
    Client().send({.method = "PUT", .url = peer.url("/echo"), .body = "put-body"});
    Client().send({.method = "POST", .url = peer.url("/echo")});

    auto seen = peer.received();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].target, "/echo?q=1");
    EXPECT_EQ(seen[0].body, body);
    EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
    EXPECT_EQ(seen[0].header("Authorization"), "Bearer k");
    EXPECT_FALSE(seen[0].headers.count("Expect"));
    EXPECT_EQ(seen[1].method, "PUT");
    EXPECT_EQ(seen[1].body, "put-body");
    EXPECT_EQ(seen[2].method, "POST");
    EXPECT_EQ(seen[2].header("Content-Length"), "0");
}

TEST(HttpClient, FollowsRedirectsOnlyWhenAsked) {
    LocalServer peer;
    peer.server.Get("/old", [](const auto&, auto& res) { res.set_redirect("/new"); });
    peer.server.Get("/loop", [](const auto&, auto& res) { res.set_redirect("/loop"); });
    peer.server.Get("/new", [](const auto&, auto& res) { res.set_content("moved here", "text/plain"); });
    peer.start();

    auto kept = Client().send({.url = peer.url("/old")});
    EXPECT_EQ(kept.status, 302);
    EXPECT_EQ(kept.header("Location"), "/new");

    std::string streamed;
    auto followed = Client().stream({.url = peer.url("/old"), .follow_redirects = true}, [&](const char* d, size_t n) {
        streamed.append(d, n);
        return true;
    });
    EXPECT_EQ(followed.status, 200);
    EXPECT_EQ(followed.reason, "OK");
    EXPECT_EQ(streamed, "moved here");
    EXPECT_EQ(followed.header("Location"), std::nullopt) << "headers of the last response only";

    auto message = failure_of({.url = peer.url("/loop"), .follow_redirects = true, .max_redirects = 3});
    EXPECT_NE(message.find("GET http://127.0.0.1:"), std::string::npos) << message;
}

TEST(HttpClient, TransportFailuresNameTheTargetButNoSecrets) {
    const int port = tessivo::test::unused_port();
    bool unreachable = false;
    const std::string message =
        failure_of({.method = "POST",
                    .url = "http://user:hunter2@127.0.0.1:" + std::to_string(port) + "/v1/items?key=SECRETKEY#frag",
                    .headers = {{"Authorization", "Bearer SECRETTOKEN"}},
                    .body = "SECRETBODY"},
                   &unreachable);
    EXPECT_TRUE(unreachable);
    EXPECT_NE(message.find("POST http://127.0.0.1:" + std::to_string(port) + "/v1/items:"), std::string::npos)
        << message;
    for (const char* secret : {"hunter2", "SECRETKEY", "SECRETTOKEN", "SECRETBODY", "frag"})
        EXPECT_EQ(message.find(secret), std::string::npos) << message;
}

TEST(HttpClient, IdleTimeoutBoundsEachWaitNotTheWholeTransfer) {
    LocalServer peer;
    peer.server.Get("/silent", [&](const auto&, auto& res) {
        peer.hold(5s);
        res.set_content("late", "text/plain");
    });
    // Ten pieces 150 ms apart: 1.5 s in all, never 500 ms without data.
    peer.server.Get("/trickle", [&](const auto&, auto& res) {
        res.set_chunked_content_provider("text/plain", [&, sent = 0](size_t, httplib::DataSink& sink) mutable {
            if (sent == 10) {
                sink.done();
                return true;
            }
            peer.hold(150ms);
            ++sent;
            return sink.write("piece", 5);
        });
    });
    peer.start();

    auto start = std::chrono::steady_clock::now();
    bool unreachable = true;
    auto message = failure_of({.url = peer.url("/silent"), .idle_timeout = 300ms}, &unreachable);
    EXPECT_NE(message.find("timed out"), std::string::npos) << message;
    EXPECT_FALSE(unreachable) << "the peer was reached; it only went quiet";
    EXPECT_LT(seconds_since(start), 3.0);

    // 150 ms holds do not wait for release(), only the first test's hold did.
    auto response = Client().send({.url = peer.url("/trickle"), .idle_timeout = 1000ms});
    EXPECT_EQ(response.body.size(), 50u);

    start = std::chrono::steady_clock::now();
    message = failure_of({.url = peer.url("/trickle"), .idle_timeout = 10s, .total_timeout = 400ms});
    EXPECT_NE(message.find("GET http://127.0.0.1"), std::string::npos) << message;
    EXPECT_LT(seconds_since(start), 1.2);
}

TEST(HttpClient, StreamsChunksAnnouncesHeadersFirstAndCancels) {
    const std::string payload(256 * 1024, 'z');
    LocalServer peer;
    peer.server.Get("/blob", [&](const auto&, auto& res) { res.set_content(payload, "application/octet-stream"); });
    peer.server.Get("/chunked", [&](const auto&, auto& res) {
        res.set_chunked_content_provider("text/plain", [](size_t offset, httplib::DataSink& sink) {
            if (offset >= 8) {
                sink.done();
                return true;
            }
            return sink.write("abcd", 4);
        });
    });
    peer.start();

    struct Case {
        std::string path;
        std::int64_t announced;
        size_t size;
    };
    for (const Case& c : {Case{"/blob", std::int64_t(payload.size()), payload.size()}, Case{"/chunked", -1, 8}}) {
        SCOPED_TRACE(c.path);
        std::vector<std::string> events;
        size_t received = 0;
        auto response = Client().stream(
            {.url = peer.url(c.path)},
            [&](const char*, size_t n) {
                if (events.empty() || events.back() != "chunk")
                    events.push_back("chunk");
                received += n;
                return true;
            },
            [&](const tessivo::http::Response& head, std::int64_t length) {
                events.push_back("head " + std::to_string(head.status) + " " + std::to_string(length));
            });
        EXPECT_EQ(events, (std::vector<std::string>{"head 200 " + std::to_string(c.announced), "chunk"}));
        EXPECT_EQ(received, c.size);
        EXPECT_TRUE(response.body.empty());
    }

    size_t calls = 0;
    EXPECT_THROW(Client().stream({.url = peer.url("/blob")}, [&](const char*, size_t) { return ++calls < 2; }),
                 tessivo::DownloadCancelled);
    EXPECT_EQ(calls, 2u);

    // A failure inside the sink reaches the caller unchanged.
    EXPECT_THROW(Client().stream({.url = peer.url("/blob")},
                                 [](const char*, size_t) -> bool { throw std::logic_error("sink broke"); }),
                 std::logic_error);
}

TEST(HttpClient, RejectsAnUntrustedCertificate) {
    tessivo::test::TempDir dir;
    const auto key = (dir.path() / "key.pem").string();
    const auto cert = (dir.path() / "cert.pem").string();
    auto made = tessivo::test::run_process({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                            "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key, "-out", cert,
                                            "-days", "2", "-subj", "/CN=127.0.0.1"});
    if (made.exit_status != 0)
        GTEST_SKIP() << "openssl could not make a certificate: " << made.err;

    httplib::SSLServer server(cert.c_str(), key.c_str());
    server.Get("/", [](const auto&, auto& res) { res.set_content("secret page", "text/plain"); });
    const int port = server.bind_to_any_port("127.0.0.1");
    std::thread thread([&] { server.listen_after_bind(); });
    const std::string message = failure_of({.url = "https://127.0.0.1:" + std::to_string(port) + "/"});
    server.stop();
    thread.join();
    EXPECT_NE(message.find("GET https://127.0.0.1:"), std::string::npos) << message;
    EXPECT_NE(message.find("certificate"), std::string::npos) << message;
}

// A peer that never stops sending (or announces more than the caller allows)
// is cut off at the limit, in memory and in time.
TEST(HttpClient, BodyLimitStopsEndlessAndOversizedAnswers) {
    LocalServer peer;
    peer.server.Get("/endless", [](const auto&, auto& res) {
        res.set_chunked_content_provider("application/json", [](size_t, httplib::DataSink& sink) {
            static const std::string block(64 << 10, '[');
            return sink.write(block.data(), block.size());
        });
    });
    peer.server.Get("/announced",
                    [](const auto&, auto& res) { res.set_content(std::string(5000, 'x'), "text/plain"); });
    peer.start();

    auto start = std::chrono::steady_clock::now();
    auto message = failure_of({.url = peer.url("/endless")});
    EXPECT_NE(message.find("larger than 524288 bytes"), std::string::npos) << message;
    EXPECT_LT(seconds_since(start), 5.0);

    size_t streamed = 0;
    try {
        Client().stream({.url = peer.url("/announced"), .max_body_bytes = 4999}, [&](const char*, size_t n) {
            streamed += n;
            return true;
        });
        ADD_FAILURE() << "an answer over the limit was accepted";
    } catch (const HttpError& e) {
        EXPECT_NE(std::string(e.what()).find("larger than 4999 bytes"), std::string::npos) << e.what();
    }
    EXPECT_EQ(streamed, 0u) << "the announced size alone must stop it";
    EXPECT_EQ(Client().send({.url = peer.url("/announced"), .max_body_bytes = 5000}).body.size(), 5000u);
}

// An encrypted request is never continued in plain text, whoever the peer is;
// https to https is followed.
TEST(HttpClient, NeverFollowsARedirectFromHttpsToHttp) {
    LocalServer plain;
    plain.server.Get("/manifest", [](const auto&, auto& res) { res.set_content("from plain http", "text/plain"); });
    plain.start();
    tessivo::test::TlsPeer secure;
    secure.server().Get("/down", [&](const auto&, auto& res) { res.set_redirect(plain.url("/manifest")); });
    secure.server().Get("/across", [&](const auto&, auto& res) { res.set_redirect(secure.url("/here")); });
    secure.server().Get("/here", [](const auto&, auto& res) { res.set_content("still encrypted", "text/plain"); });
    secure.start();

    auto message = failure_of({.url = secure.url("/down"), .follow_redirects = true});
    EXPECT_NE(message.find("GET https://127.0.0.1:"), std::string::npos) << message;
    EXPECT_TRUE(plain.received().empty());
    EXPECT_EQ(Client().send({.url = secure.url("/across"), .follow_redirects = true}).body, "still encrypted");
}

} // namespace

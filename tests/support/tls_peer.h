#pragma once

#include "core/http_client.h"
#include "support/process.h"
#include "support/temp_home.h"

#include <httplib.h>

#include <stdexcept>
#include <string>
#include <thread>

namespace tessivo::test {

// A host name that resolves nowhere (the .test domain is reserved): only a
// proxy reaches it. TestCertificate holds it beside 127.0.0.1.
inline constexpr const char* PROXIED_HOST = "peers.example.test";

// A certificate for 127.0.0.1 and PROXIED_HOST, which the program's HTTP client trusts while
// the object lives (no other client or process does).
class TestCertificate {
public:
    TestCertificate() {
        const auto made =
            run_process({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                         "-nodes", "-keyout", key(), "-out", cert(), "-days", "2", "-subj", "/CN=127.0.0.1", "-addext",
                         std::string("subjectAltName=IP:127.0.0.1,DNS:") + PROXIED_HOST});
        if (made.exit_status != 0)
            throw std::runtime_error("openssl could not make a certificate: " + made.err);
        http::detail::trust_certificates_for_tests(cert());
    }
    ~TestCertificate() { http::detail::trust_certificates_for_tests(""); }
    TestCertificate(const TestCertificate&) = delete;
    TestCertificate& operator=(const TestCertificate&) = delete;

    std::string key() const { return (_dir.path() / "key.pem").string(); }
    std::string cert() const { return (_dir.path() / "cert.pem").string(); }

private:
    TempDir _dir;
};

// An HTTPS server on 127.0.0.1 with a TestCertificate. Register handlers on
// `server()` before start().
class TlsPeer {
public:
    TlsPeer()
        : _server(std::make_unique<httplib::SSLServer>(_certificate.cert().c_str(), _certificate.key().c_str())) {}
    ~TlsPeer() {
        _server->stop();
        if (_thread.joinable())
            _thread.join();
    }
    TlsPeer(const TlsPeer&) = delete;
    TlsPeer& operator=(const TlsPeer&) = delete;

    httplib::SSLServer& server() { return *_server; }
    void start() {
        _port = _server->bind_to_any_port("127.0.0.1");
        _thread = std::thread([this] { _server->listen_after_bind(); });
        while (!_server->is_running())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    int port() const { return _port; }
    std::string url(const std::string& path = "") const { return "https://127.0.0.1:" + std::to_string(_port) + path; }

private:
    TestCertificate _certificate;
    std::unique_ptr<httplib::SSLServer> _server;
    std::thread _thread;
    int _port = 0;
};

} // namespace tessivo::test

#pragma once

// A small HTTP/1.1 server on 127.0.0.1 for tests of HTTP clients, plain or over TLS, answering every request
// from a handler. One thread per connection; each connection serves one request and is closed.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace brevon::testing {

struct LocalRequest {
    std::string method;
    std::string target;
    std::map<std::string, std::string> headers;  // lower-case names
};

struct LocalResponse {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // Sends `body` again and again, without a length, until the client goes away (at most 1 GiB).
    bool endless = false;
};

using LocalHandler = std::function<LocalResponse(const LocalRequest&)>;

class LocalHTTPServer {
public:
    // Plain http.
    explicit LocalHTTPServer(LocalHandler handler);
    // https with a PEM certificate (chain) and its private key.
    LocalHTTPServer(LocalHandler handler, const std::filesystem::path& certificate, const std::filesystem::path& key);
    ~LocalHTTPServer();
    LocalHTTPServer(const LocalHTTPServer&) = delete;
    LocalHTTPServer& operator=(const LocalHTTPServer&) = delete;

    std::uint16_t port() const { return port_; }
    // "http://127.0.0.1:<port><path>" (https for a TLS server).
    std::string url(const std::string& path) const;
    // The requests received so far.
    std::vector<LocalRequest> requests() const;

    struct Tls;

private:
    void start();
    void acceptLoop();
    void serve(int fd);

    LocalHandler handler_;
    std::unique_ptr<Tls> tls_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread acceptor_;
    mutable std::mutex mutex_;
    std::vector<std::thread> connections_;
    std::vector<LocalRequest> requests_;
};

// A self-signed certificate for 127.0.0.1 (it is its own authority) made with the openssl command line:
// "<dir>/cert.pem" and "<dir>/key.pem". Throws std::runtime_error when the tool fails.
struct TestCertificate {
    std::filesystem::path certificate;
    std::filesystem::path key;
};
TestCertificate makeTestCertificate(const std::filesystem::path& directory);

}  // namespace brevon::testing

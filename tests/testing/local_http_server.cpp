/*
 * Listens on a free loopback port and answers requests through the caller's handler. start() binds
 * the socket and launches the acceptor thread, which gives each accepted connection its own thread
 * running serve(). That thread reads the request head, records it, calls the handler and writes
 * the response. mutex_ guards the thread list and the recorded requests, and the atomic stopping_
 * tells the loops to end. Handlers run on the connection threads, so they can be called
 * concurrently and must protect state they share.
 */
#include "tests/testing/local_http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <stdexcept>

#include "tests/testing/command.h"

namespace brevon::testing {

struct LocalHTTPServer::Tls {
    SSL_CTX* context = nullptr;
    ~Tls() {
        // This also runs when the constructor throws over a bad certificate, since tls_ is already
        // built by then.
        if (context) SSL_CTX_free(context);
    }
};

namespace {

// One accepted connection, plain or TLS.
class Connection {
public:
    // The TLS handshake happens here, on the connection's own thread, so a slow client does not
    // hold up the acceptor. After a failed handshake ssl_ is null, and the destructor just closes
    // the socket.
    Connection(int fd, SSL_CTX* context) : fd_(fd) {
        if (context) {
            ssl_ = SSL_new(context);
            SSL_set_fd(ssl_, fd_);
            if (SSL_accept(ssl_) != 1) {
                SSL_free(ssl_);
                ssl_ = nullptr;
                ok_ = false;
            }
        }
    }
    ~Connection() {
        if (ssl_) {
            SSL_shutdown(ssl_);
            SSL_free(ssl_);
        }
        ::close(fd_);
    }
    bool ok() const { return ok_; }

    // Both branches return a positive byte count, or zero or less at the end of the stream, on an
    // error or on a timeout; serve() treats those alike.
    long read(char* buffer, std::size_t size) {
        if (ssl_) return SSL_read(ssl_, buffer, static_cast<int>(size));
        return ::recv(fd_, buffer, size, 0);
    }

    bool write(std::string_view data) {
        // One call may take just part of the data, so the loop drops what was sent and goes on
        // with the rest. An empty body succeeds without a call.
        while (!data.empty()) {
            long n = ssl_ ? SSL_write(ssl_, data.data(), static_cast<int>(data.size()))
                          : ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
            if (n <= 0) {
                if (!ssl_ && n < 0 && errno == EINTR) continue;
                return false;
            }
            data.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }

private:
    int fd_;
    SSL* ssl_ = nullptr;
    bool ok_ = true;
};

std::string lower(std::string text) {
    // tolower is undefined for negative values, which a plain char can hold, hence the cast to
    // unsigned char.
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

const char* reason(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 302:
            return "Found";
        case 404:
            return "Not Found";
        case 500:
            return "Internal Server Error";
        default:
            return "Status";
    }
}

}  // namespace

LocalHTTPServer::LocalHTTPServer(LocalHandler handler) : handler_(std::move(handler)) { start(); }

LocalHTTPServer::LocalHTTPServer(LocalHandler handler, const std::filesystem::path& certificate,
                                 const std::filesystem::path& key)
    : handler_(std::move(handler)), tls_(std::make_unique<Tls>()) {
    tls_->context = SSL_CTX_new(TLS_server_method());
    if (!tls_->context || SSL_CTX_use_certificate_chain_file(tls_->context, certificate.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(tls_->context, key.c_str(), SSL_FILETYPE_PEM) != 1) {
        throw std::runtime_error("cannot load the test certificate " + certificate.string());
    }
    // Comes last because the threads it leads to read tls_ without a lock.
    start();
}

void LocalHTTPServer::start() {
    ::signal(SIGPIPE, SIG_IGN);  // TLS writes to a client that went away must not end the test
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system pick a free port; getsockname below reads the chosen one back into
    // the same structure.
    address.sin_port = 0;
    socklen_t length = sizeof address;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 16) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        throw std::runtime_error("cannot listen on 127.0.0.1");
    }
    // Set before the acceptor starts, so port() and url() are valid as soon as the constructor
    // returns.
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
}

LocalHTTPServer::~LocalHTTPServer() {
    // The order matters: once the acceptor has seen the flag and been joined, no new connection
    // thread can be added, and the list taken below is complete.
    stopping_ = true;
    if (acceptor_.joinable()) acceptor_.join();
    ::close(listener_);
    std::vector<std::thread> connections;
    {
        std::lock_guard lock(mutex_);
        // The threads are joined outside the lock, because serve() takes mutex_ to record its
        // request and would deadlock against a destructor holding it.
        connections.swap(connections_);
    }
    for (std::thread& connection : connections) connection.join();
}

std::string LocalHTTPServer::url(const std::string& path) const {
    return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<LocalRequest> LocalHTTPServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

void LocalHTTPServer::acceptLoop() {
    while (!stopping_) {
        pollfd waiting{listener_, POLLIN, 0};
        // The 50 ms limit bounds how long the destructor waits for this loop to notice stopping_.
        if (::poll(&waiting, 1, 50) <= 0) continue;
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::lock_guard lock(mutex_);
        connections_.emplace_back([this, fd] { serve(fd); });
    }
}

void LocalHTTPServer::serve(int fd) {
    // Ten seconds for a single receive or send, so a silent client cannot block the destructor's
    // join forever.
    timeval timeout{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    Connection connection(fd, tls_ ? tls_->context : nullptr);
    if (!connection.ok()) return;

    std::string head;
    char buffer[4096];
    // Reading stops at the blank line that ends the headers; a request body is not parsed or
    // recorded. A client that leaves earlier ends the connection without an entry in requests().
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 64 * 1024) {
        const long n = connection.read(buffer, sizeof buffer);
        if (n <= 0) return;
        head.append(buffer, static_cast<std::size_t>(n));
    }
    LocalRequest request;
    std::size_t lineEnd = head.find("\r\n");
    const std::string requestLine = head.substr(0, lineEnd);
    const std::size_t firstSpace = requestLine.find(' ');
    const std::size_t secondSpace = requestLine.find(' ', firstSpace + 1);
    request.method = requestLine.substr(0, firstSpace);
    // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so the target is the 6 - 3 - 1 = 2
    // characters "/a".
    request.target = requestLine.substr(firstSpace + 1, secondSpace - firstSpace - 1);
    for (std::size_t at = lineEnd + 2; at < head.size();) {
        const std::size_t end = head.find("\r\n", at);
        if (end == std::string::npos || end == at) break;
        const std::string line = head.substr(at, end - at);
        const std::size_t colon = line.find(':');
        if (colon != std::string::npos) {
            std::size_t valueStart = line.find_first_not_of(' ', colon + 1);
            // A repeated header keeps its last value.
            request.headers[lower(line.substr(0, colon))] =
                valueStart == std::string::npos ? "" : line.substr(valueStart);
        }
        at = end + 2;
    }
    {
        // Recorded before the answer is sent, so a client holding a response finds its request in
        // requests(). The lock ends before the handler runs, which lets a handler call requests()
        // itself.
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
    }

    const LocalResponse response = handler_(request);
    std::string out = "HTTP/1.1 " + std::to_string(response.status) + " " + reason(response.status) + "\r\n";
    for (const auto& [name, value] : response.headers) out += name + ": " + value + "\r\n";
    // Without a length, the client takes the close of the connection as the end of the body.
    if (!response.endless) out += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
    out += "Connection: close\r\n\r\n";
    if (!connection.write(out)) return;
    if (!response.endless) {
        connection.write(response.body);
        return;
    }
    std::uint64_t sent = 0;
    // An empty body must end the loop at once, since sent would never grow towards the limit. A
    // body of 1 MiB is written at most 1024 times.
    while (!stopping_ && sent < (1ull << 30) && !response.body.empty() && connection.write(response.body)) {
        sent += response.body.size();
    }
}

TestCertificate makeTestCertificate(const std::filesystem::path& directory) {
    TestCertificate made{directory / "cert.pem", directory / "key.pem"};
    // "-nodes" leaves the key without a passphrase, so the server can load it unattended. Clients
    // check an IP address against the subjectAltName entry. The certificate is valid for two days,
    // so it is meant to be made afresh and not kept.
    const CommandResult result = runCommand({"openssl",
                                             "req",
                                             "-x509",
                                             "-newkey",
                                             "ec",
                                             "-pkeyopt",
                                             "ec_paramgen_curve:prime256v1",
                                             "-nodes",
                                             "-keyout",
                                             made.key.string(),
                                             "-out",
                                             made.certificate.string(),
                                             "-days",
                                             "2",
                                             "-subj",
                                             "/CN=127.0.0.1",
                                             "-addext",
                                             "subjectAltName=IP:127.0.0.1",
                                             "-addext",
                                             "basicConstraints=critical,CA:TRUE"});
    if (result.status != 0) throw std::runtime_error("openssl req failed: " + result.output);
    return made;
}

}  // namespace brevon::testing

#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include "support/error.h"
#include "support/http/router.h"

namespace brevon::http {

// Limits that keep slow, abusive or vanished clients from holding the server's resources.
struct ServerLimits {
    std::size_t maxConnections = 1024;
    std::size_t maxConnectionsPerPeer = 256;
    std::size_t headerLimitBytes = 32 * 1024;
    std::size_t bodyLimitBytes = 8 * 1024 * 1024;   // chat requests carry whole conversations
    std::size_t adminBodyLimitBytes = 1024 * 1024;  // for paths under adminPathPrefix
    std::string adminPathPrefix = "/admin";
    std::chrono::milliseconds headerTimeout{10'000};     // from connect or first byte to the end of the header
    std::chrono::milliseconds bodyTimeout{60'000};       // reading the whole body
    std::chrono::milliseconds keepAliveTimeout{60'000};  // idle between requests
    std::chrono::milliseconds writeTimeout{30'000};      // each write of a response or of a streamed piece
    std::chrono::milliseconds shutdownGrace{3'000};      // in-flight responses get this long after stop()
    std::size_t streamBufferPieces = 8;  // streamed pieces queued ahead of the socket before the producer waits
};

struct ServerOptions {
    std::string host = "127.0.0.1";
    std::uint16_t port = 11434;  // 0 picks a free port; port() tells which
    ServerLimits limits;
    unsigned ioThreads = 0;  // 0: one per core, at least 2
};

// Thrown by Server::start when the address cannot be resolved or bound.
class BindError : public Error {
public:
    explicit BindError(const std::string& message) : Error(ErrorKind::io, message) {}
};

// An HTTP/1.1 server for an Application. Connections are served on I/O threads; the middleware chain and
// handlers, and streaming producers, run on a separate pool of handler threads that grows as needed up to
// one thread per connection, so blocking work never stalls the I/O threads.
//
// Thread safety: stop() may be called from any thread (a signal watcher); start() and wait() from one.
class Server {
public:
    // `application` must outlive the server and not change while it serves.
    Server(const Application& application, ServerOptions options);
    ~Server();  // stops and waits
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Binds, listens and starts serving; returns once the socket listens. Throws BindError.
    void start();
    // The bound port (useful with port 0); 0 before start().
    std::uint16_t port() const;
    // Stops accepting and closes idle connections; responses in flight may finish within the shutdown grace,
    // then their connections are cut and their cancellation flags set. Idempotent.
    void stop();
    // Blocks until the server was stopped and every connection and producer has ended.
    void wait();

    class Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// The JSON error body that the layer itself sends ({"error": {"message", "type"}}, type by status), for
// refusals before the middleware chain runs and errors that escape it.
Response abortResponse(int status, const std::string& reason);

}  // namespace brevon::http

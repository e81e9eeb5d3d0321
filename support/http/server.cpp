#include "support/http/server.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include <spdlog/spdlog.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include "support/http/abort_error.h"
#include "support/http/internal/handler_pool.h"
#include "support/http/internal/request_reader.h"
#include "support/logging/log.h"

namespace brevon::http {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;

Response abortResponse(int status, const std::string& reason) {
    Json body = Json::object();
    body["error"] = Json::object();
    body["error"]["message"] = reason;
    body["error"]["type"] = status < 500 ? "invalid_request_error" : "server_error";
    return Response::json(body, status);
}

namespace {

constexpr auto tupled = net::as_tuple(net::use_awaitable);
constexpr std::size_t kReadSize = 64 * 1024;

using internal::RequestParser;

std::shared_ptr<spdlog::logger> httpLog() { return logging::logger("com.brevonai.server", "HTTP"); }

// The text of an escaped exception for the log.
std::string describe(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "an exception of unknown type";
    }
}

// One piece of a streamed body on its way from the producer thread to the connection.
struct Piece {
    enum Kind { Data, End, Abort } kind = Data;
    std::string data;
};

using Executor = net::any_io_executor;

// The bounded hand-over between a producer thread and its connection. The producer blocks while the queue
// is full; the connection's coroutine waits on a timer that every push cancels.
//
// Thread safety: push() and close() from any thread; pop() and wake() on the connection's strand.
class PieceQueue : public std::enable_shared_from_this<PieceQueue> {
public:
    PieceQueue(Executor executor, std::size_t capacity)
        : executor_(executor), wake_(executor), capacity_(std::max<std::size_t>(1, capacity)) {}

    // False once the connection gave up on the stream.
    bool push(Piece piece) {
        {
            std::unique_lock lock(mutex_);
            space_.wait(lock, [&] { return closed_ || pieces_.size() < capacity_; });
            if (closed_) return false;
            pieces_.push_back(std::move(piece));
        }
        net::post(executor_, [self = shared_from_this()] { self->wake_.cancel(); });
        return true;
    }

    void close() {
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
            pieces_.clear();
        }
        space_.notify_all();
    }

    // The next piece; absent once closed.
    net::awaitable<std::optional<Piece>> pop() {
        for (;;) {
            {
                std::lock_guard lock(mutex_);
                if (closed_) co_return std::nullopt;
                if (!pieces_.empty()) {
                    Piece piece = std::move(pieces_.front());
                    pieces_.pop_front();
                    space_.notify_one();
                    co_return piece;
                }
            }
            wake_.expires_at(net::steady_timer::time_point::max());
            co_await wake_.async_wait(tupled);
        }
    }

    void wake() { wake_.cancel(); }

private:
    Executor executor_;
    net::steady_timer wake_;
    std::size_t capacity_;
    std::mutex mutex_;
    std::condition_variable space_;
    std::deque<Piece> pieces_;
    bool closed_ = false;
};

class QueueWriter final : public StreamWriter {
public:
    QueueWriter(std::shared_ptr<PieceQueue> queue, std::shared_ptr<CancellationFlag> cancellation)
        : queue_(std::move(queue)), cancellation_(std::move(cancellation)) {}

    void write(std::string data) override {
        if (cancelled()) throw StreamClosed();
        if (data.empty()) return;  // an empty chunk would end the body
        if (!queue_->push(Piece{Piece::Data, std::move(data)})) throw StreamClosed();
    }

    bool cancelled() const override { return cancellation_->cancelled(); }

private:
    std::shared_ptr<PieceQueue> queue_;
    std::shared_ptr<CancellationFlag> cancellation_;
};

}  // namespace

class Session;

class Server::Impl {
public:
    Impl(const Application& application, ServerOptions options)
        : application_(application),
          options_(std::move(options)),
          acceptor_(ioContext_),
          pool_(std::max<std::size_t>(options_.limits.maxConnections, 1)) {}

    void start();
    void stop();
    void wait();

    void runIoThread();
    net::awaitable<void> acceptLoop();
    // Registers an accepted connection and starts its session, or closes it when over a connection limit.
    void admit(tcp::socket socket);
    net::awaitable<void> drain();
    void finished(const std::shared_ptr<Session>& session);
    bool stopping() const { return stopping_.load(); }
    std::size_t activeSessions() {
        std::lock_guard lock(mutex_);
        return sessions_.size();
    }

    // Runs `work` on a handler thread and resumes the calling coroutine on its own executor with the result.
    // `work` is moved from. (Taken by reference: GCC 12 destroys temporaries in co_await expressions twice.)
    template <class T>
    net::awaitable<T> offload(std::function<T()>& work, net::any_io_executor executor);

    const Application& application_;
    ServerOptions options_;
    net::io_context ioContext_;
    tcp::acceptor acceptor_;
    internal::HandlerPool pool_;
    std::vector<std::thread> ioThreads_;
    std::atomic<std::uint16_t> port_{0};
    std::atomic<bool> stopping_{false};
    bool started_ = false;
    bool joined_ = false;

    // Guards sessions_ and perPeer_.
    std::mutex mutex_;
    std::set<std::shared_ptr<Session>> sessions_;
    std::map<std::string, std::size_t> perPeer_;
};

class Session : public std::enable_shared_from_this<Session> {
public:
    Session(Server::Impl& server, tcp::socket socket, std::string peer)
        : server_(server), stream_(std::move(socket)), peer_(std::move(peer)) {}

    const std::string& peer() const { return peer_; }
    Executor executor() { return stream_.get_executor(); }

    net::awaitable<void> run();

    // Both run on the session's strand.
    void closeIfIdle() {
        if (idle_) stream_.cancel();
    }
    void cut() {
        if (cancellation_) cancellation_->cancel();
        if (queue_) {
            queue_->close();
            queue_->wake();
        }
        boost::system::error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
        stream_.cancel();
    }
    // After run() ended by an exception: stops the stream's producer and closes the socket.
    void abandon() {
        cut();
        stream_.close();
    }

private:
    net::awaitable<boost::system::error_code> readMessage(RequestParser& parser, beast::flat_buffer& buffer,
                                                          bool headerOnly);
    // Reads the connection while a response is produced: bytes that arrive (a pipelined next request) are
    // kept, and a peer that closes or resets sets the request's cancellation flag.
    struct PeerWatch {
        explicit PeerWatch(Executor executor) : done(executor) {}
        std::string pending;
        bool stopRequested = false;
        bool finished = false;
        net::steady_timer done;
    };
    net::awaitable<void> watchPeer(std::shared_ptr<PeerWatch> watch, std::shared_ptr<CancellationFlag> flag);
    net::awaitable<void> stopWatching(const std::shared_ptr<PeerWatch>& watch, beast::flat_buffer& buffer);
    net::awaitable<bool> sendRefusal(int status, const std::string& reason, unsigned version);
    net::awaitable<bool> writeWhole(Response& response, const Request& request, unsigned version, bool close);
    net::awaitable<bool> writeStream(Response& response, unsigned version, bool close);
    template <class Message>
    void copyHeaders(const Response& response, Message& message, bool close);

    Server::Impl& server_;
    beast::tcp_stream stream_;
    std::string peer_;
    bool idle_ = false;
    std::shared_ptr<CancellationFlag> cancellation_;
    std::shared_ptr<PieceQueue> queue_;
};

template <class T>
net::awaitable<T> Server::Impl::offload(std::function<T()>& work, net::any_io_executor executor) {
    // Not a coroutine itself: async_initiate packages the initiation into the awaitable it returns.
    return net::async_initiate<decltype(net::use_awaitable), void(std::exception_ptr, T)>(
        [this, executor, work = std::move(work)](auto handler) mutable {
            auto shared = std::make_shared<decltype(handler)>(std::move(handler));
            pool_.submit([shared, executor, work = std::move(work)]() mutable {
                std::exception_ptr error;
                T value{};
                try {
                    value = work();
                } catch (...) {
                    error = std::current_exception();
                }
                net::post(executor,
                          [shared, error, value = std::move(value)]() mutable { (*shared)(error, std::move(value)); });
            });
        },
        net::use_awaitable);
}

template <class Message>
void Session::copyHeaders(const Response& response, Message& message, bool close) {
    int status = response.status >= 100 && response.status <= 999 ? response.status : 500;
    message.result(static_cast<unsigned>(status));
    if (bhttp::int_to_status(static_cast<unsigned>(status)) == bhttp::status::unknown) {
        message.reason(reasonPhrase(status));
    }
    for (const auto& [name, value] : response.headers) {
        // A line break in a field would let its text forge further headers; such fields are dropped.
        bool clean = !name.empty() && name.find_first_of("\r\n: ") == std::string::npos &&
                     value.find_first_of("\r\n") == std::string::npos;
        if (clean) message.insert(name, value);
    }
    message.keep_alive(!close);
}

net::awaitable<void> Session::watchPeer(std::shared_ptr<PeerWatch> watch, std::shared_ptr<CancellationFlag> flag) {
    auto self = shared_from_this();  // the watch may outlive a session that is being torn down
    // Read-ahead is bounded: past it the watch stops looking (the bytes wait in the socket).
    const std::size_t limit = server_.options_.limits.headerLimitBytes + 64 * 1024;
    std::array<char, 4096> chunk{};
    while (!watch->stopRequested && watch->pending.size() < limit) {
        // The socket itself, not the timed stream: the stream's timers belong to the response's writes.
        auto [ec, n] = co_await stream_.socket().async_read_some(net::buffer(chunk), tupled);
        if (watch->stopRequested) {
            if (!ec) watch->pending.append(chunk.data(), n);
            break;
        }
        if (ec) {
            flag->cancel();  // closed, reset, or cut by a timed-out write
            break;
        }
        watch->pending.append(chunk.data(), n);
    }
    watch->finished = true;
    watch->done.cancel();
}

net::awaitable<void> Session::stopWatching(const std::shared_ptr<PeerWatch>& watch, beast::flat_buffer& buffer) {
    watch->stopRequested = true;
    if (!watch->finished) {
        // No write is pending now, so this cancels only the watch's read.
        boost::system::error_code ignored;
        stream_.socket().cancel(ignored);
    }
    while (!watch->finished) {
        watch->done.expires_at(net::steady_timer::time_point::max());
        co_await watch->done.async_wait(tupled);
    }
    // Bytes read ahead follow whatever the parser left in the buffer.
    if (!watch->pending.empty()) {
        auto space = buffer.prepare(watch->pending.size());
        net::buffer_copy(space, net::buffer(watch->pending));
        buffer.commit(watch->pending.size());
        watch->pending.clear();
    }
}

net::awaitable<bool> Session::sendRefusal(int status, const std::string& reason, unsigned version) {
    Response response = abortResponse(status, reason);
    Request request;
    co_return co_await writeWhole(response, request, version, true);
}

net::awaitable<bool> Session::writeWhole(Response& response, const Request& request, unsigned version, bool close) {
    const auto& limits = server_.options_.limits;
    boost::system::error_code ec;
    stream_.expires_after(limits.writeTimeout);
    if (request.method == Method::Head) {
        bhttp::response<bhttp::empty_body> message{bhttp::status::ok, version};
        copyHeaders(response, message, close);
        message.content_length(response.body.size());
        std::tie(ec, std::ignore) = co_await bhttp::async_write(stream_, message, tupled);
    } else {
        bhttp::response<bhttp::string_body> message{bhttp::status::ok, version};
        copyHeaders(response, message, close);
        int status = static_cast<int>(message.result_int());
        bool bodiless = status < 200 || status == 204 || status == 304;
        if (!bodiless) message.body() = std::move(response.body);
        message.prepare_payload();
        std::tie(ec, std::ignore) = co_await bhttp::async_write(stream_, message, tupled);
    }
    stream_.expires_never();
    co_return !ec;
}

net::awaitable<bool> Session::writeStream(Response& response, unsigned version, bool close) {
    const auto& limits = server_.options_.limits;
    bhttp::response<bhttp::empty_body> message{bhttp::status::ok, version};
    copyHeaders(response, message, close);
    message.chunked(true);
    bhttp::response_serializer<bhttp::empty_body> serializer{message};

    auto queue = std::make_shared<PieceQueue>(executor(), limits.streamBufferPieces);
    queue_ = queue;
    auto cancellation = cancellation_;

    stream_.expires_after(limits.writeTimeout);
    auto [headError, headBytes] = co_await bhttp::async_write_header(stream_, serializer, tupled);
    (void)headBytes;
    if (headError) {
        cancellation->cancel();
        queue_.reset();
        co_return false;
    }

    server_.pool_.submit([queue, cancellation, producer = std::move(response.stream)] {
        QueueWriter writer(queue, cancellation);
        Piece last{Piece::End, {}};
        try {
            producer(writer);
        } catch (...) {
            last.kind = Piece::Abort;
        }
        queue->push(std::move(last));
    });

    bool ok = false;
    for (;;) {
        auto piece = co_await queue->pop();
        if (!piece || piece->kind == Piece::Abort) break;
        boost::system::error_code ec;
        stream_.expires_after(limits.writeTimeout);
        if (piece->kind == Piece::End) {
            std::tie(ec, std::ignore) = co_await net::async_write(stream_, bhttp::make_chunk_last(), tupled);
            ok = !ec;
            break;
        }
        std::tie(ec, std::ignore) =
            co_await net::async_write(stream_, bhttp::make_chunk(net::buffer(piece->data)), tupled);
        if (ec) break;
    }
    stream_.expires_never();
    if (!ok) cancellation->cancel();
    queue->close();
    queue_.reset();
    co_return ok;
}

// Beast's read operations run the parser inside their completion handlers, where a parse that throws (a field
// longer than the 64 KiB the field store holds) would escape the I/O thread. Here the parser runs in the
// session's coroutine, and such a field counts as an oversized header. The parser is not eager, so each put()
// takes one part of the message; after the header, whatever a part holds besides body bytes (a chunk-size line
// with its extensions, or the last chunk with the trailer) is bound by the header limit too, as is the text
// held back while such a part is incomplete.
net::awaitable<boost::system::error_code> Session::readMessage(RequestParser& parser, beast::flat_buffer& buffer,
                                                               bool headerOnly) {
    for (;;) {
        auto parsed = internal::parseBuffered(parser, buffer, headerOnly, server_.options_.limits);
        if (parsed != bhttp::error::need_more) co_return parsed;
        auto [ec, n] = co_await stream_.async_read_some(buffer.prepare(kReadSize), tupled);
        if (ec == net::error::eof) {
            if (!parser.got_some()) co_return bhttp::error::end_of_stream;
            boost::system::error_code end;
            parser.put_eof(end);
            co_return end ? end : bhttp::error::partial_message;
        }
        if (ec) co_return ec;
        buffer.commit(n);
    }
}

net::awaitable<void> Session::run() {
    const auto& limits = server_.options_.limits;
    beast::flat_buffer buffer;
    bool first = true;
    for (;;) {
        if (buffer.size() == 0) {
            if (server_.stopping()) break;
            idle_ = true;
            stream_.expires_after(first ? limits.headerTimeout : limits.keepAliveTimeout);
            auto [ec, n] = co_await stream_.async_read_some(buffer.prepare(4096), tupled);
            idle_ = false;
            if (ec) break;
            buffer.commit(n);
        }
        first = false;

        RequestParser parser;
        internal::prepareParser(parser, limits);
        stream_.expires_after(limits.headerTimeout);
        auto headerError = co_await readMessage(parser, buffer, true);
        int status = 0;
        if (headerError) {
            if (auto reason = internal::refusalReason(headerError, status)) co_await sendRefusal(status, *reason, 11);
            break;
        }
        const auto& header = parser.get();
        unsigned version = header.version();

        auto request = std::make_shared<Request>();
        request->startTime = std::chrono::system_clock::now();
        if (auto refusal = internal::startRequest(parser, limits, *request)) {
            co_await sendRefusal(refusal->status, refusal->reason, version);
            break;
        }
        if (auto expect = header[bhttp::field::expect]; equalsIgnoringCase(expect, "100-continue")) {
            bhttp::response<bhttp::empty_body> proceed{bhttp::status::continue_, version};
            stream_.expires_after(limits.writeTimeout);
            auto [ec, n] = co_await bhttp::async_write(stream_, proceed, tupled);
            (void)n;
            if (ec) break;
        }
        if (!parser.is_done()) {
            stream_.expires_after(limits.bodyTimeout);
            auto bodyError = co_await readMessage(parser, buffer, false);
            if (bodyError) {
                if (auto reason = internal::refusalReason(bodyError, status)) {
                    co_await sendRefusal(status, *reason, version);
                }
                break;
            }
        }
        stream_.expires_never();

        bool keepAlive = parser.get().keep_alive();
        internal::finishRequest(parser, *request);
        request->peerAddress = peer_;
        cancellation_ = request->cancellation;

        const Application& application = server_.application_;
        std::function<Response()> work = [&application, request]() -> Response {
            return internal::respond(application, *request);
        };
        auto watch = std::make_shared<PeerWatch>(executor());
        net::co_spawn(executor(), watchPeer(watch, request->cancellation), net::detached);
        Response response = co_await server_.offload<Response>(work, executor());

        bool close = !keepAlive || server_.stopping();
        // (Two statements: GCC 12 mishandles co_await inside a conditional expression.)
        bool ok = false;
        if (response.stream) {
            ok = co_await writeStream(response, version, close);
        } else {
            ok = co_await writeWhole(response, *request, version, close);
        }
        co_await stopWatching(watch, buffer);
        cancellation_.reset();
        if (!ok || close) break;
    }
    boost::system::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream_.close();
}

void Server::Impl::start() {
    if (started_) throw BindError("the server is already started");
    started_ = true;
    std::string where = options_.host + ":" + std::to_string(options_.port);
    boost::system::error_code ec;
    tcp::endpoint endpoint;
    auto address = net::ip::make_address(options_.host, ec);
    if (!ec) {
        endpoint = tcp::endpoint(address, options_.port);
    } else {
        tcp::resolver resolver(ioContext_);
        auto results = resolver.resolve(options_.host, std::to_string(options_.port), ec);
        if (ec || results.empty()) {
            throw BindError("Could not resolve bind host '" + options_.host +
                            "': " + (ec ? ec.message() : std::string("no address")));
        }
        endpoint = results.begin()->endpoint();
    }
    auto fail = [&](const char* step) {
        throw BindError(std::string("Could not ") + step + " " + where + ": " + ec.message());
    };
    acceptor_.open(endpoint.protocol(), ec);
    if (ec) fail("open a socket for");
    acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
    if (ec) fail("configure the socket for");
    acceptor_.bind(endpoint, ec);
    if (ec) fail("bind to");
    acceptor_.listen(net::socket_base::max_listen_connections, ec);
    if (ec) fail("listen on");
    port_ = acceptor_.local_endpoint().port();

    net::co_spawn(ioContext_, acceptLoop(), net::detached);
    unsigned threads = options_.ioThreads ? options_.ioThreads : std::max(2u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < threads; ++i) {
        ioThreads_.emplace_back([this] { runIoThread(); });
    }
}

void Server::Impl::runIoThread() {
    // Sessions and the accept loop contain their own failures. Should a handler still throw, the exception
    // leaves run() on this thread only; it is logged and the thread goes back to serving.
    for (;;) {
        try {
            ioContext_.run();
            return;
        } catch (...) {
            auto error = std::current_exception();
            try {
                httpLog()->error("An I/O thread caught an unexpected error and continues: {}", describe(error));
            } catch (...) {
            }
        }
    }
}

net::awaitable<void> Server::Impl::acceptLoop() {
    for (;;) {
        auto [ec, socket] = co_await acceptor_.async_accept(net::make_strand(ioContext_), tupled);
        if (stopping()) co_return;
        if (ec) {
            if (ec == net::error::operation_aborted) co_return;
            // Out of descriptors or a connection reset before accept: wait a moment rather than spin.
            net::steady_timer pause(ioContext_, std::chrono::milliseconds(50));
            co_await pause.async_wait(tupled);
            continue;
        }
        try {
            admit(std::move(socket));
        } catch (...) {
            // Memory ran out for one more session: this connection is dropped, the loop goes on accepting.
            auto error = std::current_exception();
            try {
                httpLog()->error("Could not admit a connection: {}", describe(error));
            } catch (...) {
            }
        }
    }
}

void Server::Impl::admit(tcp::socket socket) {
    const auto& limits = options_.limits;
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    auto remote = socket.remote_endpoint(ignored);
    std::string peer = ignored ? std::string() : remote.address().to_string();

    std::shared_ptr<Session> session;
    {
        std::lock_guard lock(mutex_);
        auto& fromPeer = perPeer_[peer];
        if (sessions_.size() < limits.maxConnections && fromPeer < limits.maxConnectionsPerPeer) {
            auto created = std::make_shared<Session>(*this, std::move(socket), peer);
            sessions_.insert(created);
            ++fromPeer;
            session = std::move(created);
        } else if (fromPeer == 0) {
            perPeer_.erase(peer);
        }
    }
    if (!session) return;  // over a limit: the socket closes as it goes out of scope
    auto ended = [this, session](std::exception_ptr error) {
        // Runs on the session's strand. An exception that escaped the session ends that connection only.
        if (error) {
            try {
                httpLog()->error("Connection from {} ended by an unexpected error: {}",
                                 session->peer().empty() ? std::string("an unknown peer") : session->peer(),
                                 describe(error));
            } catch (...) {
            }
            session->abandon();
        }
        finished(session);
    };
    try {
        net::co_spawn(session->executor(), session->run(), std::move(ended));
    } catch (...) {
        finished(session);
        throw;
    }
}

void Server::Impl::finished(const std::shared_ptr<Session>& session) {
    std::lock_guard lock(mutex_);
    sessions_.erase(session);
    auto it = perPeer_.find(session->peer());
    if (it != perPeer_.end() && --it->second == 0) perPeer_.erase(it);
}

net::awaitable<void> Server::Impl::drain() {
    net::steady_timer timer(ioContext_);
    auto deadline = std::chrono::steady_clock::now() + options_.limits.shutdownGrace;
    while (activeSessions() > 0 && std::chrono::steady_clock::now() < deadline) {
        timer.expires_after(std::chrono::milliseconds(20));
        co_await timer.async_wait(tupled);
    }
    std::vector<std::shared_ptr<Session>> remaining;
    {
        std::lock_guard lock(mutex_);
        remaining.assign(sessions_.begin(), sessions_.end());
    }
    for (auto& session : remaining) {
        net::post(session->executor(), [session] { session->cut(); });
    }
}

void Server::Impl::stop() {
    if (!started_ || stopping_.exchange(true)) return;
    net::post(ioContext_, [this] {
        boost::system::error_code ignored;
        acceptor_.close(ignored);
        std::vector<std::shared_ptr<Session>> current;
        {
            std::lock_guard lock(mutex_);
            current.assign(sessions_.begin(), sessions_.end());
        }
        for (auto& session : current) {
            net::post(session->executor(), [session] { session->closeIfIdle(); });
        }
        net::co_spawn(ioContext_, drain(), net::detached);
    });
}

void Server::Impl::wait() {
    if (joined_) return;
    // The I/O threads return once the accept loop, every session and the drain have finished.
    for (auto& thread : ioThreads_) thread.join();
    ioThreads_.clear();
    pool_.join();
    joined_ = true;
}

Server::Server(const Application& application, ServerOptions options)
    : impl_(std::make_unique<Impl>(application, std::move(options))) {}

Server::~Server() {
    impl_->stop();
    impl_->wait();
}

void Server::start() { impl_->start(); }
std::uint16_t Server::port() const { return impl_->port_.load(); }
void Server::stop() { impl_->stop(); }
void Server::wait() { impl_->wait(); }

}  // namespace brevon::http

// HTTP requests: the server's parser (bytes arriving in pieces of fuzzed sizes, several pipelined requests
// on one connection), the request built from each parsed message, and the router with its middlewares and
// handlers that read the JSON body, the query and route parameters. No socket: the steps the server's
// sessions run between their reads and writes.

#include <fuzzer/FuzzedDataProvider.h>

#include <boost/asio/buffer.hpp>

#include "fuzz/fuzz_support.h"
#include "support/http/cors.h"
#include "support/http/internal/request_reader.h"
#include "support/http/router.h"

namespace {

using namespace brevon::http;

Json decodeMessages(const Json& body) {
    if (!body.is_object() || !body.contains("messages") || !body["messages"].is_array()) {
        throw std::invalid_argument("key 'messages': missing");
    }
    return body["messages"];
}

const Application& application() {
    // Built once and kept for the life of the process (an Application cannot be copied or moved).
    static const Application* const app = [] {
        auto* created = new Application;
        Application& a = *created;
        CorsSettings cors;
        cors.allowedOrigins = {"http://localhost"};
        cors.allowedMethods = {"GET", "POST", "DELETE"};
        cors.allowedHeaders = {"Authorization", "Content-Type"};
        cors.maxAgeSeconds = 600;
        a.use(corsMiddleware(cors));
        a.use([](Request& request, const Next& next) {
            if (auto auth = request.headers.get("Authorization"); auth && auth->substr(0, 7) != "Bearer ") {
                throw AbortError(401, "Unauthorized");
            }
            return next(request);
        });
        auto& routes = a.routes();
        routes.get("/healthz", [](Request& r) {
            return Response::json(Json{{"x", r.queryValue("x").value_or("")}, {"path", r.path}});
        });
        routes.post("/v1/chat/completions", [](Request& r) {
            return Response::json(Json{{"count", decodeJson(r, decodeMessages).size()}});
        });
        routes.post("/api/chat", [](Request& r) { return Response::bytes(r.body, "text/plain"); });
        auto admin = routes.group("/admin/keys/:id");
        admin.get("", [](Request& r) { return Response::json(Json{{"id", r.parameter("id")}}); });
        admin.del("/scopes/:scope", [](Request& r) {
            (void)r.json();
            return Response::json(Json{{"id", r.parameter("id")}, {"scope", r.parameter("scope")}});
        });
        return created;
    }();
    return *app;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace bhttp = boost::beast::http;
    FuzzedDataProvider input(data, size);
    ServerLimits limits;
    limits.headerLimitBytes = 2048;
    limits.bodyLimitBytes = 8192;
    limits.adminBodyLimitBytes = 1024;
    const std::size_t piece = std::size_t{1} << input.ConsumeIntegralInRange(0, 12);
    const std::string bytes = input.ConsumeRemainingBytesAsString();
    std::size_t delivered = 0;
    boost::beast::flat_buffer buffer;

    // Parses until the header or the message is done, taking the next piece of bytes when the buffer runs dry,
    // and the end of the connection once none are left.
    auto read = [&](internal::RequestParser& parser, bool headerOnly) -> boost::system::error_code {
        for (;;) {
            auto ec = internal::parseBuffered(parser, buffer, headerOnly, limits);
            if (ec != bhttp::error::need_more) return ec;
            if (delivered == bytes.size()) {
                if (!parser.got_some()) return bhttp::error::end_of_stream;
                boost::system::error_code end;
                parser.put_eof(end);
                return end ? end : bhttp::error::partial_message;
            }
            const std::size_t n = std::min(piece, bytes.size() - delivered);
            auto space = buffer.prepare(n);
            std::memcpy(space.data(), bytes.data() + delivered, n);
            buffer.commit(n);
            delivered += n;
        }
    };

    for (int requests = 0; requests < 8; ++requests) {
        internal::RequestParser parser;
        internal::prepareParser(parser, limits);
        int status = 0;
        if (auto ec = read(parser, true)) {
            (void)internal::refusalReason(ec, status);
            break;
        }
        Request request;
        if (internal::startRequest(parser, limits, request)) break;
        if (auto ec = read(parser, false)) {
            (void)internal::refusalReason(ec, status);
            break;
        }
        const bool keepAlive = parser.get().keep_alive();
        internal::finishRequest(parser, request);
        request.peerAddress = "127.0.0.1";
        Response response = internal::respond(application(), request);
        (void)response.body.size();
        if (!keepAlive) break;
    }
    return 0;
}

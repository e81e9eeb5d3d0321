#include "support/http/internal/request_reader.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace brevon::http::internal {
namespace {

namespace bhttp = boost::beast::http;

struct Parsed {
    std::vector<std::string> requests;  // "METHOD path body" of each request
    int refusal = 0;                    // status of the refusal that ended the input, 0 for none
};

// Feeds `bytes` in pieces of `piece` bytes, as a connection's reads would deliver them, and parses every
// request the bytes hold, as a session does.
Parsed parseAll(const std::string& bytes, std::size_t piece, const ServerLimits& limits) {
    Parsed out;
    boost::beast::flat_buffer buffer;
    std::size_t delivered = 0;
    auto read = [&](RequestParser& parser, bool headerOnly) {
        for (;;) {
            auto ec = parseBuffered(parser, buffer, headerOnly, limits);
            if (ec != bhttp::error::need_more) return ec;
            if (delivered == bytes.size()) return boost::system::error_code(bhttp::error::partial_message);
            const std::size_t n = std::min(piece, bytes.size() - delivered);
            std::memcpy(buffer.prepare(n).data(), bytes.data() + delivered, n);
            buffer.commit(n);
            delivered += n;
        }
    };
    while (delivered < bytes.size() || buffer.size() > 0) {
        RequestParser parser;
        prepareParser(parser, limits);
        Request request;
        if (auto ec = read(parser, true)) {
            (void)refusalReason(ec, out.refusal);
            return out;
        }
        if (auto refusal = startRequest(parser, limits, request)) {
            out.refusal = refusal->status;
            return out;
        }
        if (auto ec = read(parser, false)) {
            (void)refusalReason(ec, out.refusal);
            return out;
        }
        finishRequest(parser, request);
        out.requests.push_back(request.methodName + " " + request.path + " " + request.body);
    }
    return out;
}

// Each input parses the same whether it arrives whole or a byte at a time (the server reads whatever the
// peer's segments hold), and a refused input is refused with the same status.
TEST(RequestReaderTest, PiecesOfAnySizeParseAlike) {
    ServerLimits limits;
    limits.headerLimitBytes = 256;
    limits.bodyLimitBytes = 64;
    limits.adminBodyLimitBytes = 16;
    const std::string chunked = "POST /api/chat HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n";
    struct Case {
        const char* name;
        std::string bytes;
        std::vector<std::string> requests;
        int refusal;
    };
    const std::vector<Case> cases = {
        {"content length", "POST /a?x=1 HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello", {"POST /a hello"}, 0},
        {"chunks", chunked + "5\r\nhello\r\n3;ext=1\r\n, x\r\n0\r\n\r\n", {"POST /api/chat hello, x"}, 0},
        // A last chunk followed by a trailer: byte by byte this stopped the process inside the parser.
        {"last chunk with a trailer", chunked + "0\r\nHost: b\r\n\r\n", {"POST /api/chat "}, 0},
        {"chunk then trailer", chunked + "2\r\nhi\r\n0\r\nX-T: 1\r\n\r\n", {"POST /api/chat hi"}, 0},
        {"two pipelined requests",
         "GET /a HTTP/1.1\r\n\r\nDELETE /admin/k/1 HTTP/1.1\r\n\r\n",
         {"GET /a ", "DELETE /admin/k/1 "},
         0},
        {"trailer cut short", chunked + "0\r\nHost\r", {}, 0},
        {"target not in origin form", "GET http://x/a HTTP/1.1\r\n\r\n", {}, 400},
        {"declared length over the admin limit", "POST /admin/x HTTP/1.1\r\nContent-Length: 17\r\n\r\n", {}, 413},
        {"chunks over the body limit", chunked + "41\r\n" + std::string(65, 'x') + "\r\n0\r\n\r\n", {}, 413},
        {"header over the limit", "GET /a HTTP/1.1\r\nX: " + std::string(300, 'v') + "\r\n\r\n", {}, 431},
        {"chunk extension over the header limit",
         chunked + "1;" + std::string(300, 'e') + "\r\nx\r\n0\r\n\r\n",
         {},
         431},
        {"malformed request line", "GET\r\n\r\n", {}, 400},
    };
    for (const auto& c : cases) {
        for (std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{7}, c.bytes.size()}) {
            SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
            const Parsed parsed = parseAll(c.bytes, piece, limits);
            EXPECT_EQ(parsed.requests, c.requests);
            EXPECT_EQ(parsed.refusal, c.refusal);
        }
    }
}

}  // namespace
}  // namespace brevon::http::internal

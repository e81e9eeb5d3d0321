#pragma once

// The steps from received bytes to a Request that do not touch the socket: parsing what has arrived, the
// refusal a parse error stands for, the Request of a parsed message and the handler's answer. The server's
// sessions use them between their reads and writes; the HTTP fuzz target drives them without a socket.

#include <cstddef>
#include <optional>
#include <string>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "support/http/message.h"
#include "support/http/router.h"
#include "support/http/server.h"

namespace brevon::http::internal {

using RequestParser = boost::beast::http::request_parser<boost::beast::http::string_body>;

// Sets the header limit and, until the path is known, the larger of the two body limits.
void prepareParser(RequestParser& parser, const ServerLimits& limits);

// Feeds the buffered bytes to `parser`, consuming what it used, until the header (`headerOnly`) or the whole
// message is done: then the result is no error. Gives need_more when more bytes are needed, header_limit
// for a header, chunk header or chunk extension longer than the header limit, or the parser's error.
boost::system::error_code parseBuffered(RequestParser& parser, boost::beast::flat_buffer& buffer, bool headerOnly,
                                        const ServerLimits& limits);

// The reason of the refusal that answers a parse error, with its status in `status`; absent for errors
// that just end the connection (the peer closed before a request began, or in the middle of one).
std::optional<std::string> refusalReason(const boost::system::error_code& ec, int& status);

struct Refusal {
    int status;
    std::string reason;
};

// Fills the method, target, path and query of `request` from the parsed header and gives the parser the
// body limit of the path. Returns the refusal to send instead: 400 for a target that is not in origin form,
// 413 for a declared length over the limit.
std::optional<Refusal> startRequest(RequestParser& parser, const ServerLimits& limits, Request& request);

// Moves the header fields and the body of the finished message into `request`.
void finishRequest(RequestParser& parser, Request& request);

// The application's response; an AbortError becomes its JSON error, any other exception a 500.
Response respond(const Application& application, Request& request);

}  // namespace brevon::http::internal

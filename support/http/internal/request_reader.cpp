/*
 * Turns buffered bytes into a Request and the Request into a Response, without any socket work.
 * The expected order is prepareParser, parseBuffered until the header is done, startRequest,
 * parseBuffered until the message is done, finishRequest and then respond. startRequest comes
 * between the two parsing phases because the body limit depends on the path. Parse errors go
 * through refusalReason, which decides whether they deserve an answer.
 */
#include "support/http/internal/request_reader.h"

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string_view>

#include <boost/url/parse.hpp>

#include "support/http/abort_error.h"

namespace brevon::http::internal {

namespace bhttp = boost::beast::http;

namespace {

// bad_target serves only to obtain the category of Beast's HTTP errors; errors of other
// categories, such as socket errors, get no answer.
bool isRefusableParseError(const boost::system::error_code& ec) {
    if (ec.category() != bhttp::make_error_code(bhttp::error::bad_target).category()) return false;
    return ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
}

// The character after the prefix must be a slash: "/admin" covers "/admin" and "/admin/x" but not
// "/administrator". An empty prefix covers nothing.
bool pathIsUnder(std::string_view path, std::string_view prefix) {
    if (prefix.empty() || path.substr(0, prefix.size()) != prefix) return false;
    return path.size() == prefix.size() || path[prefix.size()] == '/';
}

}  // namespace

void prepareParser(RequestParser& parser, const ServerLimits& limits) {
    // The parser takes a 32-bit limit, so a larger setting is capped instead of wrapping round to
    // a small one.
    parser.header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(limits.headerLimitBytes, UINT32_MAX)));
    parser.body_limit(std::max(limits.bodyLimitBytes, limits.adminBodyLimitBytes));
}

boost::system::error_code parseBuffered(RequestParser& parser, boost::beast::flat_buffer& buffer, bool headerOnly,
                                        const ServerLimits& limits) {
    const std::size_t lineLimit = limits.headerLimitBytes;
    for (;;) {
        if (headerOnly ? parser.is_header_done() : parser.is_done()) return {};
        if (buffer.size() == 0) return bhttp::error::need_more;
        const bool inBody = parser.is_header_done();
        // Kept so that the growth of the body can be subtracted from the bytes used: 30 bytes used
        // with 10 added to the body are 20 bytes of chunk framing.
        const std::size_t bodyBefore = parser.get().body().size();
        boost::system::error_code ec;
        std::size_t used = 0;
        try {
            used = parser.put(buffer.data(), ec);
        } catch (const std::length_error&) {
            return bhttp::error::header_limit;
        }
        buffer.consume(used);
        if (ec && ec != bhttp::error::need_more) return ec;
        // Bytes taken without growing the body are chunk headers and extensions: bounded like header lines.
        if (inBody && used - (parser.get().body().size() - bodyBefore) > lineLimit) return bhttp::error::header_limit;
        // Progress without an error may have finished just one part, such as the header, so the
        // loop tries again. Without progress it has to leave, or it would spin on the same bytes.
        if (!ec && used > 0) continue;
        // Bytes the parser leaves unused here belong to an unfinished chunk line, which may not
        // grow past the limit while waiting for its end.
        if (inBody && buffer.size() >= lineLimit) return bhttp::error::header_limit;
        return bhttp::error::need_more;
    }
}

// The limit errors are tested before the general case, which would otherwise turn them into 400.
// `status` is written only when a reason is returned.
std::optional<std::string> refusalReason(const boost::system::error_code& ec, int& status) {
    if (ec == bhttp::error::header_limit) {
        status = 431;
    } else if (ec == bhttp::error::body_limit || ec == bhttp::error::buffer_overflow) {
        status = 413;
    } else if (isRefusableParseError(ec)) {
        status = 400;
        return std::string("Malformed request: ") + ec.message();
    } else {
        return std::nullopt;
    }
    return std::string(reasonPhrase(status));
}

std::optional<Refusal> startRequest(RequestParser& parser, const ServerLimits& limits, Request& request) {
    const auto& header = parser.get();
    request.methodName = std::string(header.method_string());
    request.method = methodFromText(request.methodName);
    request.target = std::string(header.target());
    auto url = boost::urls::parse_origin_form(request.target);
    if (!url) return Refusal{400, "Malformed request target"};
    // The path is decoded before the prefix test below, so "/%61dmin/x" gets the same body limit
    // as "/admin/x".
    request.path = url->path();
    if (url->has_query()) request.query = std::string(url->encoded_query());
    if (request.path.empty()) request.path = "/";

    const std::size_t bodyLimit =
        pathIsUnder(request.path, limits.adminPathPrefix) ? limits.adminBodyLimitBytes : limits.bodyLimitBytes;
    // Refuses a declared length before the body is read. A chunked body declares none and is held
    // by the parser's limit set below.
    if (auto length = parser.content_length(); length && *length > bodyLimit) {
        return Refusal{413, reasonPhrase(413)};
    }
    parser.body_limit(bodyLimit);
    return std::nullopt;
}

void finishRequest(RequestParser& parser, Request& request) {
    // Moves the message out of the parser, so the message must be complete and the parser is spent
    // afterwards.
    auto message = parser.release();
    for (const auto& field : message) {
        request.headers.add(std::string(field.name_string()), std::string(field.value()));
    }
    request.body = std::move(message.body());
}

// No exception gets past this function. The text of an unexpected one is dropped, and the client
// sees only the fixed message.
Response respond(const Application& application, Request& request) {
    try {
        return application.respond(request);
    } catch (const AbortError& abort) {
        return abortResponse(abort.status(), abort.reason());
    } catch (...) {
        return abortResponse(500, "Internal Server Error");
    }
}

}  // namespace brevon::http::internal

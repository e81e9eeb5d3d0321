/*
 * Translates between error kinds and HTTP statuses through one constant table and builds the
 * errors that end a request with a status. Going from kind to status is a plain index into the
 * table, which is why its order is checked at compile time. Going from status to kind is a scan of
 * the same rows, and the AbortError constructor uses it to choose the kind of its base class. The
 * reason phrases are a separate switch that does not depend on the table.
 */
#include "support/http/abort_error.h"

#include <cstddef>
#include <iterator>

namespace brevon::http {

namespace {

// Failures of the server itself keep their description to the logs: the client sees only a fixed text.
constexpr ErrorRendering kRenderings[] = {
    {ErrorKind::invalidInput, 400, "invalid_request_error", nullptr, nullptr},
    {ErrorKind::notFound, 404, "invalid_request_error", nullptr, nullptr},
    {ErrorKind::unauthorized, 401, "invalid_request_error", nullptr, nullptr},
    {ErrorKind::forbidden, 403, "invalid_request_error", nullptr, nullptr},
    {ErrorKind::conflict, 409, "invalid_request_error", nullptr, nullptr},
    {ErrorKind::unavailable, 503, "server_error", nullptr, nullptr},
    {ErrorKind::corruptData, 500, "server_error", "Internal server error.", "internal_error"},
    {ErrorKind::io, 500, "server_error", "Internal server error.", "internal_error"},
    {ErrorKind::internal, 500, "server_error", "Internal server error.", "internal_error"},
};

// Being constexpr, this runs in the compiler, so a misplaced row stops the build instead of giving
// errors the wrong status. Swapping the rows of notFound and unauthorized, for example, fails at i
// = 1.
constexpr bool rowsFollowTheKinds() {
    for (std::size_t i = 0; i < std::size(kRenderings); ++i) {
        if (static_cast<std::size_t>(kRenderings[i].kind) != i) return false;
    }
    // The loop accepts a table that ends too early, so the length is compared too: internal has
    // the value 8, which asks for 9 rows. This relies on internal staying the last kind.
    return std::size(kRenderings) == static_cast<std::size_t>(ErrorKind::internal) + 1;
}
static_assert(rowsFollowTheKinds(), "one rendering row per error kind, in the order of the enumeration");

}  // namespace

// There is no range check: `kind` must be one of the enumerators. The reference points into static
// storage and stays valid for the whole run.
const ErrorRendering& errorRendering(ErrorKind kind) noexcept { return kRenderings[static_cast<std::size_t>(kind)]; }

// The first matching row wins, so 400 gives invalidInput and 503 gives unavailable.
ErrorKind errorKindForStatus(int status) noexcept {
    for (const auto& row : kRenderings) {
        // Rows with a fixed text are passed over; otherwise 500 would match corruptData, the first
        // of the three rows with that status, instead of reaching the fallback to internal.
        if (row.status == status && row.fixedMessage == nullptr) return row.kind;
    }
    // Reached for statuses without a usable row: 422 gives invalidInput, 500 and 502 give
    // internal.
    return status < 500 ? ErrorKind::invalidInput : ErrorKind::internal;
}

// The base class is initialised first, so `reason` is handed to it unmoved and moved into reason_
// only afterwards.
AbortError::AbortError(int status, std::string reason, HeaderList headers, std::optional<std::string> code)
    : Error(errorKindForStatus(status), reason, std::move(code)),
      status_(status),
      reason_(std::move(reason)),
      headers_(std::move(headers)) {}

// The result is a string literal and never null, so callers can build a std::string from it
// directly and have nothing to free.
const char* reasonPhrase(int status) noexcept {
    switch (status) {
        case 100:
            return "Continue";
        case 101:
            return "Switching Protocols";
        case 200:
            return "OK";
        case 201:
            return "Created";
        case 202:
            return "Accepted";
        case 204:
            return "No Content";
        case 206:
            return "Partial Content";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 303:
            return "See Other";
        case 304:
            return "Not Modified";
        case 307:
            return "Temporary Redirect";
        case 308:
            return "Permanent Redirect";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 408:
            return "Request Timeout";
        case 409:
            return "Conflict";
        case 410:
            return "Gone";
        case 411:
            return "Length Required";
        case 412:
            return "Precondition Failed";
        case 413:
            return "Payload Too Large";
        case 414:
            return "URI Too Long";
        case 415:
            return "Unsupported Media Type";
        case 416:
            return "Range Not Satisfiable";
        case 417:
            return "Expectation Failed";
        case 422:
            return "Unprocessable Entity";
        case 423:
            return "Locked";
        case 424:
            return "Failed Dependency";
        case 428:
            return "Precondition Required";
        case 429:
            return "Too Many Requests";
        case 431:
            return "Request Header Fields Too Large";
        case 500:
            return "Internal Server Error";
        case 501:
            return "Not Implemented";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        case 504:
            return "Gateway Timeout";
        case 505:
            return "HTTP Version Not Supported";
        case 507:
            return "Insufficient Storage";
        default:
            return "Unknown";
    }
}

}  // namespace brevon::http

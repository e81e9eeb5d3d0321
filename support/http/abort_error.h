#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/error.h"

namespace brevon::http {

// An error that ends a request with an HTTP status: the layer raises them itself (no route for a path, a body
// that cannot be decoded) and handlers may throw them. `reason` is the client-facing text; the error kind is
// the one whose row in the rendering table has this status (invalid input for other statuses below 500,
// internal from 500).
class AbortError : public Error {
public:
    using HeaderList = std::vector<std::pair<std::string, std::string>>;

    AbortError(int status, std::string reason, HeaderList headers = {}, std::optional<std::string> code = std::nullopt);

    int status() const noexcept { return status_; }
    const std::string& reason() const noexcept { return reason_; }
    const HeaderList& headers() const noexcept { return headers_; }

private:
    int status_;
    std::string reason_;
    HeaderList headers_;
};

// How the error middleware answers an error of each kind that is not an abort error: one row per kind.
struct ErrorRendering {
    ErrorKind kind;
    int status;
    const char* type;          // "invalid_request_error" below 500, else "server_error"
    const char* fixedMessage;  // null: the error's description is the message; else this text replaces it
    const char* fixedCode;     // null: the error's own code (absent when it has none); else this code
};
const ErrorRendering& errorRendering(ErrorKind kind) noexcept;

// The kind whose rendering has this status; other statuses give invalid input below 500, else internal.
ErrorKind errorKindForStatus(int status) noexcept;

// The standard reason phrase of a status code ("Not Found"), or "Unknown" for codes without one.
const char* reasonPhrase(int status) noexcept;

}  // namespace brevon::http

#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "support/http/abort_error.h"

// The error body every HTTP failure is answered with, and the error that carries it. Any layer that serves
// HTTP callers (the state store, the gateway, the admin API) throws OpenAIAbort; the gateway's error middleware
// turns it into the response.
namespace brevon::http {

// The inner error object of every error response: {"message", "type", "code"?}. `code` is left out of the
// JSON when absent, never written as null.
struct OpenAIErrorBody {
    std::string message;
    std::string type;  // "invalid_request_error", "server_error" or "rate_limit_error"
    std::optional<std::string> code;

    nlohmann::ordered_json toJson() const;
    // Throws brevon::Error (invalid input) naming the field when `message` or `type` is missing or not a string.
    static OpenAIErrorBody fromJson(const nlohmann::ordered_json& json);

    bool operator==(const OpenAIErrorBody&) const = default;
};

// The error envelope {"error": {...}}.
struct OpenAIError {
    OpenAIErrorBody error;

    nlohmann::ordered_json toJson() const;
    static OpenAIError fromJson(const nlohmann::ordered_json& json);

    bool operator==(const OpenAIError&) const = default;
};

// The error that handlers, middlewares and the state store throw to answer with an error body. It is an abort
// error of the HTTP layer whose status is `status` and whose reason is the body's message; the error
// middleware sends `body` exactly as built and a "Retry-After" header when `retryAfterSeconds` is set.
class OpenAIAbort : public AbortError {
public:
    OpenAIAbort(int status, std::string message, std::string type, std::optional<std::string> code = std::nullopt,
                std::optional<std::int64_t> retryAfterSeconds = std::nullopt);
    OpenAIAbort(int status, OpenAIError body, std::optional<std::int64_t> retryAfterSeconds = std::nullopt);

    const OpenAIError& body() const noexcept { return body_; }
    const std::optional<std::int64_t>& retryAfterSeconds() const noexcept { return retryAfterSeconds_; }

private:
    OpenAIError body_;
    std::optional<std::int64_t> retryAfterSeconds_;
};

// Implemented by error types other than OpenAIAbort that know their OpenAI error code. The error middleware
// reads the code only from errors that are also AbortError.
class OpenAIErrorCoded {
public:
    virtual ~OpenAIErrorCoded() = default;
    virtual std::string openAIErrorCode() const = 0;
};

}  // namespace brevon::http

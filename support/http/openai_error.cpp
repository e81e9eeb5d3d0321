/*
 * Converts error bodies and their envelope to and from JSON, and builds the exception that carries
 * such a body. The envelope is an object whose "error" member holds the body, so each envelope
 * method delegates to the matching body method. Input of the wrong shape throws an invalidInput
 * error that names the problem.
 */
#include "support/http/openai_error.h"

#include <stdexcept>
#include <utility>

#include "support/error.h"

namespace brevon::http {

nlohmann::ordered_json OpenAIErrorBody::toJson() const {
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    json["message"] = message;
    json["type"] = type;
    // An absent code leaves the key out instead of writing null; fromJson reads both forms as no
    // code.
    if (code) {
        json["code"] = *code;
    }
    return json;
}

namespace {

// A null counts as missing, while a value of another type, such as 5, gets its own message.
std::string requiredString(const nlohmann::ordered_json& json, const char* key) {
    auto it = json.find(key);
    if (it == json.end() || it->is_null()) {
        throw Error(ErrorKind::invalidInput, std::string("error body: missing required field '") + key + "'");
    }
    if (!it->is_string()) {
        throw Error(ErrorKind::invalidInput, std::string("error body: field '") + key + "' must be a string");
    }
    return it->get<std::string>();
}

}  // namespace

OpenAIErrorBody OpenAIErrorBody::fromJson(const nlohmann::ordered_json& json) {
    if (!json.is_object()) {
        throw Error(ErrorKind::invalidInput, "error body: expected an object");
    }
    OpenAIErrorBody body;
    body.message = requiredString(json, "message");
    body.type = requiredString(json, "type");
    auto code = json.find("code");
    if (code != json.end() && !code->is_null()) {
        if (!code->is_string()) {
            throw Error(ErrorKind::invalidInput, "error body: field 'code' must be a string");
        }
        body.code = code->get<std::string>();
    }
    return body;
}

nlohmann::ordered_json OpenAIError::toJson() const {
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    json["error"] = error.toJson();
    return json;
}

OpenAIError OpenAIError::fromJson(const nlohmann::ordered_json& json) {
    // The object test comes first, since at() throws the library's own exception on other JSON
    // types.
    if (!json.is_object() || !json.contains("error") || json.at("error").is_null()) {
        throw Error(ErrorKind::invalidInput, "error envelope: missing required field 'error'");
    }
    return OpenAIError{OpenAIErrorBody::fromJson(json.at("error"))};
}

OpenAIAbort::OpenAIAbort(int status, std::string message, std::string type, std::optional<std::string> code,
                         std::optional<std::int64_t> retryAfterSeconds)
    : OpenAIAbort(status, OpenAIError{OpenAIErrorBody{std::move(message), std::move(type), std::move(code)}},
                  retryAfterSeconds) {}

// The base class is initialised before body_, so it reads the message and code while `body` is
// still intact. It gets no headers; the retry delay is kept only in its own field.
OpenAIAbort::OpenAIAbort(int status, OpenAIError body, std::optional<std::int64_t> retryAfterSeconds)
    : AbortError(status, body.error.message, {}, body.error.code),
      body_(std::move(body)),
      retryAfterSeconds_(retryAfterSeconds) {}

}  // namespace brevon::http

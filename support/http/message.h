#pragma once

#include <any>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/http/abort_error.h"

namespace brevon::http {

using Json = nlohmann::ordered_json;

enum class Method { Get, Head, Post, Put, Patch, Delete, Options, Other };

Method methodFromText(std::string_view text) noexcept;
const char* methodText(Method method) noexcept;

// Header fields in arrival order; names compare case-insensitively.
class Headers {
public:
    using Field = std::pair<std::string, std::string>;

    // The first field of that name.
    std::optional<std::string_view> get(std::string_view name) const;
    bool contains(std::string_view name) const { return get(name).has_value(); }
    // Replaces every field of that name with one field, or adds it.
    void set(std::string_view name, std::string value);
    void add(std::string name, std::string value);
    void remove(std::string_view name);

    std::vector<Field>::const_iterator begin() const { return fields_.begin(); }
    std::vector<Field>::const_iterator end() const { return fields_.end(); }
    std::size_t size() const { return fields_.size(); }
    bool empty() const { return fields_.empty(); }

private:
    std::vector<Field> fields_;
};

bool equalsIgnoringCase(std::string_view a, std::string_view b) noexcept;

// Set once the client can no longer receive the response (a failed or timed-out write, a server stop past
// its grace period). Work for the request should stop when it sees it set.
class CancellationFlag {
public:
    void cancel() noexcept { cancelled_.store(true, std::memory_order_release); }
    bool cancelled() const noexcept { return cancelled_.load(std::memory_order_acquire); }

private:
    std::atomic<bool> cancelled_{false};
};

// Values that middlewares leave for later middlewares and handlers of the same request, by key.
class RequestStorage {
public:
    template <class T>
    void set(const std::string& key, T value) {
        values_[key] = std::move(value);
    }
    // Null when the key is absent or holds another type.
    template <class T>
    const T* get(const std::string& key) const {
        auto it = values_.find(key);
        return it == values_.end() ? nullptr : std::any_cast<T>(&it->second);
    }
    void remove(const std::string& key) { values_.erase(key); }

private:
    std::map<std::string, std::any, std::less<>> values_;
};

struct Request {
    Method method = Method::Get;
    std::string methodName;  // as sent ("GET")
    std::string target;      // the request target as sent ("/v1/models?x=1")
    std::string path;        // the target's path, percent-decoded ("/v1/models")
    std::string query;       // the raw query after '?', empty without one
    Headers headers;
    std::string body;
    // Text form of the connection's peer address ("127.0.0.1", "::1", "::ffff:10.0.0.2"); empty when unknown.
    std::string peerAddress;
    std::chrono::system_clock::time_point startTime = std::chrono::system_clock::now();
    std::map<std::string, std::string, std::less<>> parameters;  // route parameters (":id" → "id")
    RequestStorage storage;
    std::shared_ptr<CancellationFlag> cancellation = std::make_shared<CancellationFlag>();

    // A route parameter; empty when the route has no parameter of that name.
    std::string parameter(std::string_view name) const;
    // A percent-decoded query value ("+" counts as a space); absent when the query has no such key.
    std::optional<std::string> queryValue(std::string_view name) const;
    // The body as JSON. Throws AbortError 415 when the content type is neither absent nor JSON, 400 with the
    // parser's description when the body is not valid JSON.
    Json json() const;
};

// Pushes the pieces of a streamed body. Runs on a thread of its own (never an I/O thread): each write waits
// until the connection has taken the earlier pieces, so a slow client slows the producer.
class StreamWriter {
public:
    virtual ~StreamWriter() = default;
    // Throws StreamClosed when the client is gone or the write timed out.
    virtual void write(std::string data) = 0;
    // True once the request's cancellation flag is set.
    virtual bool cancelled() const = 0;
};

class StreamClosed : public Error {
public:
    StreamClosed() : Error(ErrorKind::io, "the client connection is closed") {}
};

// Writes the body of a streaming response. Returning ends the body normally; throwing ends it abruptly (the
// connection is closed without the end-of-body marker, so the client sees the stream cut).
using StreamProducer = std::function<void(StreamWriter&)>;

struct Response {
    int status = 200;
    Headers headers;
    std::string body;
    StreamProducer stream;  // when set the body is sent chunked from the producer and `body` is unused

    // Compact JSON with "application/json; charset=utf-8"; "/" is written as "\/".
    static Response json(const Json& value, int status = 200);
    static Response bytes(std::string body, std::string contentType, int status = 200);
    static Response noContent();
    static Response streaming(std::string contentType, StreamProducer producer, int status = 200);
};

// Decodes the request's JSON body with `decode` (a function of const Json&). Whatever `decode` throws becomes
// AbortError 400 with the error's text (an AbortError passes unchanged), as does a body that is not JSON.
template <class Decode>
auto decodeJson(const Request& request, Decode&& decode) -> decltype(decode(std::declval<const Json&>()));

// Compact JSON with "/" escaped as "\/", the text of every JSON response.
std::string encodeJson(const Json& value);

namespace detail {
[[noreturn]] void throwDecodeFailure(const std::exception& error);
}  // namespace detail

template <class Decode>
auto decodeJson(const Request& request, Decode&& decode) -> decltype(decode(std::declval<const Json&>())) {
    Json value = request.json();
    try {
        return decode(static_cast<const Json&>(value));
    } catch (const AbortError&) {
        throw;  // already carries its status
    } catch (const std::exception& error) {
        detail::throwDecodeFailure(error);
    }
}

}  // namespace brevon::http

/*
 * Implements the request and response values that the HTTP layer passes around: method names,
 * header lookup, query and JSON access, and factories for the kinds of response. Headers are a
 * flat list searched from the front, so a lookup costs one pass and repeated fields can coexist.
 * Problems with a JSON body leave as AbortError with status 415 or 400. JSON responses go through
 * encodeJson and then Response::bytes, so they share one text form and content type.
 */
#include "support/http/message.h"

#include <algorithm>
#include <cctype>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "support/http/abort_error.h"
#include "support/json/json.h"

namespace brevon::http {

namespace {

struct MethodName {
    Method method;
    const char* text;
};

constexpr MethodName kMethods[] = {
    {Method::Get, "GET"},     {Method::Head, "HEAD"},     {Method::Post, "POST"},       {Method::Put, "PUT"},
    {Method::Patch, "PATCH"}, {Method::Delete, "DELETE"}, {Method::Options, "OPTIONS"},
};

// Returns a narrower view of the same text, empty when it holds only blanks.
std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

}  // namespace

// The comparison is case-sensitive, so "get" gives Other.
Method methodFromText(std::string_view text) noexcept {
    for (const auto& entry : kMethods) {
        if (text == entry.text) return entry.method;
    }
    return Method::Other;
}

const char* methodText(Method method) noexcept {
    for (const auto& entry : kMethods) {
        if (entry.method == method) return entry.text;
    }
    return "OTHER";
}

// Sizes are compared first because std::equal reads as many characters from `b` as `a` has.
bool equalsIgnoringCase(std::string_view a, std::string_view b) noexcept {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               // std::tolower is undefined for negative values, which a plain char above 127 can
               // be; hence the casts.
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// The view points into the stored field and is valid only until the headers change.
std::optional<std::string_view> Headers::get(std::string_view name) const {
    for (const auto& field : fields_) {
        if (equalsIgnoringCase(field.first, name)) return std::string_view(field.second);
    }
    return std::nullopt;
}

// The new field goes to the end of the list, even when it replaces one further up.
void Headers::set(std::string_view name, std::string value) {
    remove(name);
    fields_.emplace_back(std::string(name), std::move(value));
}

void Headers::add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }

void Headers::remove(std::string_view name) {
    std::erase_if(fields_, [&](const Field& field) { return equalsIgnoringCase(field.first, name); });
}

std::string Request::parameter(std::string_view name) const {
    auto it = parameters.find(name);
    return it == parameters.end() ? std::string() : it->second;
}

// Parses the stored target afresh on each call; a target that does not parse counts as having no
// such key. For the key "x", "?x=1" gives "1", both "?x" and "?x=" give an empty string, and
// "?y=1" gives no value.
std::optional<std::string> Request::queryValue(std::string_view name) const {
    auto parsed = boost::urls::parse_origin_form(target);
    if (!parsed) return std::nullopt;
    auto params = parsed->params();
    auto it = params.find(boost::urls::string_view(name.data(), name.size()));
    if (it == params.end()) return std::nullopt;
    auto param = *it;
    return param.has_value ? std::string(param.value) : std::string();
}

Json Request::json() const {
    if (auto contentType = headers.get("Content-Type")) {
        // Parameters are cut off: "application/json; charset=utf-8" leaves "application/json".
        // Without a semicolon find() gives npos and the whole value stays.
        std::string_view media = trim(contentType->substr(0, contentType->find(';')));
        bool isJson = equalsIgnoringCase(media, "application/json") ||
                      (media.size() > 5 && equalsIgnoringCase(media.substr(media.size() - 5), "+json"));
        if (!isJson) {
            throw AbortError(415, "Unsupported content type '" + std::string(media) + "'; expected application/json");
        }
    }
    try {
        return json::parse(body, "request body");
    } catch (const json::DecodeError& error) {
        throw AbortError(400, error.what());
    }
}

namespace detail {
// Must not return: decodeJson has no value to give after calling it.
void throwDecodeFailure(const std::exception& error) { throw AbortError(400, error.what()); }
}  // namespace detail

std::string encodeJson(const Json& value) { return json::writeCompactEscapingSlashes(value); }

Response Response::json(const Json& value, int status) {
    return bytes(encodeJson(value), "application/json; charset=utf-8", status);
}

Response Response::bytes(std::string body, std::string contentType, int status) {
    Response response;
    response.status = status;
    response.headers.set("Content-Type", std::move(contentType));
    response.body = std::move(body);
    return response;
}

Response Response::noContent() {
    Response response;
    response.status = 204;
    return response;
}

// Only stores the producer; nothing is written until the response is sent.
Response Response::streaming(std::string contentType, StreamProducer producer, int status) {
    Response response;
    response.status = status;
    response.headers.set("Content-Type", std::move(contentType));
    response.stream = std::move(producer);
    return response;
}

}  // namespace brevon::http

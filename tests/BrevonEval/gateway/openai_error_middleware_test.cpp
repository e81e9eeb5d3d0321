/*
 * Checks how errors thrown below openAIErrorMiddleware turn into JSON error responses. The
 * middleware is called directly with a handler that throws, and also runs inside an
 * http::Application, where routing and decoding raise the errors. Status, type, message and code
 * depend on what was thrown: an OpenAIAbort brings its own body, an http::AbortError is typed by
 * its status, an Error by its kind, and anything else ends in one fixed internal error. A response
 * that is returned instead of thrown is left alone.
 */
#include "BrevonEval/gateway/openai_error.h"

#include <gtest/gtest.h>

#include <functional>

namespace brevon::gateway {
namespace {

// An abort error of the HTTP layer that also knows its OpenAI code, as the updater's errors do.
class CodedAbort : public http::AbortError, public OpenAIErrorCoded {
public:
    // The X-Own header handed to the base class must not reach the client; the table test checks
    // that it is absent from the response.
    CodedAbort(int status, std::string reason, std::string code)
        : http::AbortError(status, std::move(reason), {{"X-Own", "dropped"}}), code_(std::move(code)) {}
    std::string openAIErrorCode() const override { return code_; }

private:
    std::string code_;
};

// Knows a code but is no abort error.
class CodedOnly : public std::runtime_error, public OpenAIErrorCoded {
public:
    // Neither this text nor the code below may be rendered. Offering a code does not help an
    // exception that is not an error of a known kind; it gets the generic message and
    // "internal_error".
    CodedOnly() : std::runtime_error("private detail") {}
    std::string openAIErrorCode() const override { return "should_not_appear"; }
};

TEST(OpenAIErrorMiddlewareTest, RendersEachKindOfErrorAsTheErrorBody) {
    struct Case {
        const char* name;
        // The handlers that only throw spell out their return type, because a lambda without a
        // return statement would deduce void and not convert to this function type.
        std::function<http::Response()> handler;
        int status;
        const char* body;
        const char* retryAfter;  // null: no header
    } cases[] = {
        {"abort with code and retry-after",
         []() -> http::Response {
             throw OpenAIAbort(503, "Server is busy. Try again shortly.", "server_error", "server_overloaded", 1);
         },
         503,
         R"({"error":{"message":"Server is busy. Try again shortly.","type":"server_error","code":"server_overloaded"}})",
         "1"},
        {"abort without code",
         []() -> http::Response {
             throw OpenAIAbort(400, "messages[] must contain at least one user message", "invalid_request_error");
         },
         400,
         R"({"error":{"message":"messages[] must contain at least one user message","type":"invalid_request_error"}})",
         nullptr},
        {"retry-after zero is still sent",
         []() -> http::Response { throw OpenAIAbort(429, "slow down", "rate_limit_error", "rate_limited", 0); }, 429,
         R"({"error":{"message":"slow down","type":"rate_limit_error","code":"rate_limited"}})", "0"},
        {"abort body is never rewritten",
         []() -> http::Response { throw OpenAIAbort(400, "odd", "server_error", "x"); }, 400,
         R"({"error":{"message":"odd","type":"server_error","code":"x"}})", nullptr},
        {"framework abort below 500",
         []() -> http::Response {
             throw http::AbortError(499, "client went away", {{"X-Own", "dropped"}});
         },
         499, R"({"error":{"message":"client went away","type":"invalid_request_error"}})", nullptr},
        {"framework abort at 500", []() -> http::Response { throw http::AbortError(500, "broken"); }, 500,
         R"({"error":{"message":"broken","type":"server_error"}})", nullptr},
        {"coded framework abort",
         []() -> http::Response { throw CodedAbort(409, "An update is already downloading.", "update_in_progress"); },
         409,
         R"({"error":{"message":"An update is already downloading.","type":"invalid_request_error","code":"update_in_progress"}})",
         nullptr},
        {"coded error that is no abort", []() -> http::Response { throw CodedOnly(); }, 500,
         R"({"error":{"message":"Internal server error.","type":"server_error","code":"internal_error"}})", nullptr},
        {"any other error", []() -> http::Response { throw std::runtime_error("disk full at /secret"); }, 500,
         R"({"error":{"message":"Internal server error.","type":"server_error","code":"internal_error"}})", nullptr},
        {"not even an exception", []() -> http::Response { throw 42; }, 500,
         R"({"error":{"message":"Internal server error.","type":"server_error","code":"internal_error"}})", nullptr},
        {"returned error response passes unchanged", [] { return http::Response::bytes("gone", "text/plain", 404); },
         404, "gone", nullptr},
    };
    for (const auto& c : cases) {
        http::Request request;
        // The middleware is an ordinary function taking the request and the next step, so it can
        // be run without an application. The next step here ignores the request and runs the row's
        // handler.
        http::Response response = openAIErrorMiddleware(request, [&](http::Request&) { return c.handler(); });
        EXPECT_EQ(response.status, c.status) << c.name;
        // Compared as text, so the order of the keys and the omission of a missing code are fixed
        // too.
        EXPECT_EQ(response.body, c.body) << c.name;
        // A null in the row becomes nullopt, which lets one comparison cover both the missing
        // header and its value. A delay of 0 must appear as "0" and not be taken for an unset one.
        EXPECT_EQ(response.headers.get("Retry-After"),
                  c.retryAfter ? std::optional<std::string_view>(c.retryAfter) : std::nullopt)
            << c.name;
        EXPECT_FALSE(response.headers.contains("X-Own")) << c.name;
    }
}

TEST(OpenAIErrorMiddlewareTest, RendersRouterAndDecodingAbortsInsideTheChain) {
    http::Application app;
    // The middleware has to enclose routing as well as the handlers: the unknown path reaches no
    // handler, yet its 404 is expected in the error form.
    app.use(openAIErrorMiddleware);
    app.routes().post("/v1/chat/completions", [](http::Request& request) {
        // The decoder throws a plain std::invalid_argument. The expected 400 with its text shows
        // that decodeJson turns it into a client error; thrown straight into the middleware, an
        // ordinary exception would end as a generic 500.
        auto model = http::decodeJson(request, [](const http::Json& json) {
            // The presence test must come first, because indexing a const JSON object with a
            // missing key is undefined.
            if (!json.contains("model") || json["model"].is_null()) {
                throw std::invalid_argument("missing required field 'model'");
            }
            return json["model"].get<std::string>();
        });
        return http::Response::json({{"model", model}});
    });
    struct Case {
        const char* name;
        http::Method method;
        const char* path;
        const char* body;
        int status;
        // The row with invalid JSON is null as well, although it fails: its wording is left open,
        // and only a non-empty message is required.
        const char* message;  // null: success
    } cases[] = {
        {"unknown path", http::Method::Get, "/nope", "", 404, "Not Found"},
        {"invalid json", http::Method::Post, "/v1/chat/completions", "{", 400, nullptr},
        {"missing field", http::Method::Post, "/v1/chat/completions", "{}", 400, "missing required field 'model'"},
        {"decodes", http::Method::Post, "/v1/chat/completions", R"({"model":"brevon"})", 200, nullptr},
    };
    for (const auto& c : cases) {
        http::Request request;
        request.method = c.method;
        request.path = c.path;
        request.body = c.body;
        http::Response response = app.respond(request);
        EXPECT_EQ(response.status, c.status) << c.name;
        // The success body is JSON too, so parsing can precede the status check.
        auto json = http::Json::parse(response.body);
        if (c.status >= 400) {
            EXPECT_EQ(json["error"]["type"], "invalid_request_error") << c.name;
            // Neither the router nor the decoder supplies a code, and none is made up for them.
            EXPECT_FALSE(json["error"].contains("code")) << c.name;
            if (c.message) {
                EXPECT_EQ(json["error"]["message"], c.message) << c.name;
            }
            EXPECT_FALSE(json["error"]["message"].get<std::string>().empty()) << c.name;
        }
    }
}

// One row per error kind: a client failure shows its description and its own code, a failure of the server
// shows neither (the description may name server paths).
TEST(OpenAIErrorMiddlewareTest, RendersEachErrorKindByItsRow) {
    // The kind is the input of a row, the other members the expected rendering. A null member
    // means that the error's own value shows through.
    struct Case {
        ErrorKind kind;
        int status;
        const char* type;
        const char* message;  // null: the description
        const char* code;     // null: the error's own code
    } cases[] = {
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
    for (const auto& c : cases) {
        // Each kind runs twice, without and with a code of its own, because the rows differ in
        // whether that code is shown.
        for (const std::optional<std::string>& ownCode :
             {std::optional<std::string>(), std::optional<std::string>("own_code")}) {
            const std::string name = std::string(errorKindName(c.kind)) + (ownCode ? " with a code" : "");
            http::Request request;
            http::Response response = openAIErrorMiddleware(request, [&](http::Request&) -> http::Response {
                // The description names a path, which makes a leak visible: a notFound error
                // repeats it to the client, an io error must not.
                throw Error(c.kind, "cannot read '/srv/state.json'", ownCode);
            });
            EXPECT_EQ(response.status, c.status) << name;
            auto error = http::Json::parse(response.body)["error"];
            EXPECT_EQ(error["type"], c.type) << name;
            EXPECT_EQ(error["message"], c.message ? c.message : "cannot read '/srv/state.json'") << name;
            // The row's code wins over the error's. With "own_code", a conflict shows "own_code"
            // but corruptData shows "internal_error"; without one, a conflict has no code key at
            // all.
            std::optional<std::string> code = c.code ? std::optional<std::string>(c.code) : ownCode;
            EXPECT_EQ(error.contains("code"), code.has_value()) << name;
            if (code) {
                EXPECT_EQ(error["code"], *code) << name;
            }
            // Counting the keys rules out extra members, which the single comparisons would miss:
            // type and message make 2, a code makes 3.
            EXPECT_EQ(error.size(), code ? 3u : 2u) << name;
        }
        // A framework abort with the row's status is an error of the row's kind; 500 is an internal failure.
        EXPECT_EQ(http::AbortError(c.status, "x").errorKind(), c.status == 500 ? ErrorKind::internal : c.kind)
            << errorKindName(c.kind);
    }
    // Statuses outside the table fall back by range: 418 counts as bad input, and 502 as internal,
    // although 503 has a kind of its own.
    EXPECT_EQ(http::AbortError(418, "x").errorKind(), ErrorKind::invalidInput);
    EXPECT_EQ(http::AbortError(502, "x").errorKind(), ErrorKind::internal);
}

}  // namespace
}  // namespace brevon::gateway

/*
 * Tests request dispatch without a socket: requests are built in memory and handed to a Router or
 * to a whole Application. Handlers and middlewares leave marks in response bodies or in a shared
 * trace string, which reveals what ran and in which order. The later tests cover the request and
 * response helpers that handlers rely on, namely JSON decoding, query values and JSON output.
 */
#include "support/http/router.h"

#include <gtest/gtest.h>

#include "support/http/abort_error.h"

namespace brevon::http {
namespace {

// Sets the path directly, so no target parsing or percent-decoding takes place before routing.
Request requestFor(Method method, std::string path) {
    Request request;
    request.method = method;
    request.path = std::move(path);
    return request;
}

// Makes a handler whose body shows which route matched and what it captured, such as "show
// id=k-1". The name is copied into the lambda because the handler outlives this call.
Handler named(std::string name) {
    return [name](Request& request) {
        std::string text = name;
        for (const auto& [key, value] : request.parameters) text += " " + key + "=" + value;
        return Response::bytes(text, "text/plain");
    };
}

TEST(RouterTest, MatchesMethodsPathsAndParameters) {
    Router router;
    router.get("/healthz", named("health"));
    router.post("/admin/keys", named("create"));
    // This path also fits the :id pattern registered next, and the literal route must win: the
    // body has to be "export", not "show id=export".
    router.get("/admin/keys/export", named("export"));
    router.get("/admin/keys/:id", named("show"));
    router.post("/admin/keys/:id/revoke", named("revoke"));

    struct Case {
        Method method;
        const char* path;
        const char* body;  // null: expect an abort with `status`
        int status;
    } cases[] = {
        {Method::Get, "/healthz", "health", 200},
        {Method::Get, "/healthz/", "health", 200},
        {Method::Get, "//healthz", "health", 200},
        {Method::Get, "/admin/keys/export", "export", 200},
        {Method::Get, "/admin/keys/k-1", "show id=k-1", 200},
        {Method::Post, "/admin/keys/k-2/revoke", "revoke id=k-2", 200},
        {Method::Post, "/admin/keys", "create", 200},
        {Method::Get, "/nope", nullptr, 404},
        {Method::Get, "/", nullptr, 404},
        {Method::Get, "/admin/keys/k-1/revoke/extra", nullptr, 404},
        {Method::Get, "/admin/keys/k-1/revoke", nullptr, 405},
        {Method::Delete, "/healthz", nullptr, 405},
    };
    for (const auto& c : cases) {
        Request request = requestFor(c.method, c.path);
        if (c.body) {
            EXPECT_EQ(router.dispatch(request).body, c.body) << c.path;
        } else {
            try {
                router.dispatch(request);
                ADD_FAILURE() << c.path << " answered";
            } catch (const AbortError& abort) {
                EXPECT_EQ(abort.status(), c.status) << c.path;
            }
        }
    }
}

TEST(RouterTest, GroupsRunTheirMiddlewaresOutermostFirstAndOnlyForTheirRoutes) {
    std::string trace;
    // Each middleware writes "name>" before calling on and "<name" after, so nesting shows up in
    // the trace like brackets. The trace is shared by reference and must be cleared between
    // requests.
    auto mark = [&trace](std::string name) -> Middleware {
        return [&trace, name](Request& request, const Next& next) {
            trace += name + ">";
            Response response = next(request);
            trace += "<" + name;
            return response;
        };
    };
    Application app;
    app.use(mark("global1"));
    app.use(mark("global2"));
    app.routes().get("/open", [&trace](Request&) {
        trace += "open";
        return Response::noContent();
    });
    // The empty prefix adds middlewares without changing paths. The nested group inherits auth and
    // rate and puts its own scope inside them.
    auto api = app.routes().group("", {mark("auth"), mark("rate")});
    auto inference = api.group("/v1", {mark("scope")});
    inference.post("/chat", [&trace](Request&) {
        trace += "chat";
        return Response::noContent();
    });

    Request open = requestFor(Method::Get, "/open");
    app.respond(open);
    // The route sits outside the groups, so neither auth nor rate appears.
    EXPECT_EQ(trace, "global1>global2>open<global2<global1");

    trace.clear();
    Request chat = requestFor(Method::Post, "/v1/chat");
    app.respond(chat);
    EXPECT_EQ(trace, "global1>global2>auth>rate>scope>chat<scope<rate<auth<global2<global1");

    // An unknown path fails inside the global middlewares, so an error middleware there can render it.
    trace.clear();
    Request missing = requestFor(Method::Get, "/missing");
    EXPECT_THROW(app.respond(missing), AbortError);
    // The exception leaves through both middlewares before their second mark is written, hence no
    // closing half.
    EXPECT_EQ(trace, "global1>global2>");
}

TEST(RouterTest, MiddlewareCanAnswerWithoutCallingNextAndShareStorage) {
    Application app;
    app.use([](Request& request, const Next& next) {
        // The lookup is in lower case while the request adds "Authorization", so header names must
        // compare without regard to case.
        if (request.headers.get("authorization") != "Bearer ok") return Response::json({{"denied", true}}, 401);
        // The type is spelled out because a value is found again only under the type it was stored
        // with; a bare literal would not be a std::string.
        request.storage.set<std::string>("key", "k1");
        return next(request);
    });
    app.routes().get("/me", [](Request& request) {
        // get returns a pointer, null when the entry is absent, so the handler can tell a missing
        // key from an empty one.
        const std::string* key = request.storage.get<std::string>("key");
        return Response::bytes(key ? *key : "none", "text/plain");
    });
    Request denied = requestFor(Method::Get, "/me");
    EXPECT_EQ(app.respond(denied).status, 401);
    Request allowed = requestFor(Method::Get, "/me");
    allowed.headers.add("Authorization", "Bearer ok");
    EXPECT_EQ(app.respond(allowed).body, "k1");
    EXPECT_EQ(allowed.storage.get<int>("key"), nullptr);  // wrong type reads as absent
}

TEST(RequestTest, JsonBodyDecodingRefusesWrongContentTypeAndBadJson) {
    struct Case {
        const char* name;
        const char* contentType;  // null: no header
        const char* body;
        int status;  // 0: decodes
    } cases[] = {
        {"json", "application/json", R"({"a":1})", 0},
        {"json with charset", "Application/JSON; charset=utf-8", R"({"a":1})", 0},
        {"no content type", nullptr, R"({"a":1})", 0},
        {"form", "application/x-www-form-urlencoded", "a=1", 415},
        {"broken json", "application/json", R"({"a":)", 400},
        {"empty body", "application/json", "", 400},
        {"missing field", "application/json", R"({"b":1})", 400},
        {"wrong type", "application/json", R"({"a":"x"})", 400},
        {"decoder's own abort keeps its status", "application/json", R"({"a":2})", 422},
    };
    for (const auto& c : cases) {
        Request request;
        if (c.contentType) request.headers.add("Content-Type", c.contentType);
        request.body = c.body;
        try {
            // The decoder can fail in three ways: invalid_argument and a failed conversion both
            // become 400, while an AbortError passes through with its own 422.
            int a = decodeJson(request, [](const Json& json) {
                if (!json.contains("a")) throw std::invalid_argument("missing required field 'a'");
                if (json["a"] == 2) throw AbortError(422, "two is not allowed");
                return json.at("a").get<int>();
            });
            // Reaching this point means decoding succeeded, so a row that expects a refusal fails
            // here.
            EXPECT_EQ(c.status, 0) << c.name;
            EXPECT_EQ(a, 1) << c.name;
        } catch (const AbortError& abort) {
            EXPECT_EQ(abort.status(), c.status) << c.name << ": " << abort.reason();
            EXPECT_FALSE(abort.reason().empty());
        }
    }
}

TEST(RequestTest, QueryValuesArePercentDecoded) {
    Request request;
    // In q, both %20 and the plus sign become spaces, giving "a b c". A key without "=" reads as
    // an empty string, which stays distinct from an absent key.
    request.target = "/admin/audit/export?format=csv&q=a%20b+c&flag";
    EXPECT_EQ(request.queryValue("format"), "csv");
    EXPECT_EQ(request.queryValue("q"), "a b c");
    EXPECT_EQ(request.queryValue("flag"), "");
    EXPECT_EQ(request.queryValue("missing"), std::nullopt);
}

TEST(ResponseTest, JsonEscapesSlashesAndSetsContentType) {
    Response response = Response::json({{"url", "http://x/y"}, {"s", "a\\/b"}});
    // The value a\/b holds one backslash and one slash. Each is escaped by itself, giving a\\\/b,
    // and parsing must bring back the original.
    EXPECT_EQ(response.body, R"({"url":"http:\/\/x\/y","s":"a\\\/b"})");
    EXPECT_EQ(Json::parse(response.body)["s"], "a\\/b");
    EXPECT_EQ(response.headers.get("content-type"), "application/json; charset=utf-8");
}

}  // namespace
}  // namespace brevon::http

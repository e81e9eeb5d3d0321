/*
 * Runs the gateway's middlewares against requests built in memory and checks the exact status and
 * error body of a refusal, or status 200 on admission. Except for the header parsing cases, which
 * call bearerSecret directly, a request goes from makeRequest through Application::respond, with
 * openAIErrorMiddleware registered ahead of the guards under test. Guards pass the authenticated
 * key on in the request's storage, where echoKey reads it back. The tables name their rows, and a
 * row without an expected error must be admitted. State lasts across requests in two places: the
 * key store of the API key fixture, and the buckets and clock of the rate limit test.
 */
#include "BrevonEval/gateway/auth_middleware.h"

#include <gtest/gtest.h>

#include "BrevonEval/gateway/ip_allowlist.h"
#include "BrevonEval/gateway/openai_error.h"
#include "BrevonEval/gateway/rate_limit_middleware.h"
#include "BrevonEval/state/state_store.h"
#include "tests/testing/test_support.h"

namespace brevon::gateway {
namespace {

using http::Json;
using state::APIKeyScope;

struct Expected {
    int status;
    std::string message;
    std::string type;
    std::string code;
};

// The label is printed with a failed expectation, since the rows of a table share these lines and
// could not be told apart otherwise.
void expectError(const http::Response& response, const Expected& expected, const std::string& label) {
    EXPECT_EQ(response.status, expected.status) << label;
    Json body = Json::parse(response.body);
    EXPECT_EQ(body["error"]["message"], expected.message) << label;
    EXPECT_EQ(body["error"]["type"], expected.type) << label;
    EXPECT_EQ(body["error"]["code"], expected.code) << label;
}

// The default peer is not a loopback address, so the rate limiter counts such requests, and the
// last-use test expects this same address back from the store.
http::Request makeRequest(http::Method method, std::string path,
                          std::vector<std::pair<std::string, std::string>> headers, std::string peer = "10.0.0.7") {
    http::Request request;
    request.method = method;
    request.methodName = http::methodText(method);
    // The path is copied here and moved on the next line; in the other order the copy would read a
    // moved-from string. Path and target are equal because these requests carry no query.
    request.path = path;
    request.target = std::move(path);
    // Headers go in one by one in the given order, so a repeated name stays a repeated header,
    // which the duplicate Authorization case relies on.
    for (auto& [name, value] : headers) request.headers.add(name, value);
    request.peerAddress = std::move(peer);
    return request;
}

// The key seen by the handler behind the guards, as {"id": ...} or {} when none was stored.
http::Response echoKey(http::Request& request) {
    Json body = Json::object();
    // A null pointer means no guard stored a key. The handler still answers 200 with {}, so a test
    // that cares about the key must look at the body and not at the status.
    if (const state::AuthenticatedAPIKey* key = authenticatedAPIKey(request)) body["id"] = key->id;
    return http::Response::json(body);
}

TEST(BearerSecretTest, ReadsTheSchemeInAnyCaseAndTrimsTheSecret) {
    struct Case {
        std::optional<std::string_view> header;
        std::optional<std::string> secret;
    };
    // The scheme counts as present only when a space follows it directly: "Bearer " gives an empty
    // secret, while "Bearer" and "Bearer\tabc" give none. After that space, tabs and line ends are
    // trimmed too, so "Bearer \tabc\r\n" gives "abc". The difference between empty and absent
    // matters to the guards, which answer the first as an invalid key and the second as a missing
    // header.
    const Case cases[] = {
        {"Bearer abc", "abc"},
        {"BEARER abc", "abc"},
        {"bearer    abc  ", "abc"},
        {"Bearer \tabc\r\n", "abc"},
        {"Bearer ", ""},
        {"Bearer    ", ""},
        {"Bearer", std::nullopt},
        {"Bearerabc", std::nullopt},
        {"Basic dXNlcjpwYXNz", std::nullopt},
        {"Bearer\tabc", std::nullopt},
        {" Bearer abc", std::nullopt},
        {std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(bearerSecret(c.header), c.secret) << c.header.value_or("(no header)");
    }
}

class AdminAuthMiddlewareTest : public ::testing::Test {
protected:
    // The application is built anew per call because the expected key is fixed when the middleware
    // is constructed, and the cases differ in that key.
    http::Response send(std::optional<std::string> expectedKey,
                        std::vector<std::pair<std::string, std::string>> headers) {
        http::Application app;
        app.use(openAIErrorMiddleware);
        // The group prefix and the route join to "/admin/keys", the path requested below. A 200
        // can therefore come only from a request that the guard let through to this handler.
        app.routes().group("/admin", {AdminAuthMiddleware(std::move(expectedKey))}).get("/keys", [](http::Request&) {
            return http::Response::json(Json{{"ok", true}});
        });
        http::Request request = makeRequest(http::Method::Get, "/admin/keys", std::move(headers));
        return app.respond(request);
    }
};

TEST_F(AdminAuthMiddlewareTest, RefusesWithTheExactErrors) {
    const Expected disabled{503, "Admin API is disabled because BREVON_ADMIN_KEY or --admin-key is not configured.",
                            "server_error", "admin_api_disabled"};
    const Expected missing{401, "Missing Authorization header. Expected `Authorization: Bearer <admin-key>`.",
                           "invalid_request_error", "missing_admin_key"};
    const Expected invalid{401, "Invalid admin key.", "invalid_request_error", "invalid_admin_key"};
    // Rows point at the Expected values above, which must stay alive until the loop has finished.
    struct Case {
        const char* name;
        std::optional<std::string> expectedKey;
        std::vector<std::pair<std::string, std::string>> headers;
        const Expected* error;  // null: admitted
    };
    // The configured key is looked at before the header: with an empty key and no header the
    // answer is 503, not 401. An empty configured key counts as none, so an empty secret cannot
    // match it. With a key set, a header that yields no secret is "missing", while "Bearer  "
    // yields an empty secret and is "invalid". "BEARER   s3cret  " trims to "s3cret" and passes.
    // With two Authorization headers the first decides, even if the second holds the right key.
    const Case cases[] = {
        {"no key configured", std::nullopt, {{"Authorization", "Bearer s3cret"}}, &disabled},
        {"empty key, no header", std::string(""), {}, &disabled},
        {"empty key, empty secret", std::string(""), {{"Authorization", "Bearer "}}, &disabled},
        {"no header", std::string("s3cret"), {}, &missing},
        {"basic scheme", std::string("s3cret"), {{"Authorization", "Basic s3cret"}}, &missing},
        {"scheme run together", std::string("s3cret"), {{"Authorization", "Bearers3cret"}}, &missing},
        {"last character differs", std::string("s3cret"), {{"Authorization", "Bearer s3cres"}}, &invalid},
        {"length differs", std::string("s3cret"), {{"Authorization", "Bearer s3cret2"}}, &invalid},
        {"empty secret", std::string("s3cret"), {{"Authorization", "Bearer  "}}, &invalid},
        {"right key", std::string("s3cret"), {{"Authorization", "Bearer s3cret"}}, nullptr},
        {"lower-case name, capital scheme", std::string("s3cret"), {{"authorization", "BEARER   s3cret  "}}, nullptr},
        {"only the first header counts",
         std::string("s3cret"),
         {{"Authorization", "Bearer wrong"}, {"Authorization", "Bearer s3cret"}},
         &invalid},
    };
    for (const Case& c : cases) {
        http::Response response = send(c.expectedKey, c.headers);
        if (c.error) {
            expectError(response, *c.error, c.name);
        } else {
            EXPECT_EQ(response.status, 200) << c.name;
        }
    }
}

TEST(RequireScopeMiddlewareTest, NeedsAnAuthenticatedKeyWithTheScope) {
    struct Case {
        const char* name;
        std::optional<std::set<APIKeyScope>> scopes;  // absent: no authenticated key
        APIKeyScope required;
        std::optional<Expected> error;
    };
    // The scopes are independent: neither readonly nor inference implies the other, so both
    // directions are tested. Having no key is a 401, while a known key that lacks the scope is a
    // 403 whose message names the required scope.
    const Case cases[] = {
        {"no key", std::nullopt, APIKeyScope::inference,
         Expected{401, "API key authentication is required for this route.", "invalid_request_error",
                  "missing_api_key"}},
        {"readonly on inference", std::set{APIKeyScope::readonly}, APIKeyScope::inference,
         Expected{403, "This API key does not have the required scope 'inference'.", "invalid_request_error",
                  "insufficient_scope"}},
        {"inference on readonly", std::set{APIKeyScope::inference}, APIKeyScope::readonly,
         Expected{403, "This API key does not have the required scope 'readonly'.", "invalid_request_error",
                  "insufficient_scope"}},
        {"inference", std::set{APIKeyScope::inference}, APIKeyScope::inference, std::nullopt},
        {"both", std::set{APIKeyScope::inference, APIKeyScope::readonly}, APIKeyScope::readonly, std::nullopt},
    };
    for (const Case& c : cases) {
        http::Application app;
        app.use(openAIErrorMiddleware);
        // The lambda below captures this copy by value and so does not refer to the table row.
        std::optional<std::set<APIKeyScope>> scopes = c.scopes;
        // Does the part of APIKeyAuthMiddleware that the scope guard depends on, which is to leave
        // a key in the request's storage. It calls next even when it stored nothing, so the
        // refusal for "no key" has to come from RequireScopeMiddleware.
        http::Middleware storeKey = [scopes](http::Request& request, const http::Next& next) {
            if (scopes)
                request.storage.set(AuthenticatedAPIKeyStorageKey,
                                    state::AuthenticatedAPIKey{"id1", "l", "p", *scopes});
            return next(request);
        };
        // storeKey must come first in the list, because the scope guard reads what it stored. The
        // empty prefix leaves the route's path unchanged.
        app.routes().group("", {storeKey, RequireScopeMiddleware(c.required)}).post("/v1/chat/completions", echoKey);
        http::Request request = makeRequest(http::Method::Post, "/v1/chat/completions", {});
        http::Response response = app.respond(request);
        if (c.error) {
            expectError(response, *c.error, c.name);
        } else {
            EXPECT_EQ(response.status, 200) << c.name;
        }
    }
}

// The inference routes as serve guards them: API key, rate limit (off here), and the scope on generating routes.
class APIKeyAuthMiddlewareTest : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture object for each test, so a test starts with its own
    // directory and a store without keys.
    void SetUp() override { store = std::make_shared<state::ServerStateStore>(dir.path()); }

    // The application and the buckets are new on each call, but the store is the fixture's. Keys
    // created or revoked between two calls therefore take effect on the next one.
    http::Response send(http::Method method, const std::string& path,
                        std::vector<std::pair<std::string, std::string>> headers) {
        http::Application app;
        app.use(openAIErrorMiddleware);
        auto buckets = std::make_shared<RateLimitBuckets>(RateLimitBuckets::Config{0, 0});
        http::RouteGroup api = app.routes().group("", {APIKeyAuthMiddleware(store), RateLimitMiddleware(buckets)});
        // The nested group adds the scope guard behind the two guards of its parent. The models
        // route hangs on the parent, so a readonly key may list models but not generate.
        http::RouteGroup inference = api.group("", {RequireScopeMiddleware(APIKeyScope::inference)});
        api.get("/v1/models", echoKey);
        inference.post("/v1/chat/completions", echoKey);
        http::Request request = makeRequest(method, path, std::move(headers));
        return app.respond(request);
    }

    // Declared before the store so that it is destroyed after it; the store's directory is still
    // there when the fixture lets go of the store.
    testing::TempDir dir;
    std::shared_ptr<state::ServerStateStore> store;
};

TEST_F(APIKeyAuthMiddlewareTest, RefusesWithTheExactErrors) {
    const Expected missing{401, "Missing Authorization header. Expected `Authorization: Bearer <key>`.",
                           "invalid_request_error", "missing_api_key"};
    // This has to run before the first createAPIKey call. Once the store holds a key, an unknown
    // bearer secret is answered with "Invalid API key." instead.
    expectError(send(http::Method::Get, "/v1/models", {{"Authorization", "Bearer brvn_x"}}),
                {401, "No API keys are configured. Create one from the admin UI or POST /admin/keys.",
                 "invalid_request_error", "api_keys_not_configured"},
                "no key configured");

    // No scopes are given here, and the last row of the table shows that such a key may use the
    // generating route.
    std::string inference = store->createAPIKey("app", std::nullopt).key;
    state::CreatedAPIKeyResponse readonly = store->createAPIKey("reader", std::vector{APIKeyScope::readonly});
    state::CreatedAPIKeyResponse revoked = store->createAPIKey("old", std::nullopt);
    // Revoking goes by the record's id, whereas requests present the key text, so both parts of
    // the creation response are needed.
    store->revokeAPIKey(revoked.record.id);

    const Expected invalid{401, "Invalid API key.", "invalid_request_error", "invalid_api_key"};
    const Expected noScope{403, "This API key does not have the required scope 'inference'.", "invalid_request_error",
                           "insufficient_scope"};
    struct Case {
        const char* name;
        http::Method method;
        const char* path;
        std::vector<std::pair<std::string, std::string>> headers;
        const Expected* error;
    };
    // A revoked key gets the same answer as an unknown one, so the caller cannot tell them apart.
    // A readonly key passes authentication and is stopped later by the scope guard, hence 403 and
    // not 401. The last row checks that the lower-case header name, the upper-case scheme and the
    // padding do not prevent a match.
    const Case cases[] = {
        {"no header", http::Method::Get, "/v1/models", {}, &missing},
        {"basic scheme", http::Method::Get, "/v1/models", {{"Authorization", "Basic " + inference}}, &missing},
        {"wrong key", http::Method::Get, "/v1/models", {{"Authorization", "Bearer brvn_wrong"}}, &invalid},
        {"empty secret", http::Method::Get, "/v1/models", {{"Authorization", "Bearer   "}}, &invalid},
        {"revoked key", http::Method::Get, "/v1/models", {{"Authorization", "Bearer " + revoked.key}}, &invalid},
        {"readonly key generating",
         http::Method::Post,
         "/v1/chat/completions",
         {{"Authorization", "Bearer " + readonly.key}},
         &noScope},
        {"readonly key listing",
         http::Method::Get,
         "/v1/models",
         {{"Authorization", "Bearer " + readonly.key}},
         nullptr},
        {"inference key generating",
         http::Method::Post,
         "/v1/chat/completions",
         {{"authorization", "BEARER   " + inference + "  "}},
         nullptr},
    };
    for (const Case& c : cases) {
        http::Response response = send(c.method, c.path, c.headers);
        if (c.error) {
            expectError(response, *c.error, c.name);
        } else {
            EXPECT_EQ(response.status, 200) << c.name;
        }
    }
}

TEST_F(APIKeyAuthMiddlewareTest, StoresTheKeyAndStampsItsLastUse) {
    state::CreatedAPIKeyResponse created = store->createAPIKey("app", std::nullopt);
    http::Response response = send(http::Method::Get, "/v1/models", {{"Authorization", "Bearer " + created.key}});
    // The rest of the test reads the handler's body, which has an id only if the request was
    // admitted, so a refusal ends the test here.
    ASSERT_EQ(response.status, 200);
    // The id travels from the authentication guard through the request's storage to echoKey, which
    // proves that the guard stored the key it matched.
    EXPECT_EQ(Json::parse(response.body)["id"], created.record.id);
    // The front entry is the key created above, as the store of this test holds no other.
    state::APIKeyPublic listed = store->listAPIKeys().front();
    EXPECT_EQ(listed.lastClientIP, "10.0.0.7");
    EXPECT_TRUE(listed.lastUsedAt);
}

TEST(RateLimitMiddlewareTest, RefusesWith429AndRetryAfter) {
    // With this configuration one request uses up the allowance, and the next is admitted 60
    // seconds later, as the checks below show.
    auto buckets = std::make_shared<RateLimitBuckets>(RateLimitBuckets::Config{1, 120});
    RateLimitBuckets::TimePoint now = RateLimitBuckets::TimePoint{} + std::chrono::hours(1);
    http::Application app;
    app.use(openAIErrorMiddleware);
    // The same key id is stored for each request, so they all draw on one allowance.
    http::Middleware storeKey = [](http::Request& request, const http::Next& next) {
        request.storage.set(AuthenticatedAPIKeyStorageKey,
                            state::AuthenticatedAPIKey{"key-1", "l", "p", {APIKeyScope::inference}});
        return next(request);
    };
    // The clock captures now by reference, so adding to the variable below moves the limiter's
    // time without any sleeping.
    app.routes().group("", {storeKey, RateLimitMiddleware(buckets, [&now] { return now; })}).get("/v1/models", echoKey);

    http::Request first = makeRequest(http::Method::Get, "/v1/models", {});
    EXPECT_EQ(app.respond(first).status, 200);
    http::Request second = makeRequest(http::Method::Get, "/v1/models", {});
    http::Response refused = app.respond(second);
    expectError(refused, {429, "Rate limit exceeded. Retry after 60 seconds.", "rate_limit_error", "rate_limited"},
                "second request");
    EXPECT_EQ(refused.headers.get("Retry-After"), "60");

    // After 59 of the 60 seconds one is left, which also checks the singular "1 second." in the
    // message. The refused second request did not lengthen the wait.
    now += std::chrono::seconds(59);
    http::Request third = makeRequest(http::Method::Get, "/v1/models", {});
    http::Response almost = app.respond(third);
    EXPECT_EQ(almost.headers.get("Retry-After"), "1");
    EXPECT_EQ(Json::parse(almost.body)["error"]["message"], "Rate limit exceeded. Retry after 1 second.");

    // Loopback is never limited.
    http::Request local = makeRequest(http::Method::Get, "/v1/models", {}, "127.0.0.1");
    // Key and clock are the same as for the refusal just above, so the peer address alone makes
    // the difference.
    EXPECT_EQ(app.respond(local).status, 200);
}

TEST(IPAllowlistMiddlewareTest, GuardsEveryRouteAsAGlobalMiddleware) {
    // An entry that is no address does not keep make from returning a middleware; the valid range
    // beside it still applies.
    auto allowlist = IPAllowlistMiddleware::make({"10.0.0.0/8", "not an address"});
    ASSERT_TRUE(allowlist);
    http::Application app;
    app.use(openAIErrorMiddleware);
    // Registered on the application and not on a group, so the route below needs no guard of its
    // own.
    app.use(*allowlist);
    app.routes().get("/healthz", [](http::Request&) { return http::Response::json(Json{{"status", "ok"}}); });
    struct Case {
        std::string peer;
        std::optional<Expected> error;
    };
    const Case cases[] = {
        {"10.20.30.40", std::nullopt},
        {"::ffff:10.1.2.3", std::nullopt},
        {"127.0.0.1", std::nullopt},
        {"::1", std::nullopt},
        {"192.168.1.5", Expected{403, "Client IP 192.168.1.5 is not in the configured allowlist.",
                                 "invalid_request_error", "ip_not_allowed"}},
        {"", Expected{403, "Could not determine client IP for allowlist enforcement.", "invalid_request_error",
                      "ip_not_allowed"}},
    };
    for (const Case& c : cases) {
        http::Request request = makeRequest(http::Method::Get, "/healthz", {}, c.peer);
        http::Response response = app.respond(request);
        if (c.error) {
            expectError(response, *c.error, c.peer);
        } else {
            EXPECT_EQ(response.status, 200) << c.peer;
        }
    }
}

}  // namespace
}  // namespace brevon::gateway

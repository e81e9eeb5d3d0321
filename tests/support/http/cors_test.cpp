#include "support/http/cors.h"

#include <gtest/gtest.h>

namespace brevon::http {
namespace {

// The values are positional: origins, methods, request headers, credentials and max age in
// seconds. The expected header strings below repeat these lists in this order.
CorsSettings settings() {
    return {{"https://app.example", "http://localhost:3000"},
            {"GET", "POST", "PUT", "DELETE", "OPTIONS"},
            {"Accept", "Authorization", "Content-Type", "Origin", "X-Requested-With"},
            true,
            600};
}

TEST(CorsTest, AnswersPreflightAndDecoratesSimpleRequestsOnlyForListedOrigins) {
    // A preflight needs OPTIONS, an origin and Access-Control-Request-Method together. A refused
    // one still gets 204 and simply lacks the permission headers, which is what makes a browser
    // block the request.
    struct Case {
        const char* name;
        Method method;
        const char* origin;  // null: no Origin header
        bool requestMethodHeader;
        int status;
        bool reachesHandler;
        bool allowHeaders;
    } cases[] = {
        {"preflight from listed origin", Method::Options, "https://app.example", true, 204, false, true},
        {"preflight from other origin", Method::Options, "https://evil.example", true, 204, false, false},
        {"preflight origin differs by case", Method::Options, "https://APP.example", true, 204, false, false},
        {"plain OPTIONS is no preflight", Method::Options, "https://app.example", false, 200, true, true},
        {"simple from listed origin", Method::Get, "http://localhost:3000", false, 200, true, true},
        {"simple from other origin", Method::Get, "http://localhost:3001", false, 200, true, false},
        {"no origin", Method::Get, nullptr, false, 200, true, false},
    };
    // One middleware instance serves all the rows, so a decision made for one origin must not leak
    // into the next.
    auto middleware = corsMiddleware(settings());
    for (const auto& c : cases) {
        Request request;
        request.method = c.method;
        if (c.origin) request.headers.add("Origin", c.origin);
        if (c.requestMethodHeader) request.headers.add("Access-Control-Request-Method", "POST");
        bool reached = false;
        Response response = middleware(request, [&](Request&) {
            reached = true;
            return Response::json({{"ok", true}});
        });
        EXPECT_EQ(response.status, c.status) << c.name;
        EXPECT_EQ(reached, c.reachesHandler) << c.name;
        auto allowOrigin = response.headers.get("Access-Control-Allow-Origin");
        if (c.allowHeaders) {
            // The origin is echoed back, not answered with "*", because browsers reject the
            // wildcard for requests with credentials.
            EXPECT_EQ(allowOrigin, c.origin) << c.name;
            EXPECT_EQ(response.headers.get("Access-Control-Allow-Credentials"), "true") << c.name;
        } else {
            EXPECT_FALSE(allowOrigin) << c.name;
            EXPECT_FALSE(response.headers.contains("Access-Control-Allow-Credentials")) << c.name;
        }
        // Vary is expected even without permission or an Origin header, as a cache could otherwise
        // replay one origin's response to another.
        EXPECT_EQ(response.headers.get("Vary"), "Origin") << c.name;
        // Listed origin and handler not reached: true for the first row only. The plain OPTIONS
        // row has a listed origin too, but its handler runs, so it gets no method list.
        bool preflightAllowed = c.allowHeaders && !c.reachesHandler;
        EXPECT_EQ(response.headers.contains("Access-Control-Allow-Methods"), preflightAllowed) << c.name;
        if (preflightAllowed) {
            EXPECT_EQ(response.headers.get("Access-Control-Allow-Methods"), "GET, POST, PUT, DELETE, OPTIONS");
            EXPECT_EQ(response.headers.get("Access-Control-Allow-Headers"),
                      "Accept, Authorization, Content-Type, Origin, X-Requested-With");
            EXPECT_EQ(response.headers.get("Access-Control-Max-Age"), "600");
        }
        EXPECT_FALSE(response.headers.contains("Access-Control-Expose-Headers")) << c.name;
    }
}

TEST(CorsTest, EmptyListAllowsNoOrigin) {
    // An empty origin list means nobody is allowed, not everybody. The status is not compared,
    // since the handler and a refused preflight both give 204.
    auto middleware = corsMiddleware(CorsSettings{{}, {"GET"}, {}, true, 600});
    Request request;
    request.method = Method::Options;
    request.headers.add("Origin", "https://app.example");
    request.headers.add("Access-Control-Request-Method", "GET");
    Response response = middleware(request, [](Request&) { return Response::noContent(); });
    EXPECT_FALSE(response.headers.contains("Access-Control-Allow-Origin"));
    EXPECT_FALSE(response.headers.contains("Access-Control-Allow-Methods"));
}

}  // namespace
}  // namespace brevon::http

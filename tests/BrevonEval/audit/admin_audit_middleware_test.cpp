/*
 * Checks which admin requests AdminAuditMiddleware writes to the audit log and what it leaves
 * alone. Each test builds a chain around a small handler that answers or throws, runs it with
 * http::runChain, and then reads the records back through the same AuditLogger. State-changing
 * methods that get an answer, or that fail unexpectedly, leave one line; refusals thrown as aborts
 * and reading methods leave none. The later tests cover the chain with the error middleware in
 * front and the fields taken from the raw request.
 */
#include "BrevonEval/audit/admin_audit_middleware.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "BrevonEval/gateway/openai_error.h"
#include "BrevonEval/state/state_store.h"
#include "support/files/files.h"
#include "tests/testing/test_support.h"

namespace brevon::audit {
namespace {

using testing::TempDir;

// What the inner handler does: returns a response, throws one of the two abort types, or throws a
// file error. status is not used for failure, whose line is expected to hold 500.
struct Outcome {
    enum Kind { answer, abort, openAIAbort, failure } kind;
    int status = 200;
};

TEST(AdminAuditMiddlewareTest, WritesOneLineForStateChangingRequestsThatReachAnAnswer) {
    // The method and the outcome decide together. A POST that returns 404 is recorded with 404,
    // while a DELETE that throws an abort with 404 leaves no line, so it matters whether the
    // handler returns or throws the status.
    struct Case {
        const char* name;
        http::Method method;
        const char* target;
        Outcome outcome;
        std::optional<int> lineStatus;  // absent: no line
    } cases[] = {
        {"POST answered", http::Method::Post, "/admin/keys", {Outcome::answer, 200}, 200},
        {"DELETE answered 204", http::Method::Delete, "/admin/keys/AB-12", {Outcome::answer, 204}, 204},
        {"PUT answered", http::Method::Put, "/admin/settings/logging", {Outcome::answer, 200}, 200},
        {"PATCH answered", http::Method::Patch, "/admin/network", {Outcome::answer, 200}, 200},
        {"a returned error status is still recorded", http::Method::Post, "/admin/x", {Outcome::answer, 404}, 404},
        {"query string dropped", http::Method::Post, "/admin/updates/check?x=1", {Outcome::answer, 200}, 200},
        {"unexpected failure", http::Method::Post, "/admin/diagnostics", {Outcome::failure}, 500},
        {"OpenAIAbort refusal", http::Method::Put, "/admin/settings/logging", {Outcome::openAIAbort, 400}, {}},
        {"framework abort", http::Method::Delete, "/admin/keys/none", {Outcome::abort, 404}, {}},
        {"GET", http::Method::Get, "/admin/status", {Outcome::answer, 200}, {}},
        {"GET failing", http::Method::Get, "/admin/audit/export", {Outcome::failure}, {}},
        {"HEAD", http::Method::Head, "/admin/status", {Outcome::answer, 200}, {}},
        {"OPTIONS", http::Method::Options, "/admin/keys", {Outcome::answer, 204}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh directory per case, so the records read at the end come from this request alone.
        TempDir dir;
        state::ServerStateStore store(dir.path());
        auto logger = std::make_shared<AuditLogger>(dir.path(), store);
        const http::Middleware middleware = AdminAuditMiddleware(logger);

        http::Request request;
        request.method = c.method;
        request.methodName = http::methodText(c.method);
        request.target = c.target;
        request.peerAddress = "127.0.0.1";
        const http::Handler handler = [&](http::Request&) -> http::Response {
            switch (c.outcome.kind) {
                case Outcome::answer: {
                    http::Response response = http::Response::bytes("body", "text/plain", c.outcome.status);
                    response.headers.set("X-Kept", "yes");
                    return response;
                }
                case Outcome::abort:
                    throw http::AbortError(c.outcome.status, "Not Found");
                case Outcome::openAIAbort:
                    throw gateway::OpenAIAbort(c.outcome.status, "bad", "invalid_request_error", "invalid_x");
                case Outcome::failure:
                    throw files::FileError("write", dir / "x", EIO);
            }
            // Reached by none of the enumerators; it gives the lambda a return value on the path
            // after the switch.
            return {};
        };

        try {
            // The middleware has to pass responses and exceptions on unchanged. The checks here
            // and in the catch clauses compare what arrives with what the handler produced, body
            // and header included.
            const http::Response response = http::runChain({middleware}, handler, request);
            ASSERT_EQ(c.outcome.kind, Outcome::answer);
            EXPECT_EQ(response.status, c.outcome.status);
            EXPECT_EQ(response.body, "body");
            EXPECT_EQ(response.headers.get("X-Kept"), "yes");
        } catch (const gateway::OpenAIAbort& abort) {
            EXPECT_EQ(c.outcome.kind, Outcome::openAIAbort);
            EXPECT_EQ(abort.body().error.code, "invalid_x");
        } catch (const http::AbortError& abort) {
            EXPECT_EQ(c.outcome.kind, Outcome::abort);
            EXPECT_EQ(abort.status(), c.outcome.status);
        } catch (const files::FileError&) {
            EXPECT_EQ(c.outcome.kind, Outcome::failure);
        }

        // The line is in the file once the middleware has returned.
        const auto records = logger->readAll();
        if (!c.lineStatus) {
            EXPECT_TRUE(records.empty());
            continue;
        }
        ASSERT_EQ(records.size(), 1u);
        const AuditRecord& line = records[0];
        const std::string target = c.target;
        EXPECT_EQ(line.method, http::methodText(c.method));
        // Without a query, find gives npos and substr keeps the whole target;
        // /admin/updates/check?x=1 becomes /admin/updates/check.
        EXPECT_EQ(line.endpoint, target.substr(0, target.find('?')));
        EXPECT_EQ(line.status, *c.lineStatus);
        EXPECT_EQ(line.model, "admin");
        EXPECT_EQ(line.modelVersion, "-");
        EXPECT_EQ(line.apiKeyLabel, "admin");
        EXPECT_EQ(line.clientIP, "127.0.0.1");
        // Admin lines hold no key ID, no error code and no prompt or response content, even in the
        // failure case.
        EXPECT_FALSE(line.apiKeyID || line.errorCode || line.promptHash || line.responseHash || line.prompt ||
                     line.response);
        EXPECT_EQ(line.promptTokens + line.completionTokens + line.totalTokens, 0);
        // 36 characters is the length of a UUID in text form.
        EXPECT_EQ(line.requestID.size(), 36u);
    }
}

// Behind the error middleware, as serve mounts it: the client sees the error middleware's answer either way.
TEST(AdminAuditMiddlewareTest, ClientsGetTheErrorBodyUnchangedAndOnlyUnexpectedFailuresLeaveALine) {
    TempDir dir;
    state::ServerStateStore store(dir.path());
    auto logger = std::make_shared<AuditLogger>(dir.path(), store);
    // The error middleware is outermost, so the audit middleware sees the exception itself before
    // it is turned into a response. Swapped, it would see just finished answers, and the refused
    // request would leave a line too.
    const std::vector<http::Middleware> chain = {gateway::openAIErrorMiddleware, AdminAuditMiddleware(logger)};
    http::Request request;
    request.method = http::Method::Post;
    request.target = "/admin/diagnostics";

    const http::Response failed = http::runChain(
        chain, [&](http::Request&) -> http::Response { throw files::FileError("write", dir / "bundle", EIO); },
        request);
    EXPECT_EQ(failed.status, 500);
    EXPECT_EQ(failed.body,
              R"({"error":{"message":"Internal server error.","type":"server_error","code":"internal_error"}})");

    const http::Response refused = http::runChain(
        chain,
        [](http::Request&) -> http::Response {
            throw gateway::OpenAIAbort(404, "API key not found.", "invalid_request_error", "api_key_not_found");
        },
        request);
    EXPECT_EQ(refused.status, 404);
    EXPECT_EQ(
        refused.body,
        R"({"error":{"message":"API key not found.","type":"invalid_request_error","code":"api_key_not_found"}})");

    const auto records = logger->readAll();
    // Both requests were POSTs to the same target; the one line belongs to the file error, as its
    // status 500 shows.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].status, 500);
    EXPECT_EQ(records[0].endpoint, "/admin/diagnostics");
}

TEST(AdminAuditMiddlewareTest, KeepsThePathAsReceivedAndLeavesOutAnUnknownPeer) {
    TempDir dir;
    state::ServerStateStore store(dir.path());
    auto logger = std::make_shared<AuditLogger>(dir.path(), store);
    http::Request request;
    request.method = http::Method::Post;
    // target and path differ on purpose: the recorded endpoint must come from target, with %2F
    // still encoded and the query cut off. peerAddress stays unset, so no clientIP is written.
    request.target = "/admin/keys/A%2FB/revoke?secret=1";
    request.path = "/admin/keys/A/B/revoke";
    http::runChain(
        {AdminAuditMiddleware(logger)},
        [](http::Request&) {
            // Gives latencyMs a lower bound to check, since sleep_for waits at least the 20 ms.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            return http::Response::noContent();
        },
        request);
    const auto records = logger->readAll();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].endpoint, "/admin/keys/A%2FB/revoke");
    EXPECT_FALSE(records[0].clientIP);
    EXPECT_GE(records[0].latencyMs, 20);
    EXPECT_EQ(records[0].status, 204);
}

}  // namespace
}  // namespace brevon::audit

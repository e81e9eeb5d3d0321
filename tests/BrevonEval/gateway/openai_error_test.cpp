/*
 * Checks the error body without the middleware: its encoding, its decoding, and the abort
 * exception that carries it. Encoded text is compared whole, which fixes the key order.
 */
#include "BrevonEval/gateway/openai_error.h"

#include <gtest/gtest.h>

#include "support/error.h"

namespace brevon::gateway {
namespace {

TEST(OpenAIErrorTest, EncodesKeysInOrderAndOmitsAbsentCode) {
    OpenAIError withCode{{"Server is busy. Try again shortly.", "server_error", "server_overloaded"}};
    EXPECT_EQ(
        withCode.toJson().dump(),
        R"({"error":{"message":"Server is busy. Try again shortly.","type":"server_error","code":"server_overloaded"}})");
    OpenAIError withoutCode{{"bad", "invalid_request_error", std::nullopt}};
    EXPECT_EQ(withoutCode.toJson().dump(), R"({"error":{"message":"bad","type":"invalid_request_error"}})");
}

TEST(OpenAIErrorTest, DecodesWithOptionalCodeAndRefusesMissingRequiredFields) {
    // Members are found by name, so their order in the input does not matter, and the unknown key
    // "extra" is ignored.
    auto decoded =
        OpenAIError::fromJson(nlohmann::ordered_json::parse(R"({"error":{"type":"t","message":"m","extra":1}})"));
    EXPECT_EQ(decoded, (OpenAIError{{"m", "t", std::nullopt}}));
    auto nullCode =
        OpenAIError::fromJson(nlohmann::ordered_json::parse(R"({"error":{"type":"t","message":"m","code":null}})"));
    // An explicit null is read like a missing code.
    EXPECT_FALSE(nullCode.error.code);
    for (const char* text : {R"({"error":{"type":"t"}})", R"({"error":{"message":"m"}})",
                             R"({"error":{"message":1,"type":"t"}})", R"({})", R"({"error":null})"}) {
        try {
            OpenAIError::fromJson(nlohmann::ordered_json::parse(text));
            ADD_FAILURE() << "decoded " << text;
        } catch (const brevon::Error& error) {
            // Missing, mistyped and null members must all arrive as a brevon::Error; a raw
            // exception of the JSON library would escape this handler and fail the test.
            EXPECT_EQ(error.errorKind(), brevon::ErrorKind::invalidInput) << text;
        }
    }
}

TEST(OpenAIErrorTest, AbortIsAnAbortErrorWithTheMessageAsReason) {
    OpenAIAbort abort(503, "Server is busy. Try again shortly.", "server_error", "server_overloaded", 1);
    const http::AbortError& asAbort = abort;
    EXPECT_EQ(asAbort.status(), 503);
    EXPECT_EQ(asAbort.reason(), "Server is busy. Try again shortly.");
    // The delay of 1 second is kept beside the abort's headers, not among them, so whoever renders
    // the abort must ask for it.
    EXPECT_TRUE(asAbort.headers().empty());
    EXPECT_EQ(abort.retryAfterSeconds(), 1);
    EXPECT_EQ(abort.body().error.code, "server_overloaded");
}

}  // namespace
}  // namespace brevon::gateway

/*
 * Checks the chat completion types in both directions. Request bodies are decoded as in a route,
 * and a refused body is rendered by the gateway's own error function, so the tests see the status
 * and message a client would get. Answers, chunks and the model list are built in place, compared
 * as dumped text and decoded again. Throughout, an absent member must stay absent and must not
 * come back as null.
 */
#include "BrevonEval/gateway/openai_wire.h"

#include <gtest/gtest.h>

#include <limits>

#include "BrevonEval/gateway/openai_error.h"
#include "support/http/message.h"

namespace brevon::gateway {
namespace {

// Decodes a body the way the routes do; a refusal is the 400 error body the client receives.
ChatCompletionRequest decodeRequest(const std::string& body) {
    http::Request request;
    request.body = body;
    request.headers.set("Content-Type", "application/json");
    return http::decodeJson(request, ChatCompletionRequest::fromJson);
}

// Expects decoding to fail and returns the rendered error body for further checks. Should the body
// decode after all, it records a failure and returns a null JSON value.
Json refusalBody(const std::string& body) {
    try {
        decodeRequest(body);
    } catch (...) {
        // Rendering has to happen inside the handler, where the current exception is available.
        // Since it goes through the real error mapping, an exception that is not a client error
        // would give a 500 and fail the status check.
        http::Response response = openAIErrorResponse(std::current_exception());
        EXPECT_EQ(response.status, 400) << body;
        return json::parse(response.body, "error body");
    }
    ADD_FAILURE() << "decoded: " << body;
    return {};
}

TEST(OpenAIWireTest, RequestsDecodeOrAreRefusedWith400) {
    struct Case {
        const char* name;
        const char* body;
        bool decodes;
    } cases[] = {
        {"only messages", R"({"messages":[{"role":"user","content":"hi"}]})", true},
        {"null model", R"({"model":null,"messages":[]})", true},
        {"stop string", R"({"messages":[],"stop":"END"})", true},
        {"stop array", R"({"messages":[],"stop":["a","b"]})", true},
        {"stop number", R"({"messages":[],"stop":5})", false},
        {"stop object", R"({"messages":[],"stop":{"a":"b"}})", false},
        {"stop array holding a number", R"({"messages":[],"stop":["a",1]})", false},
        {"content array of parts", R"({"messages":[{"role":"user","content":[{"type":"text","text":"hi"}]}]})", false},
        {"content null", R"({"messages":[{"role":"user","content":null}]})", false},
        {"content number", R"({"messages":[{"role":"user","content":3}]})", false},
        {"seed -1", R"({"messages":[],"seed":-1})", false},
        {"seed 2.5", R"({"messages":[],"seed":2.5})", false},
        {"seed 2^64-1", R"({"messages":[],"seed":18446744073709551615})", true},
        {"stream \"true\"", R"({"messages":[],"stream":"true"})", false},
        {"stream false", R"({"messages":[],"stream":false})", true},
        {"undeclared keys", R"({"messages":[],"n":2,"logprobs":true,"tools":[],"response_format":{}})", true},
        {"messages missing", R"({"model":"brevon"})", false},
        {"messages null", R"({"messages":null})", false},
        {"temperature string", R"({"messages":[],"temperature":"hot"})", false},
        {"temperature beyond a float", R"({"messages":[],"temperature":1e300})", false},
        {"max_tokens fractional", R"({"messages":[],"max_tokens":1.5})", false},
        {"body is an array", R"([1,2])", false},
        {"not JSON", R"({"messages":)", false},
    };
    for (const auto& c : cases) {
        if (c.decodes) {
            EXPECT_NO_THROW(decodeRequest(c.body)) << c.name;
        } else {
            // Refused rows are checked beyond the status: a malformed body is the client's error
            // and carries no code.
            const Json body = refusalBody(c.body);
            EXPECT_EQ(body["error"]["type"], "invalid_request_error") << c.name;
            EXPECT_FALSE(body["error"].contains("code")) << c.name;
        }
    }
}

TEST(OpenAIWireTest, DecodedValuesKeepTheirWidthsAndAbsentFieldsStayAbsent) {
    const auto minimal = decodeRequest(R"({"model":null,"messages":[{"role":"user","content":"hi"}]})");
    // Each operand tests presence, not value, so a stream wrongly decoded as false would fail here
    // too.
    EXPECT_FALSE(minimal.model || minimal.temperature || minimal.top_p || minimal.max_tokens ||
                 minimal.max_completion_tokens || minimal.seed || minimal.stop || minimal.stream || minimal.user);
    // The model was null in the input and is left out on encoding, not written back as null.
    EXPECT_EQ(minimal.toJson().dump(), R"({"messages":[{"role":"user","content":"hi"}]})");

    const auto full = decodeRequest(
        R"({"model":"brevon-app","messages":[{"role":"system","content":"S"}],"temperature":0.7,"top_p":0.9,
            "max_tokens":50,"max_completion_tokens":100,"seed":18446744073709551615,"stop":["x"],"stream":true,
            "user":"u1"})");
    EXPECT_EQ(full.model, "brevon-app");
    // Compared with a float literal, because the float nearest to 0.7 differs from the double 0.7.
    EXPECT_EQ(full.temperature, 0.7f);
    EXPECT_EQ(full.top_p, 0.9f);
    // Both limits are kept side by side, 50 and 100; decoding does not choose between them.
    EXPECT_EQ(full.max_tokens, 50);
    EXPECT_EQ(full.max_completion_tokens, 100);
    // The largest unsigned 64-bit value exposes a detour through a signed integer or a double,
    // neither of which can hold it exactly.
    EXPECT_EQ(full.seed, std::numeric_limits<std::uint64_t>::max());
    // An array of one string is expected as the multiple form, since the body gave an array.
    EXPECT_EQ(full.stop, StopValue::multiple({"x"}));
    EXPECT_EQ(full.stream, true);
    EXPECT_EQ(full.user, "u1");
    // Encoding round-trips, floats in their short form, stop bare.
    EXPECT_EQ(ChatCompletionRequest::fromJson(full.toJson()), full);
    // A float widened to double would print as 0.699999988079071, so the encoder has to shorten it
    // first.
    EXPECT_EQ(full.toJson()["temperature"].dump(), "0.7");
    EXPECT_EQ(StopValue::single("END").toJson().dump(), R"("END")");
}

TEST(OpenAIWireTest, AnswersAndChunksEncodeWithTheProtocolKeys) {
    // The last group holds prompt, completion and total tokens in this order: 3 + 1 = 4.
    ChatCompletionResponse response{
        "chatcmpl-1", "chat.completion", 1700000000, "brevon", {{0, {"assistant", "Hello"}, "stop"}}, {3, 1, 4}};
    EXPECT_EQ(response.toJson().dump(),
              R"({"id":"chatcmpl-1","object":"chat.completion","created":1700000000,"model":"brevon",)"
              R"("choices":[{"index":0,"message":{"role":"assistant","content":"Hello"},"finish_reason":"stop"}],)"
              R"("usage":{"prompt_tokens":3,"completion_tokens":1,"total_tokens":4}})");
    EXPECT_EQ(ChatCompletionResponse::fromJson(response.toJson()), response);

    struct Case {
        const char* name;
        // The delta holds two optionals, role and content, followed by the optional finish reason.
        // With both unset, as in the last chunk, the delta is still written, as an empty object.
        ChatCompletionChunkChoice choice;
        const char* json;
    } cases[] = {
        {"role chunk", {0, {"assistant", std::nullopt}, std::nullopt}, R"({"index":0,"delta":{"role":"assistant"}})"},
        {"content chunk", {0, {std::nullopt, "Hi"}, std::nullopt}, R"({"index":0,"delta":{"content":"Hi"}})"},
        {"last chunk", {0, {}, "length"}, R"({"index":0,"delta":{},"finish_reason":"length"})"},
    };
    for (const auto& c : cases) {
        // The envelope is the same in each row; only the choice varies.
        ChatCompletionChunk chunk{"chatcmpl-1", "chat.completion.chunk", 5, "brevon", {c.choice}};
        const Json encoded = chunk.toJson();
        EXPECT_EQ(encoded["choices"][0].dump(), c.json) << c.name;
        // The text check above covers just the choice, so the round trip is what covers the
        // envelope.
        EXPECT_EQ(ChatCompletionChunk::fromJson(encoded), chunk) << c.name;
    }

    OpenAIModelList list{"list", {{"brevon", "model", 0, "brevon"}}};
    EXPECT_EQ(list.toJson().dump(),
              R"({"object":"list","data":[{"id":"brevon","object":"model","created":0,"owned_by":"brevon"}]})");
    // Decoding must restore the created value of 0, which is written like any other number.
    EXPECT_EQ(OpenAIModelList::fromJson(list.toJson()), list);
}

TEST(OpenAIWireTest, DecodeErrorsNameTheMember) {
    // The first message is complete and the second lacks its content, so the expected index 1
    // shows that messages are counted from 0 and that the failing one is named.
    EXPECT_NE(refusalBody(R"({"messages":[{"role":"user","content":"a"},{"role":"user"}]})")["error"]["message"]
                  .get<std::string>()
                  .find("messages[1]: key 'content'"),
              std::string::npos);
    // Only the member's name is searched for, which leaves the rest of the wording free to change.
    EXPECT_NE(refusalBody(R"({"messages":[],"seed":-1})")["error"]["message"].get<std::string>().find("seed"),
              std::string::npos);
}

}  // namespace
}  // namespace brevon::gateway

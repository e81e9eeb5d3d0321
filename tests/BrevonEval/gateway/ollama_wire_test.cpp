/*
 * Checks the Ollama request and answer types at the JSON boundary. Request bodies are decoded
 * through the HTTP layer, then converted to a ChatCompletionRequest, whose messages and options
 * are compared with what the chat endpoint would take. Answer objects go the other way: they are
 * built in place, compared as dumped text, which also fixes the key order, and some are decoded
 * again to compare with the original.
 */
#include "BrevonEval/gateway/ollama_wire.h"

#include <gtest/gtest.h>

#include <limits>

#include "support/http/message.h"

namespace brevon::gateway {
namespace {

// Goes through http::decodeJson instead of calling T::fromJson on parsed text, so that a refused
// body surfaces as an http::AbortError with a status, as it would in a route.
template <class T>
T decode(const std::string& body) {
    http::Request request;
    request.body = body;
    return http::decodeJson(request, T::fromJson);
}

TEST(OllamaWireTest, RequestsDecodeOrAreRefusedWith400) {
    struct Case {
        const char* name;
        const char* body;
        bool chat;  // else generate
        bool decodes;
    } cases[] = {
        {"chat minimal", R"({"messages":[]})", true, true},
        {"chat images and ignored options",
         R"({"model":"brevon","messages":[{"role":"user","content":"hi","images":["aGk="]}],"format":"json",
             "keep_alive":"5m","options":{"top_k":40,"repeat_penalty":1.1,"stop":["x"],"num_ctx":4096}})",
         true, true},
        {"chat message without content", R"({"messages":[{"role":"user"}]})", true, false},
        {"chat messages missing", R"({"model":"brevon"})", true, false},
        {"chat stream string", R"({"messages":[],"stream":"false"})", true, false},
        {"seed -1", R"({"messages":[],"options":{"seed":-1}})", true, false},
        {"seed 2.5", R"({"messages":[],"options":{"seed":2.5}})", true, false},
        {"seed 2^64-1", R"({"messages":[],"options":{"seed":18446744073709551615}})", true, true},
        {"num_predict fractional", R"({"messages":[],"options":{"num_predict":1.5}})", true, false},
        {"options not an object", R"({"messages":[],"options":[1]})", true, false},
        {"generate minimal", R"({"prompt":""})", false, true},
        {"generate prompt missing", R"({"model":"brevon"})", false, false},
        {"generate prompt null", R"({"prompt":null})", false, false},
        {"generate undeclared keys", R"({"prompt":"p","raw":true,"template":"t","context":[1,2],"images":[]})", false,
         true},
    };
    for (const auto& c : cases) {
        // One lambda serves both outcomes, so the accepting and the refusing rows run exactly the
        // same decode.
        auto run = [&] {
            if (c.chat) {
                decode<OllamaChatRequest>(c.body);
            } else {
                decode<OllamaGenerateRequest>(c.body);
            }
        };
        if (c.decodes) {
            EXPECT_NO_THROW(run()) << c.name;
        } else {
            try {
                run();
                // Reached only if decoding returned normally. ADD_FAILURE records the failure
                // without leaving the loop, so the remaining rows still run.
                ADD_FAILURE() << c.name << " decoded";
            } catch (const http::AbortError& error) {
                // An exception of another type is not caught here and ends the whole test, so a
                // decoder must report bad input as an abort.
                EXPECT_EQ(error.status(), 400) << c.name;
            }
        }
    }
}

TEST(OllamaWireTest, ChatConversionCopiesMessagesAndTheFourOptions) {
    // With neither model nor options in the body, the result has no such keys either. The empty
    // content is kept as an empty string, not dropped.
    const auto none = decode<OllamaChatRequest>(R"({"messages":[{"role":"tool","content":""}]})");
    EXPECT_EQ(none.chatCompletionRequest().toJson(), Json::parse(R"({"messages":[{"role":"tool","content":""}]})"));

    // Values are carried over without judging them: the unknown role "Weird", the blanks around
    // "S" and the negative limit all survive. num_predict turns into max_tokens, and top_k, which
    // is not among the four options, disappears.
    const auto full = decode<OllamaChatRequest>(
        R"({"model":"brevon-app-rag","messages":[{"role":"system","content":" S "},{"role":"Weird","content":"x"},
            {"role":"user","content":"Q"}],"stream":false,
            "options":{"temperature":0.2,"top_p":0.5,"seed":18446744073709551615,"num_predict":-3,"top_k":9}})");
    const ChatCompletionRequest converted = full.chatCompletionRequest();
    EXPECT_EQ(converted.toJson(), Json::parse(R"({"model":"brevon-app-rag",
        "messages":[{"role":"system","content":" S "},{"role":"Weird","content":"x"},{"role":"user","content":"Q"}],
        "temperature":0.2,"top_p":0.5,"max_tokens":-3,"seed":18446744073709551615,"stream":false})"));
    // The member is held as a float, yet the JSON above must equal the double 0.2. Plain widening
    // would give about 0.200000003, so encoding has to go through the short decimal form.
    EXPECT_EQ(converted.temperature, 0.2f);
    // 2^64-1 fits neither a signed 64-bit integer nor, exactly, a double, so equality shows that
    // the seed stays unsigned on the whole way.
    EXPECT_EQ(converted.seed, std::numeric_limits<std::uint64_t>::max());

    // num_predict alone; 0 passes unchanged; null stream stays absent.
    const auto limit = decode<OllamaChatRequest>(R"({"messages":[],"stream":null,"options":{"num_predict":0}})");
    EXPECT_EQ(limit.chatCompletionRequest().toJson(), Json::parse(R"({"messages":[],"max_tokens":0})"));
}

TEST(OllamaWireTest, GenerateConversionAddsASystemMessageOnlyForNonEmptyText) {
    struct Case {
        const char* name;
        const char* body;
        // The whole list is compared, so a superfluous system message fails as surely as a missing
        // one, and so does a system message after the user's.
        std::vector<ChatMessage> messages;
    } cases[] = {
        {"system absent", R"({"prompt":"P"})", {{"user", "P"}}},
        {"system null", R"({"prompt":"P","system":null})", {{"user", "P"}}},
        {"system empty", R"({"prompt":"P","system":""})", {{"user", "P"}}},
        {"system blank", R"({"prompt":"P","system":" "})", {{"system", " "}, {"user", "P"}}},
        {"prompt empty", R"({"prompt":""})", {{"user", ""}}},
    };
    // Absent, null and "" give a single user message. A single blank counts as text, since nothing
    // is trimmed, and an empty prompt still yields a user message.
    for (const auto& c : cases) {
        EXPECT_EQ(decode<OllamaGenerateRequest>(c.body).chatCompletionRequest().messages, c.messages) << c.name;
    }
    // Model, seed and stream take the same way as in a chat request; only the prompt is wrapped
    // into a message first.
    const auto withOptions =
        decode<OllamaGenerateRequest>(R"({"model":"m","prompt":"P","stream":true,"options":{"seed":4}})");
    EXPECT_EQ(withOptions.chatCompletionRequest().toJson(),
              Json::parse(R"({"model":"m","messages":[{"role":"user","content":"P"}],"seed":4,"stream":true})"));
}

TEST(OllamaWireTest, AnswerObjectsLeaveAbsentMembersOut) {
    // The trailing empty braces are unset optionals. None of them may show up in the text, not
    // even as null.
    OllamaChatChunk fragment{"brevon", "2026-03-01T09:30:12.345Z", OllamaMessage{"assistant", "Hi"}, false, {}, {}, {},
                             {}};
    EXPECT_EQ(
        fragment.toJson().dump(),
        R"({"model":"brevon","created_at":"2026-03-01T09:30:12.345Z","message":{"role":"assistant","content":"Hi"},"done":false})");
    // The closing chunk has no message, and the nullopt between "stop" and 7 must leave no key
    // behind.
    OllamaChatChunk last{"brevon", "t", std::nullopt, true, "stop", std::nullopt, 7, 2};
    EXPECT_EQ(
        last.toJson().dump(),
        R"({"model":"brevon","created_at":"t","done":true,"done_reason":"stop","prompt_eval_count":7,"eval_count":2})");
    // Equality after the round trip needs missing keys to decode back into empty optionals.
    EXPECT_EQ(OllamaChatChunk::fromJson(last.toJson()), last);

    // Here the empty text is a value, not an absence: "response":"" is written even on the closing
    // chunk, whereas the chat chunk above leaves its message out.
    OllamaGenerateChunk final{"brevon", "t", "", true, "length", std::nullopt, 7, 2};
    EXPECT_EQ(
        final.toJson().dump(),
        R"({"model":"brevon","created_at":"t","response":"","done":true,"done_reason":"length","prompt_eval_count":7,"eval_count":2})");
    EXPECT_EQ(OllamaGenerateChunk::fromJson(final.toJson()), final);
    EXPECT_FALSE(fragment.toJson().contains("total_duration"));
    EXPECT_FALSE(final.toJson().contains("total_duration"));

    // The size of 0 is likewise a value and must be written.
    OllamaTagsResponse tags{
        {{"brevon", "brevon", "t", 0, "brevon", {"Qwen3-8B", "mlx", "qwen3", {"qwen3"}, "8B", "1bit"}}}};
    EXPECT_EQ(tags.toJson().dump(),
              R"({"models":[{"name":"brevon","model":"brevon","modified_at":"t","size":0,"digest":"brevon",)"
              R"("details":{"parent_model":"Qwen3-8B","format":"mlx","family":"qwen3","families":["qwen3"],)"
              R"("parameter_size":"8B","quantization_level":"1bit"}}]})");
    EXPECT_EQ(OllamaTagsResponse::fromJson(tags.toJson()), tags);
}

}  // namespace
}  // namespace brevon::gateway

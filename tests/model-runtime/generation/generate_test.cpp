/*
 * Tests token generation from the single step up to the event stream. TokenIterator runs the
 * prompt through the model when it is built and then gives one token per call; generateTokens and
 * generate deliver the tokens as events, detect stops and finish with a completion info, while
 * generateTask also returns a handle to wait on. A scripted TestModel makes the next token known
 * beforehand, and cachedTokens shows which tokens the model was fed. The loop works apart from the
 * reader, so a test must wait for the task before it looks at shared caches or tickets.
 */
#include "model-runtime/generation/generate.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "model-runtime/cache/kv_cache_simple.h"
#include "model-runtime/cache/quantized_kv_cache.h"
#include "model-runtime/generation/message_generator.h"
#include "tensor/memory.h"
#include "tests/model-runtime/generation/library_tokenizer.h"
#include "tests/model-runtime/generation/test_model.h"

namespace brevon::generation {
namespace {

using testing::cachedTokens;
using testing::TestModel;

constexpr int kVocabulary = 151669;

TokenId id(const std::string& token) { return *testing::qwen3Tokenizer()->convertTokenToId(token); }
TokenId endOfTurn() { return id("<|im_end|>"); }

// An empty limit lets the loop run until a stop token or a cancellation ends it.
GenerateParameters greedy(std::optional<int> maxTokens = std::nullopt) {
    GenerateParameters parameters;
    parameters.temperature = 0;
    parameters.maxTokens = maxTokens;
    return parameters;
}

GenerationContext contextFor(std::shared_ptr<TestModel> model, ModelGenerationSettings settings = {}) {
    return {std::move(model), testing::qwen3Tokenizer(), std::move(settings)};
}

std::vector<TokenId> words(const std::string& text) { return testing::qwen3Tokenizer()->encode(text, false); }

struct Collected {
    std::string text;
    std::vector<tools::ToolCall> calls;
    std::vector<GenerateCompletionInfo> infos;
    int events = 0;
};

Collected collect(AsyncStream<Generation>& stream) {
    Collected out;
    // Blocks until the stream ends, so a generation without a limit or stop token would never
    // return from here.
    while (auto event = stream.next()) {
        ++out.events;
        if (auto* chunk = event->chunk()) out.text += *chunk;
        if (auto* call = event->toolCall()) out.calls.push_back(*call);
        if (auto* info = event->info()) out.infos.push_back(*info);
    }
    return out;
}

TEST(TokenIterator, ReturnsTokensUpToTheLimitAndFeedsEachOnce) {
    const std::vector<TokenId> prompt = {1, 2, 3};
    for (int limit : {0, 1, 3}) {
        // The table maps the last token to the next one: the prompt ends in 3, which leads to 4,
        // then 5, then 6.
        auto model = std::make_shared<TestModel>(64, TestModel::chain({{3, 4}, {4, 5}, {5, 6}, {6, 7}}, 9));
        TokenIterator iterator(tokenArray(prompt), model, std::nullopt, greedy(limit));
        // Building the iterator has already run the prompt, so only the calls made for tokens are
        // counted from here on.
        const int callsAfterPrefill = model->calls;
        std::vector<TokenId> got;
        while (auto token = iterator.next()) got.push_back(*token);
        const std::vector<TokenId> chain = {4, 5, 6};
        EXPECT_EQ(got, (std::vector<TokenId>(chain.begin(), chain.begin() + limit))) << "limit " << limit;
        EXPECT_EQ(model->calls - callsAfterPrefill, limit) << "one model call per token";
        // A returned token has also been fed to the model: with limit 3 the caches hold 1, 2, 3,
        // 4, 5, 6, and with limit 0 just the prompt.
        std::vector<TokenId> expectedCache = prompt;
        expectedCache.insert(expectedCache.end(), got.begin(), got.end());
        EXPECT_EQ(cachedTokens(*iterator.cache()), expectedCache) << "limit " << limit;
        EXPECT_FALSE(iterator.next().has_value());
    }
}

TEST(TokenIterator, PrefillRunsFullWindowsAndLeavesTheRest) {
    auto model = std::make_shared<TestModel>(64, TestModel::chain({}, 1));
    auto parameters = greedy(1);
    parameters.prefillStepSize = 4;
    TokenIterator iterator(tensor::arange(10, 20, 1, tensor::int32), model, std::nullopt, parameters);
    // Ten tokens in steps of 4 give two full windows. The 2 left over go into the first step,
    // which also runs during construction and brings the offset to 10.
    EXPECT_EQ(model->prefillWindows, 2);
    EXPECT_EQ(iterator.cache()->at(0)->offset(), 10);
    EXPECT_GE(iterator.promptPrefillTime(), 0.0);
}

TEST(TokenIterator, ThePromptsBuffersDoNotStayInTheAllocatorCache) {
    // Window-sized activations are freed into the allocator's cache, and no decode step asks for their sizes
    // again: left there, they stay resident for the whole generation.
    const size_t previousLimit = tensor::setCacheLimit(size_t{1} << 30);
    // The limit was raised to 1 GiB so that freed buffers would really be kept; emptying the cache
    // first makes the later figure count only this prompt's buffers.
    tensor::clearCache();
    auto model = std::make_shared<TestModel>(64, TestModel::chain({}, 1));
    auto parameters = greedy(2);
    parameters.prefillStepSize = 512;
    TokenIterator iterator(tensor::arange(0, 1200, 1, tensor::int32), model, std::nullopt, parameters);
    // 1200 tokens in steps of 512 make two windows, with 176 left for the first step.
    EXPECT_EQ(model->prefillWindows, 2);
    EXPECT_LT(tensor::cacheMemory(), size_t{16} << 10) << "bytes of freed buffers kept after the prompt";
    while (iterator.next()) {
    }
    // The limit is not tied to the iterator, so it is put back for the tests that follow.
    tensor::setCacheLimit(previousLimit);
}

TEST(TokenIterator, AnEmptyPromptIsRefusedBeforeAnyForwardPass) {
    auto model = std::make_shared<TestModel>(64, TestModel::chain({}, 1));
    try {
        TokenIterator iterator(tensor::zeros({0}, tensor::int32), model, std::nullopt, greedy(1));
        ADD_FAILURE() << "an empty prompt was accepted";
    } catch (const Error& e) {
        EXPECT_EQ(e.errorKind(), ErrorKind::invalidInput);
        EXPECT_NE(std::string(e.what()).find("no tokens"), std::string::npos) << e.what();
    }
    EXPECT_EQ(model->calls, 0);
}

TEST(TokenIterator, CachesAreQuantizedOncePastTheStart) {
    struct Row {
        std::string name;
        std::optional<int> kvBits;
        int start;
        bool quantized;
    };
    const std::vector<Row> rows = {
        {"from the first step", 4, 0, true},
        {"start beyond the prompt", 4, 5000, false},
        {"no bits", std::nullopt, 0, false},
    };
    for (const auto& row : rows) {
        auto model = std::make_shared<TestModel>(64, TestModel::chain({}, 1));
        auto parameters = greedy(2);
        parameters.kvBits = row.kvBits;
        parameters.quantizedKVStart = row.start;
        // The prompt brings the caches to 100 tokens, past a start of 0 but far below 5000.
        TokenIterator iterator(tensor::arange(0, 100, 1, tensor::int32), model, std::nullopt, parameters);
        auto isQuantized = [&] {
            // Looks the cache up anew on each call, because quantizing puts an object of another
            // type in its place.
            return dynamic_cast<runtime::QuantizedKVCache*>(iterator.cache()->at(1).get()) != nullptr;
        };
        EXPECT_EQ(isQuantized(), row.quantized) << row.name;
        while (iterator.next()) {
        }
        EXPECT_EQ(isQuantized(), row.quantized) << row.name;
    }
    auto model = std::make_shared<TestModel>(64, TestModel::chain({}, 1));
    // This form takes a sampler and no quantization settings, so the caches are expected to keep
    // their plain type.
    TokenIterator explicitSampler(LMInput(tensor::arange(0, 100, 1, tensor::int32)), model, std::nullopt, nullptr,
                                  std::make_unique<ArgMaxSampler>(), 512, 2);
    while (explicitSampler.next()) {
    }
    EXPECT_NE(dynamic_cast<runtime::KVCacheSimple*>(explicitSampler.cache()->at(0).get()), nullptr);
}

TEST(GenerationLoop, StopsAtTheRightPlace) {
    const auto hello = words("Hello world, how are you");  // several word tokens
    ASSERT_GE(hello.size(), 4u);
    struct Row {
        std::string name;
        std::vector<TokenId> script;
        // Produced by the model once the script is used up. Whether it counts as a stop depends on
        // the row's settings.
        TokenId end;
        std::optional<int> maxTokens;
        ModelGenerationSettings settings;
        std::string text;
        // A stop token ends the loop without being counted here.
        int count;
        GenerateStopReason reason;
    };
    // In the row with the unknown stop string nothing makes the end token special, so it is
    // ordinary text: one "Hello" and two times " world" reach the limit of 3. The rows with a
    // limit of 3 or 0 end by length, the others by a stop token.
    const std::vector<Row> rows = {
        {"end-of-sequence id of the tokenizer",
         {hello[0], hello[1]},
         endOfTurn(),
         std::nullopt,
         {},
         "Hello world",
         2,
         GenerateStopReason::stop},
        {"end-of-sequence id of the configuration",
         {hello[0]},
         hello[1],
         std::nullopt,
         {{hello[1]}, {}, {}},
         "Hello",
         1,
         GenerateStopReason::stop},
        {"stop string of the configuration",
         {hello[0], hello[1]},
         id("<|endoftext|>"),
         std::nullopt,
         {{}, {"<|endoftext|>", "<not-a-token>"}, {}},
         "Hello world",
         2,
         GenerateStopReason::stop},
        {"unknown stop string is ignored",
         {hello[0]},
         hello[1],
         3,
         {{}, {"<not-a-token>"}, {}},
         "Hello world world",
         3,
         GenerateStopReason::length},
        {"token limit", hello, endOfTurn(), 3, {}, "Hello world,", 3, GenerateStopReason::length},
        {"limit of zero", hello, endOfTurn(), 0, {}, "", 0, GenerateStopReason::length},
        {"stop token first", {}, endOfTurn(), std::nullopt, {}, "", 0, GenerateStopReason::stop},
    };
    for (const auto& row : rows) {
        const auto prompt = words("Say hello");
        // The script needs the prompt's length to know where its own tokens begin in the history.
        auto model = std::make_shared<TestModel>(kVocabulary, TestModel::script(prompt.size(), row.script, row.end));
        auto stream =
            generate(LMInput(tokenArray(prompt)), std::nullopt, greedy(row.maxTokens), contextFor(model, row.settings));
        auto got = collect(stream);
        EXPECT_EQ(got.text, row.text) << row.name;
        ASSERT_EQ(got.infos.size(), 1u) << row.name;
        EXPECT_EQ(got.infos[0].generationTokenCount, row.count) << row.name;
        EXPECT_EQ(got.infos[0].promptTokenCount, static_cast<int>(prompt.size())) << row.name;
        EXPECT_EQ(got.infos[0].stopReason, row.reason) << row.name;
        EXPECT_GT(got.infos[0].promptTime, 0.0) << row.name;
    }
}

TEST(GenerationLoop, ToolCallsLeaveTheTextAndArriveAsEvents) {
    const auto prompt = words("Weather?");
    auto script =
        words("Checking.<tool_call>\n{\"name\": \"weather\", \"arguments\": {\"city\": \"Oslo\"}}\n</tool_call>");
    auto model = std::make_shared<TestModel>(kVocabulary, TestModel::script(prompt.size(), script, endOfTurn()));
    auto stream = generate(LMInput(tokenArray(prompt)), std::nullopt, greedy(), contextFor(model));
    auto got = collect(stream);
    // The call follows the text without a space, so the text must end exactly where the tag
    // begins.
    EXPECT_EQ(got.text, "Checking.");
    ASSERT_EQ(got.calls.size(), 1u);
    EXPECT_EQ(got.calls[0].function.name, "weather");
    EXPECT_EQ(*got.calls[0].function.arguments.find("city")->as<std::string>(), "Oslo");
}

TEST(GenerationLoop, RawStreamCanIncludeTheStopToken) {
    const auto prompt = words("Hi");
    const auto script = words("One two");
    for (bool include : {false, true}) {
        auto model = std::make_shared<TestModel>(kVocabulary, TestModel::script(prompt.size(), script, endOfTurn()));
        auto stream = generateTokens(LMInput(tokenArray(prompt)), std::nullopt, greedy(), contextFor(model), include);
        std::vector<TokenId> tokens;
        std::optional<GenerateCompletionInfo> info;
        while (auto event = stream.next()) {
            if (auto token = event->token()) tokens.push_back(*token);
            if (auto* i = event->info()) info = *i;
        }
        auto expected = script;
        // With include set, the stop token is both delivered and counted; the reason stays stop
        // either way.
        if (include) expected.push_back(endOfTurn());
        EXPECT_EQ(tokens, expected);
        ASSERT_TRUE(info);
        EXPECT_EQ(info->generationTokenCount, static_cast<int>(expected.size()));
        EXPECT_EQ(info->stopReason, GenerateStopReason::stop);
    }
}

TEST(GenerationLoop, CancellingTheStreamStopsAnEndlessGeneration) {
    const auto prompt = words("Count");
    const TokenId word = words(" again")[0];
    auto model = std::make_shared<TestModel>(kVocabulary, TestModel::chain({}, word));
    TokenIterator iterator(tokenArray(prompt), model, std::nullopt, greedy());
    // The iterator is moved into the task below, so the caches are taken out first; both refer to
    // the same objects, which lets the test see what the loop fed.
    auto cache = iterator.cache();
    auto [stream, task] =
        generateTask(static_cast<int>(prompt.size()), {}, testing::qwen3Tokenizer(), std::move(iterator));
    // Reading one chunk first proves that the generation was running when it was cancelled.
    auto first = stream.next();
    ASSERT_TRUE(first && first->chunk());
    stream.cancel();
    EXPECT_FALSE(stream.next().has_value());
    task.wait();  // returns only because the loop saw the cancellation
    EXPECT_TRUE(task.isCancelled());
    // Read only after the wait, since the loop writes to these caches while it runs.
    const auto held = cachedTokens(*cache);
    EXPECT_GT(held.size(), prompt.size());
    EXPECT_EQ(held.back(), word);
}

TEST(GenerationLoop, DroppingTheStreamCancelsTheTask) {
    const auto prompt = words("Count");
    auto model = std::make_shared<TestModel>(kVocabulary, TestModel::chain({}, words(" on")[0]));
    TokenIterator iterator(tokenArray(prompt), model, std::nullopt, greedy());
    // Declared outside the block so that the handle outlives the stream, whose destruction is the
    // only thing that ends this generation.
    GenerationTask task;
    {
        auto started =
            generateTask(static_cast<int>(prompt.size()), {}, testing::qwen3Tokenizer(), std::move(iterator));
        task = started.task;
    }
    task.wait();
    EXPECT_TRUE(task.isCancelled());
}

TEST(GenerationLoop, ConcurrentGenerationsMatchSequentialOnes) {
    // Each next token depends on the whole history, so sharing caches or state between generations shows.
    const auto vocabulary = words("a b c d e f g h i j k l m n o p");
    auto rule = [vocabulary](const std::vector<TokenId>& history) {
        std::int64_t sum = 0;
        // Weighting by position makes order count: ids 2, 3 give 2 + 6 = 8, but 3, 2 give 3 + 4 =
        // 7.
        for (size_t i = 0; i < history.size(); ++i) sum += history[i] * static_cast<std::int64_t>(i + 1);
        return vocabulary[static_cast<size_t>(sum % static_cast<std::int64_t>(vocabulary.size()))];
    };
    auto model = std::make_shared<TestModel>(kVocabulary, rule);
    const std::vector<std::string> prompts = {"first prompt", "second one here", "third", "and the fourth prompt"};
    auto run = [&](const std::string& prompt) {
        auto stream = generate(LMInput(tokenArray(words(prompt))), std::nullopt, greedy(12), contextFor(model));
        return collect(stream).text;
    };
    std::vector<std::string> sequential;
    for (const auto& prompt : prompts) sequential.push_back(run(prompt));
    std::vector<std::string> concurrent(prompts.size());
    std::vector<std::thread> threads;
    for (size_t i = 0; i < prompts.size(); ++i) threads.emplace_back([&, i] { concurrent[i] = run(prompts[i]); });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(concurrent, sequential);
    // Guards against a rule that gives the same text for any prompt, with which the comparison
    // above would prove nothing.
    EXPECT_NE(sequential[0], sequential[1]);
}

// The Qwen3 vocabulary has no unknown token: this one names "<unk>" as id 3.
class UnknownTokenizer : public Tokenizer {
public:
    using Tokenizer::decode;
    std::vector<TokenId> encode(std::string_view, bool) const override { return {}; }
    // Gives one letter per id, so the length of the text shows how many tokens were decoded.
    std::string decode(std::span<const TokenId> ids, bool) const override { return std::string(ids.size(), 'x'); }
    std::optional<TokenId> convertTokenToId(std::string_view token) const override {
        // Matches the text from unknownToken(), which is how the loop can arrive at id 3.
        return token == "<unk>" ? std::optional<TokenId>(3) : std::nullopt;
    }
    std::optional<std::string> convertIdToToken(TokenId) const override { return std::nullopt; }
    std::optional<std::string> bosToken() const override { return std::nullopt; }
    std::optional<std::string> eosToken() const override { return std::nullopt; }
    std::optional<std::string> unknownToken() const override { return "<unk>"; }
    std::vector<TokenId> applyChatTemplate(const std::vector<Json>&, const std::optional<std::vector<Json>>&,
                                           const std::optional<Json>&) const override {
        throw TokenizerError::missingChatTemplate();
    }
};

TEST(GenerationLoop, UnknownTokenStopsLikeAnEndOfSequence) {
    // The prompt is one token long; after it come 5 and 6, then 3 for as long as the model is
    // asked. Neither the tokenizer's end token nor the settings name a stop, so only the unknown
    // token's id can end the loop before its limit of 10.
    auto model = std::make_shared<TestModel>(8, TestModel::script(1, {5, 6}, 3));
    GenerationContext context{model, std::make_shared<UnknownTokenizer>(), {}};
    auto stream = generate(LMInput(tokenArray({1})), std::nullopt, greedy(10), context);
    auto got = collect(stream);
    EXPECT_EQ(got.text, "xx");
    ASSERT_EQ(got.infos.size(), 1u);
    EXPECT_EQ(got.infos[0].stopReason, GenerateStopReason::stop);
    EXPECT_EQ(got.infos[0].generationTokenCount, 2);
}

TEST(SynchronousGenerate, CallbacksLimitsAndResults) {
    const auto prompt = words("Tell me");
    const auto script = words("A short answer");
    // Builds a new model for each run, so that no state passes from one run to the next.
    auto make = [&] {
        return std::make_shared<TestModel>(kVocabulary, TestModel::script(prompt.size(), script, endOfTurn()));
    };
    const LMInput input(tokenArray(prompt));

    // The first token is already counted when the callback's answer takes effect, so stopping
    // there gives 1 and is reported as cancelled.
    auto stopAfterFirst =
        generate(input, greedy(), contextFor(make()), [](TokenId) { return GenerateDisposition::stop; });
    EXPECT_EQ(stopAfterFirst.generationTokenCount, 1);
    EXPECT_EQ(stopAfterFirst.stopReason, GenerateStopReason::cancelled);

    auto limited = generate(input, greedy(2), contextFor(make()), [](TokenId) { return GenerateDisposition::more; });
    EXPECT_EQ(limited.generationTokenCount, 2);
    EXPECT_EQ(limited.stopReason, GenerateStopReason::length);

    // Taking a vector in the callback selects the form that returns the token ids and the decoded
    // text.
    auto whole = generate(input, greedy(), contextFor(make()),
                          [](const std::vector<TokenId>&) { return GenerateDisposition::more; });
    EXPECT_EQ(whole.tokenIds, script);
    EXPECT_EQ(whole.output, "A short answer");
    EXPECT_EQ(whole.promptTokenCount(), static_cast<int>(prompt.size()));
    // Rebuilt from the result's own figures, so that both kinds of result are held to the same
    // summary wording.
    GenerateCompletionInfo same{whole.promptTokenCount(), whole.generationTokenCount(), whole.promptTime,
                                whole.generateTime, GenerateStopReason::stop};
    EXPECT_EQ(whole.summary(), same.summary());
    EXPECT_TRUE(whole.summary().starts_with("Prompt:     " + std::to_string(prompt.size()) + " tokens, "));
    EXPECT_NE(whole.summary().find("\nGeneration: 3 tokens, "), std::string::npos);

    // An empty script makes the stop token the first one produced, so there is no output, yet the
    // prompt's time is still measured.
    auto stopFirst = std::make_shared<TestModel>(kVocabulary, TestModel::script(prompt.size(), {}, endOfTurn()));
    auto empty = generate(prompt, greedy(), stopFirst, testing::qwen3Tokenizer(), std::set<std::string>{"<nope>"},
                          [](const std::vector<TokenId>&) { return GenerateDisposition::more; });
    EXPECT_TRUE(empty.tokenIds.empty());
    EXPECT_EQ(empty.output, "");
    EXPECT_GT(empty.promptTime, 0.0);
}

TEST(GenerationLoop, WiredTicketIsHeldForTheLoopAndEndedAfter) {
    memory::WiredMemoryManager manager;
    auto policy = std::make_shared<const memory::WiredKeyedSumPolicy>("6D3A1F00-0000-4000-8000-000000000001");
    auto ticket = policy->ticket(1000, manager);
    const auto prompt = words("Hi");
    auto model = std::make_shared<TestModel>(kVocabulary, TestModel::script(prompt.size(), words("Yes"), endOfTurn()));
    auto [stream, task] = generateTask(static_cast<int>(prompt.size()), {}, testing::qwen3Tokenizer(),
                                       TokenIterator(tokenArray(prompt), model, std::nullopt, greedy()), ticket);
    auto got = collect(stream);
    // Waiting for the task makes sure the loop has ended its ticket before the manager is asked.
    task.wait();
    EXPECT_EQ(got.text, "Yes");
    EXPECT_EQ(manager.ticketCount(), 0u);
    EXPECT_EQ(manager.currentLimit(), 0);  // the limit went to 1000 and back to the baseline
}

}  // namespace
}  // namespace brevon::generation

// Generation end to end on a tiny random Qwen3 with the real Qwen3 tokenizer: where generations stop, chat
// turns continuing from their caches, and concurrent generations on one model.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "model-runtime/cache/prompt_cache.h"
#include "model-runtime/generation/chat_session.h"
#include "model-runtime/generation/generate.h"
#include "model-runtime/generation/message_generator.h"
#include "model-runtime/generation/step_batcher.h"
#include "model-runtime/generation/user_input.h"
#include "tests/architectures/tiny_qwen3.h"
#include "tests/model-runtime/generation/library_tokenizer.h"

namespace brevon::generation {
namespace {

constexpr int kVocabulary = 151669;  // every id of the tokenizer, special tokens included

// One model for the whole program. Untied: tied random embeddings make it repeat its input token.
std::shared_ptr<architectures::Qwen3Model> model() {
    // The lambda runs once, on the first call. C++ makes the initialization of a local static
    // thread-safe, so the threads of the concurrent test can call model() at the same time and get
    // the same instance.
    static const auto instance = [] {
        brevon::testing::TinyQwen3Options options;
        options.vocabularySize = kVocabulary;
        options.tieWordEmbeddings = false;
        options.seed = 7;
        return architectures::testing::tinyQwen3(options);
    }();
    return instance;
}

std::shared_ptr<const Tokenizer> tokenizer() { return testing::qwen3Tokenizer(); }

// Encodes plain text without a chat template; promptOf() is the counterpart for chat messages.
std::vector<TokenId> words(const std::string& text) { return tokenizer()->encode(text, false); }

// Temperature 0 makes each step take the most likely token, so equal prompts give equal output.
// The tests compare whole token lists and depend on that.
GenerateParameters greedy(int maxTokens) {
    GenerateParameters parameters;
    parameters.temperature = 0;
    parameters.maxTokens = maxTokens;
    return parameters;
}

struct Run {
    std::vector<TokenId> tokens;
    GenerateCompletionInfo info;
};

// Drains one generation completely. Tokens and the closing statistics arrive as separate events on
// the same stream, and the loop ends when next() returns an empty value.
Run run(const std::vector<TokenId>& prompt, int maxTokens, ModelGenerationSettings settings = {}) {
    auto stream = generateTokens(LMInput(tokenArray(prompt)), std::nullopt, greedy(maxTokens),
                                 GenerationContext{model(), tokenizer(), std::move(settings)}, false);
    Run out;
    int infos = 0;
    while (auto event = stream.next()) {
        if (auto token = event->token()) out.tokens.push_back(*token);
        if (auto* info = event->info()) {
            out.info = *info;
            ++infos;
        }
    }
    // Statistics must arrive exactly once. EXPECT is used because the ASSERT macros return without
    // a value and do not compile in a function that returns one.
    EXPECT_EQ(infos, 1);
    return out;
}

TEST(Qwen3Generation, StopsAtEndOfSequenceIdsTokenLimitsAndStopStrings) {
    const auto prompt = words("Tell me a story about the sea");
    // The run without stop settings supplies the reference tokens, from which the expected results
    // of the rows below are cut.
    const auto free = run(prompt, 12);
    ASSERT_EQ(free.tokens.size(), 12u);
    EXPECT_EQ(free.info.stopReason, GenerateStopReason::length);

    // A stop id is the last generated token; the generation ends before its first occurrence.
    const TokenId stop = free.tokens.back();
    // The chosen id may also occur earlier. For tokens a b c b the stop id is b, and the
    // generation has to end after a, not after c.
    const auto first = std::find(free.tokens.begin(), free.tokens.end(), stop);
    const std::vector<TokenId> beforeStop(free.tokens.begin(), first);
    // If the stop id were already the first token, the expected output would be empty and the rows
    // would say little about where a generation stops.
    ASSERT_FALSE(beforeStop.empty()) << ::testing::PrintToString(free.tokens);
    const auto stopToken = tokenizer()->convertIdToToken(stop);
    ASSERT_TRUE(stopToken.has_value());

    struct Row {
        std::string name;
        int maxTokens;
        ModelGenerationSettings settings;
        std::vector<TokenId> expected;
        GenerateStopReason reason;
    };
    // In the settings the first braces hold stop ids and the second hold stop strings. Both stop
    // rows allow 12 tokens, as many as the free run, so it is the stop setting that ends them.
    const std::vector<Row> rows = {
        {"token limit", 5, {}, {free.tokens.begin(), free.tokens.begin() + 5}, GenerateStopReason::length},
        {"end-of-sequence id", 12, {{stop}, {}, {}}, beforeStop, GenerateStopReason::stop},
        {"stop string", 12, {{}, {*stopToken}, {}}, beforeStop, GenerateStopReason::stop},
    };
    for (const auto& row : rows) {
        const auto got = run(prompt, row.maxTokens, row.settings);
        EXPECT_EQ(got.tokens, row.expected) << row.name;
        // The stop token is neither delivered nor counted, so the count equals the number of
        // delivered tokens.
        EXPECT_EQ(got.info.generationTokenCount, static_cast<int>(row.expected.size())) << row.name;
        EXPECT_EQ(got.info.promptTokenCount, static_cast<int>(prompt.size())) << row.name;
        EXPECT_EQ(got.info.stopReason, row.reason) << row.name;
    }
}

std::vector<TokenId> promptOf(const std::vector<Chat::Message>& messages) {
    ChatTemplateInputProcessor processor(tokenizer());
    return processor.prepare(UserInput(messages)).text.tokens.toVector<TokenId>();
}

// How many tokens the session's caches hold, through a prompt-cache file.
int cachedLength(ChatSession& session) {
    // The first cache stands for all of them, since a forward call advances every layer by the
    // same number of positions. at(0) throws if the file holds no caches.
    brevon::testing::TempDir dir;
    session.saveCache(dir / "cache.safetensors");
    return runtime::loadPromptCache(dir / "cache.safetensors").first.at(0)->offset();
}

TEST(Qwen3Generation, SecondChatTurnContinuesFromTheCachesLikeAFreshGenerationOverTheHistory) {
    constexpr int kReply = 6;
    auto processor = std::make_shared<ChatTemplateInputProcessor>(tokenizer());
    ChatSession::Options options;
    options.generateParameters = greedy(kReply);
    // The callback captures local variables by reference, so they must outlive the session. They
    // are declared before it and are therefore destroyed after it.
    ChatSession session([&] { return ChatModelParts{model(), processor, tokenizer(), {}}; }, options);
    // This callback never asks to stop, which leaves the limit of six tokens to end the fresh
    // generations as it does the session's replies.
    auto more = [](const std::vector<TokenId>&) { return GenerateDisposition::more; };

    const auto firstPrompt = promptOf({Chat::Message::user("Hi there")});
    const std::string first = session.respond("Hi there");
    const auto firstFresh = generate(firstPrompt, greedy(kReply), model(), tokenizer(), std::nullopt, more);
    EXPECT_EQ(first, firstFresh.output);

    // The caches hold the first prompt and the reply (its last token may not have been fed).
    const int held = cachedLength(session);
    auto history = firstPrompt;
    history.insert(history.end(), firstFresh.tokenIds.begin(), firstFresh.tokenIds.end());
    // The final reply token has been chosen but need not have been run through the model. With p
    // prompt tokens and r reply tokens, the caches hold p + r - 1 or p + r positions.
    ASSERT_GE(held, static_cast<int>(history.size()) - 1);
    ASSERT_LE(held, static_cast<int>(history.size()));
    // Cutting the history to the held length gives the fresh generation exactly the tokens that
    // the session's caches have seen.
    history.resize(static_cast<size_t>(held));

    const std::string second = session.respond("Tell me more");
    // Only the new message goes through the template, because the earlier turn is already in the
    // caches. Its tokens are appended to the held ones.
    const auto secondPrompt = promptOf({Chat::Message::user("Tell me more")});
    history.insert(history.end(), secondPrompt.begin(), secondPrompt.end());
    // A session that started over would hold only the second prompt and its reply. The bound is a
    // minimum because reply tokens come on top.
    EXPECT_GE(cachedLength(session), static_cast<int>(history.size()));

    const auto fresh = generate(history, greedy(kReply), model(), tokenizer(), std::nullopt, more);
    EXPECT_EQ(fresh.output, second);
    EXPECT_FALSE(second.empty());
}

TEST(Qwen3Generation, ConcurrentGenerationsMatchSequentialOnes) {
    const std::vector<std::string> prompts = {"first prompt", "the second one here", "third", "and the fourth prompt"};
    std::vector<std::vector<TokenId>> sequential;
    for (const auto& prompt : prompts) sequential.push_back(run(words(prompt), 10).tokens);
    // Sized in advance so that each thread writes its own element and the vector never reallocates
    // while threads are running.
    std::vector<std::vector<TokenId>> concurrent(prompts.size());
    std::vector<std::thread> threads;
    for (size_t i = 0; i < prompts.size(); ++i) {
        // The index is captured by value, since the loop changes i while the threads run. The
        // vectors are captured by reference and stay alive until the joins.
        threads.emplace_back([&, i] { concurrent[i] = run(words(prompts[i]), 10).tokens; });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(concurrent, sequential);
    // Guards against a model that answers every prompt alike, in which case mixed-up results would
    // go unnoticed.
    EXPECT_NE(sequential[0], sequential[1]);
}

// One greedy generation on `on`; with cancelAfter the task is cancelled once that many tokens arrived.
std::vector<TokenId> runOn(const std::shared_ptr<architectures::Qwen3Model>& on, const std::vector<TokenId>& prompt,
                           int maxTokens, ModelGenerationSettings settings, std::optional<size_t> cancelAfter = {}) {
    auto generation = generateTokensTask(LMInput(tokenArray(prompt)), std::nullopt, greedy(maxTokens),
                                         GenerationContext{on, tokenizer(), std::move(settings)}, false);
    std::vector<TokenId> tokens;
    while (auto event = generation.stream.next()) {
        if (auto token = event->token()) tokens.push_back(*token);
        // Reading continues after the cancel until the stream ends. A token already on its way can
        // still arrive, so the result may be longer than cancelAfter.
        if (cancelAfter && tokens.size() == *cancelAfter) generation.task.cancel();
    }
    // Waiting ensures that the task has finished with the model before the tokens are returned.
    generation.task.wait();
    return tokens;
}

// Generations that run at once share their decode steps (one pass over the weights for all of them);
// each still produces exactly its solo tokens, whatever the others' prompt lengths, token limits and stop
// ids, and one cancelled mid-way leaves the others undisturbed.
TEST(Qwen3Generation, BatchedDecodeStepsGiveEveryGenerationItsSoloTokens) {
    for (auto weights : {brevon::testing::FixtureWeights::affine4, brevon::testing::FixtureWeights::affine1}) {
        brevon::testing::TinyQwen3Options options;
        options.vocabularySize = kVocabulary;
        options.seed = 7;
        options.weights = weights;
        const auto quantized = architectures::testing::tinyQwen3(options);
        struct Job {
            std::string prompt;
            int maxTokens;
        };
        // Prompt lengths and token limits all differ, so generations leave a shared batch at
        // different steps while the others carry on.
        const std::vector<Job> jobs = {{"first prompt", 24},
                                       {"the second one here, a good deal longer than the first of them", 16},
                                       {"third", 30},
                                       {"and the fourth prompt", 20},
                                       {"five", 28}};
        std::vector<std::vector<TokenId>> solo;
        // The solo runs go one after another, before any threads start, and serve as the
        // reference.
        for (const Job& job : jobs) solo.push_back(runOn(quantized, words(job.prompt), job.maxTokens, {}));
        // The third stops at its sixth token's id; the fourth is cancelled after five tokens.
        ModelGenerationSettings stopping;
        stopping.eosTokenIds = {solo[2][5]};
        // The id of the sixth token may already occur among the first five, so the expected output
        // ends at its first occurrence.
        const auto stop = std::find(solo[2].begin(), solo[2].end(), solo[2][5]);
        const std::vector<TokenId> stopped(solo[2].begin(), stop);

        const auto batcher = StepBatcher::of(quantized);  // kept, so its record outlives the generations
        for (size_t count = 1; count <= jobs.size(); ++count) {
            std::vector<std::vector<TokenId>> got(count);
            std::vector<std::thread> threads;
            for (size_t i = 0; i < count; ++i)
                threads.emplace_back([&, i] {
                    got[i] = runOn(quantized, words(jobs[i].prompt), jobs[i].maxTokens,
                                   i == 2 ? stopping : ModelGenerationSettings{},
                                   i == 3 ? std::optional<size_t>(5) : std::nullopt);
                });
            for (auto& thread : threads) thread.join();
            for (size_t i = 0; i < count; ++i) {
                const std::string what = std::to_string(count) + " at once, generation " + std::to_string(i);
                if (i == 2) {
                    EXPECT_EQ(got[i], stopped) << what;
                } else if (i == 3) {
                    // When the cancel takes effect depends on timing, so the length is only
                    // bounded from below. What did arrive must be a prefix of the solo run, which
                    // has the same token limit.
                    ASSERT_GE(got[i].size(), 5u) << what;
                    EXPECT_TRUE(std::equal(got[i].begin(), got[i].end(), solo[i].begin())) << what;
                } else {
                    EXPECT_EQ(got[i], solo[i]) << what;
                }
            }
        }
        // Without this check the test would also pass if the generations never shared a step, as
        // the tokens would still be right.
        EXPECT_GT(batcher->largestBatch(), 1);
    }
}

}  // namespace
}  // namespace brevon::generation

// The inference queue on the composed tiny bundle: session starts, token counts, seeds and cancellation.

#include "BrevonEval/gateway/composition_engine.h"

#include <gtest/gtest.h>

#include <future>
#include <set>

#include "BrevonComposition/compose.h"
#include "BrevonComposition/pipeline.h"
#include "BrevonEval/gateway/inference_queue.h"
#include "model-loading/model_container.h"
#include "model-runtime/cache/prompt_cache.h"
#include "model-runtime/language_model.h"
#include "tensor/eval.h"
#include "tests/testing/bundle_fixture.h"
#include "tests/testing/test_support.h"

namespace brevon::gateway {
namespace {

using composition::Composition;
using composition::CompositionRequest;
using json::Json;

// The suite composes twice from this same request, once to compute the system prompt cache and
// once to load it, so both models are set up alike. That matters because a cache is valid only for
// the model state that produced it.
CompositionRequest requestFor(const testing::TinyBundle& bundle) {
    using namespace composition;
    return CompositionRequest{
        .modelDir = bundle.modelDir,
        .bundlePath = bundle.bundlePath,
        .modelHubID = std::string(BrevonPipeline::modelHubID),
        .cacheLimit = 64 << 20,
        .systemPrompt = SystemPromptSource::bundled(),
        .adapter = AdapterSource::bundled(),
        .softPrompt = SoftPromptSource::bundled(),
        .steering = SteeringRequest(SteeringFeature::revolutionary, 0.5f, SteeringRequest::Mode::additive, {}),
        .systemPromptCache = SystemPromptCacheSource::bundled(),
        .ragSystemPromptCache = SystemPromptCacheSource::bundled(),
    };
}

// The bundle's prebuilt cache as the bundle builder makes it: the system turn, prefilled by the composed model.
void writeSystemPromptCache(const Composition& composition, const std::filesystem::path& path) {
    const Json system = {{"role", "system"}, {"content", *composition.systemPrompt}};
    const auto tokens =
        composition.tokenizer->upstream()->applyChatTemplate(Json::array({system}), std::nullopt, std::nullopt, false);
    // The model is handed out of the container's perform call so that the steps below can use it
    // directly.
    auto take = [](loading::ModelContext context) { return context.model; };
    auto model = async::syncWait(composition.container->perform(std::move(take)));
    auto cache = model->newCache(std::nullopt);
    // The token ids are copied into 32-bit integers to match the int32 type of the input array.
    std::vector<int32_t> narrow(tokens.begin(), tokens.end());
    // The input has shape {1, n}, a batch of one sequence. The logits are not read; the forward
    // pass is run for its effect on the cache, which it fills layer by layer.
    tensor::Array logits = (*model)(tensor::Array(narrow, {1, static_cast<int>(narrow.size())}, tensor::int32), cache);
    std::vector<tensor::Array> state;
    for (const auto& layer : cache) {
        for (const auto& array : layer->state()) state.push_back(array);
    }
    // The state arrays of all layers are evaluated together before the cache is saved.
    tensor::eval(state);
    runtime::savePromptCache(path, cache, {});
}

// One engine serves the whole suite, as composing a bundle is too costly to repeat per test. Tests
// must not change it; they create their own queues and sessions.
class CompositionEngineTest : public ::testing::Test {
protected:
    // The order matters: the first composition exists to compute the cache file, which must be in
    // the bundle before the second composition reads it. The engine is built from the second.
    static void SetUpTestSuite() {
        directory = new testing::TempDir();
        const auto bundle = testing::writeTinyBundle(*directory / "bundle");
        const Composition first = async::syncWait(composition::compose(requestFor(bundle)));
        writeSystemPromptCache(first, bundle.bundlePath / "PromptResources" / "system-prompt-cache.safetensors");
        engine = new std::shared_ptr<CompositionEngine>(
            std::make_shared<CompositionEngine>(async::syncWait(composition::compose(requestFor(bundle)))));
    }
    // The engine goes first because it was composed from files in the directory.
    static void TearDownTestSuite() {
        delete engine;
        delete directory;
    }

    // The gate runs four requests at a time and admits eight in total, so the two parallel
    // requests of the seed test neither wait nor get refused.
    static InferenceQueue makeQueue() {
        return InferenceQueue(*engine, false, nullptr, std::make_shared<ConcurrencyGate>(4, 8));
    }

    // Collects the pieces until next returns nothing. It talks to the session directly, so the
    // text is what the model produced, without the queue's handling, and the null flag means it
    // cannot be cancelled.
    static std::string rawReply(EngineSession& session, const std::string& prompt) {
        auto reply = session.reply(prompt, nullptr);
        std::string text;
        while (auto piece = reply->next()) text += *piece;
        return text;
    }

    static ChatCompletionRequest question(std::string text, std::optional<float> temperature, std::int64_t maxTokens) {
        ChatCompletionRequest request;
        request.messages = {{"user", std::move(text)}};
        request.temperature = temperature;
        request.max_tokens = maxTokens;
        return request;
    }

    // Raw pointers let the suite's teardown decide when and in which order these are destroyed,
    // instead of leaving it to static destruction at exit.
    static inline testing::TempDir* directory = nullptr;
    static inline std::shared_ptr<CompositionEngine>* engine = nullptr;
};

TEST_F(CompositionEngineTest, TheCachedSystemPromptAnswersLikeThePromptAsText) {
    ASSERT_TRUE((*engine)->composition().stages.softPromptApplied);
    ASSERT_TRUE((*engine)->hasSystemPromptCache(false));
    // Only the plain cache file was written, so the retrieval variant, asked for with true, is
    // absent. The fallback checked further down depends on this.
    ASSERT_FALSE((*engine)->hasSystemPromptCache(true));
    InferenceQueue queue = makeQueue();
    // Temperature 0 takes chance out of the sampling, so that two separate sessions can be
    // compared by their text.
    const auto plan = queue.makeGenerationPlan(question("Why do protests fail?", 0.0f, 8), std::nullopt);
    ASSERT_TRUE(plan.usesBundledSystemPrompt);

    auto fromCache = queue.buildModelInput(plan);
    ASSERT_EQ(fromCache->kind(), SessionKind::systemPromptCache);
    auto fromText = (*engine)->sessionFromInstructions(plan.systemPrompt, plan.parameters);
    const std::string cached = rawReply(*fromCache, plan.userPrompt);
    // Two empty replies would also be equal, so the comparison below means something only if there
    // is text.
    EXPECT_FALSE(cached.empty());
    EXPECT_EQ(cached, rawReply(*fromText, plan.userPrompt));

    // The retrieval alias finds no retrieval cache and starts from the prompt as text.
    auto rag = queue.makeGenerationPlan(question("Why?", 0.0f, 4), std::nullopt);
    rag.requiresRAG = true;
    EXPECT_EQ(queue.buildModelInput(rag)->kind(), SessionKind::instructions);

    // A history never uses the cache.
    ChatCompletionRequest withHistory = question("And then?", 0.0f, 4);
    // The earlier turns are inserted in front, because the question to answer has to remain the
    // last message.
    withHistory.messages.insert(withHistory.messages.begin(), {{"user", "Hello"}, {"assistant", "Hi."}});
    EXPECT_EQ(queue.buildModelInput(queue.makeGenerationPlan(withHistory, std::nullopt))->kind(), SessionKind::history);
    EXPECT_NO_THROW(queue.complete(withHistory));
}

TEST_F(CompositionEngineTest, TokenCountsArePlainEncodingsOfThePromptAndTheAnswer) {
    InferenceQueue queue = makeQueue();
    ChatCompletionRequest request = question("Name a river.", 0.0f, 10);
    request.messages.insert(request.messages.begin(), {{"user", "Hello"}, {"assistant", "Hi there."}});
    const auto completion = queue.complete(request);
    const auto& tokenizer = *(*engine)->composition().tokenizer;
    // The count is taken over the bare contents joined by newlines, system prompt first, without
    // role names or chat template markers. It is therefore not the length of the templated input.
    const std::string prompt = *(*engine)->composition().systemPrompt + "\nHello\nHi there.\nName a river.";
    EXPECT_EQ(completion.promptTokens, static_cast<std::int64_t>(tokenizer.encode(prompt).size()));
    EXPECT_EQ(completion.completionTokens, static_cast<std::int64_t>(tokenizer.encode(completion.text).size()));
    // The limit is the 10 passed as max_tokens: an answer that encodes to 10 tokens ends with
    // "length", one of 9 with "stop".
    EXPECT_EQ(completion.finishReason, completion.completionTokens >= 10 ? "length" : "stop");
}

TEST_F(CompositionEngineTest, ASeedGivesTheSameAnswerAtAnyConcurrency) {
    InferenceQueue queue = makeQueue();
    ChatCompletionRequest request = question("Tell me a story.", 0.7f, 12);
    request.seed = 42;
    const auto alone = queue.complete(request);
    // Both requests go through the same queue and may overlap, so a random state shared between
    // sessions could show up as a different answer.
    auto first = std::async(std::launch::async, [&] { return queue.complete(request); });
    auto second = std::async(std::launch::async, [&] { return queue.complete(request); });
    EXPECT_EQ(first.get(), alone);
    EXPECT_EQ(second.get(), alone);

    // The raw replies, at a temperature where seeds matter for this tiny model: the same seed agrees across
    // concurrent sessions, other seeds give other replies.
    request.temperature = 3.0f;
    auto plan = queue.makeGenerationPlan(request, std::nullopt);
    // Works on its own copy of the parameters and its own session, which lets two threads call it
    // at once while the plan is only read.
    auto replyWithSeed = [&](std::uint64_t seed) {
        auto parameters = plan.parameters;
        parameters.seed = seed;
        auto session = (*engine)->sessionFromInstructions(plan.systemPrompt, parameters);
        return rawReply(*session, plan.userPrompt);
    };
    auto one = std::async(std::launch::async, [&] { return replyWithSeed(42); });
    auto two = std::async(std::launch::async, [&] { return replyWithSeed(42); });
    const std::string a = one.get();
    EXPECT_EQ(two.get(), a);
    // Seeds 43 to 46 give up to four replies. Removing the reply of seed 42 must leave at least
    // one, so a single seed that happens to agree does not fail the test.
    std::set<std::string> others;
    for (std::uint64_t seed = 43; seed < 47; ++seed) others.insert(replyWithSeed(seed));
    others.erase(a);
    EXPECT_FALSE(others.empty());
}

TEST_F(CompositionEngineTest, ACancelledReplyEndsAtTheNextPiece) {
    InferenceQueue queue = makeQueue();
    const auto plan = queue.makeGenerationPlan(question("Count to one hundred.", 0.0f, 64), std::nullopt);
    auto session = (*engine)->sessionFromInstructions(plan.systemPrompt, plan.parameters);
    auto flag = std::make_shared<http::CancellationFlag>();
    auto reply = session->reply(plan.userPrompt, flag);
    // Waiting for a first piece makes sure that the cancellation hits a reply already under way,
    // not one that has yet to start.
    ASSERT_TRUE(reply->next());
    flag->cancel();
    EXPECT_EQ(reply->next(), std::nullopt);
    // Asking again after the end must still give nothing; the reply does not resume.
    EXPECT_EQ(reply->next(), std::nullopt);
}

}  // namespace
}  // namespace brevon::gateway

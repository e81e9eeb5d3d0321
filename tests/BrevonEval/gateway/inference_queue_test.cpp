/*
 * Runs an inference queue against a scripted engine and checks what it plans, what it starts and
 * what it returns. Each request goes through the concurrency gate, is turned into a generation
 * plan and is then played by the engine, which records the calls that the tests read back. The
 * gate is shared with the harness, so its counters show whether a slot was given back after
 * success, failure or cancellation. Tests with several threads first wait for a visible state,
 * such as one request in flight, before they take the next step. The last test drives the
 * soft-prompt phases directly, without a queue.
 */
#include "BrevonEval/gateway/inference_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "BrevonComposition/composition.h"
#include "BrevonEval/gateway/internal/soft_prompt_phases.h"
#include "BrevonEval/gateway/openai_error.h"
#include "BrevonEval/state/state_store.h"
#include "tests/testing/scripted_engine.h"
#include "tests/testing/test_support.h"

namespace brevon::gateway {
namespace {

using namespace std::chrono_literals;
using testing::ScriptedEngine;
using testing::ScriptedEngineOptions;
using Plan = InferenceQueue::GenerationPlan;
using Role = generation::Chat::Message::Role;

// Sets only the model and the messages, so limits, sampling values and seed stay unset and the
// queue's defaults apply unless a test fills them in afterwards.
ChatCompletionRequest request(std::vector<ChatMessage> messages, std::optional<std::string> model = std::nullopt) {
    ChatCompletionRequest r;
    r.model = std::move(model);
    r.messages = std::move(messages);
    return r;
}

ChatMessage user(std::string text) { return {"user", std::move(text)}; }
ChatMessage assistant(std::string text) { return {"assistant", std::move(text)}; }
ChatMessage system(std::string text) { return {"system", std::move(text)}; }

// The queue and the harness share the engine and the gate, so a test can read recorded calls and
// counters while requests run. The engine and the gate must stay declared before the queue:
// members are initialised in declaration order, and the queue's constructor receives both.
struct Harness {
    // The default limits of 2 and 8 reappear as the first two numbers of the ConcurrencyStats that
    // tests with a default harness expect, so changing them here breaks those comparisons.
    explicit Harness(ScriptedEngineOptions options, bool allowSystemOverride = false, std::int64_t concurrency = 2,
                     std::int64_t depth = 8, std::shared_ptr<state::ServerStateStore> store = nullptr)
        : engine(std::make_shared<ScriptedEngine>(std::move(options))),
          gate(std::make_shared<ConcurrencyGate>(concurrency, depth)),
          queue(engine, allowSystemOverride, std::move(store), gate) {}

    std::shared_ptr<ScriptedEngine> engine;
    std::shared_ptr<ConcurrencyGate> gate;
    InferenceQueue queue;
};

// The system prompt is a single word on purpose: token counts in these tests are word counts, so
// it adds exactly 1 to the expected prompt tokens.
ScriptedEngineOptions bundle(std::vector<std::string> pieces = {"Answer."}) {
    ScriptedEngineOptions options;
    options.pieces = std::move(pieces);
    options.systemPrompt = "BUNDLE";
    return options;
}

// Flattens the history into pairs of role name and content, which compare with == against the
// literals in the tables.
std::vector<std::pair<std::string, std::string>> historyOf(const Plan& plan) {
    std::vector<std::pair<std::string, std::string>> result;
    for (const auto& message : plan.history) {
        result.emplace_back(std::string(generation::Chat::rawValue(message.role)), message.content);
    }
    return result;
}

// Polls every millisecond until the condition holds and gives up after five seconds. It returns
// false instead of failing, so callers wrap it in ASSERT_TRUE; a condition that never comes true
// then ends the test instead of hanging it.
template <class Ready>
bool eventually(Ready ready) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!ready()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// The last user message becomes the prompt, and the user and assistant messages before it become
// the history. System text is collected from the whole list, even from behind the last user
// message, and joined with blank lines in the order preamble, bundled prompt, client text. With
// S1, Q, S2 the result is BUNDLE, S1, S2.
TEST(InferenceQueuePlanTest, MessagesBecomePromptHistoryAndSystemPrompt) {
    using History = std::vector<std::pair<std::string, std::string>>;
    struct Row {
        const char* name;
        std::vector<ChatMessage> messages;
        // The preamble is trimmed before use, and one made only of white space counts as absent,
        // so the bundled prompt then still counts as unchanged.
        std::optional<std::string> preamble;
        // Lets client system text take the place of the bundled prompt. It has no effect when the
        // client sends no system text, and a preamble still goes in front.
        bool override;
        std::string userPrompt;
        History history;
        std::optional<std::string> systemPrompt;
        // True only where the final prompt is exactly the bundled one. A preamble or client text
        // makes it false, even when the bundled text is still part of the result.
        bool usesBundled;
    } rows[] = {
        {"system, user, assistant, user",
         {system("S"), user("Q1"), assistant("A1"), user("Q2")},
         {},
         false,
         "Q2",
         {{"user", "Q1"}, {"assistant", "A1"}},
         "BUNDLE\n\nS",
         false},
        {"an assistant after the last user is ignored",
         {user("Q1"), assistant("A1")},
         {},
         false,
         "Q1",
         {},
         "BUNDLE",
         true},
        {"a system message after the last user joins",
         {user("Q1"), system("late")},
         {},
         false,
         "Q1",
         {},
         "BUNDLE\n\nlate",
         false},
        {"two system messages",
         {system("S1"), user("Q"), system("S2")},
         {},
         false,
         "Q",
         {},
         "BUNDLE\n\nS1\n\nS2",
         false},
        {"\"User\" is not a user", {{"User", "x"}, user("y")}, {}, false, "y", {}, "BUNDLE", true},
        {"a tool message is dropped",
         {user("a"), {"tool", "t"}, user("b")},
         {},
         false,
         "b",
         {{"user", "a"}},
         "BUNDLE",
         true},
        {"preamble in front", {user("Q")}, " Org rules \n", false, "Q", {}, "Org rules\n\nBUNDLE", false},
        {"blank preamble is absent", {user("Q")}, " \n\t ", false, "Q", {}, "BUNDLE", true},
        {"override without preamble", {system("S"), user("Q")}, {}, true, "Q", {}, "S", false},
        {"override with preamble", {system("S"), user("Q")}, "P", true, "Q", {}, "P\n\nS", false},
        {"override without client system text", {user("Q")}, {}, true, "Q", {}, "BUNDLE", true},
        {"an empty system message counts as none", {system(""), user("Q")}, {}, false, "Q", {}, "BUNDLE", true},
    };
    for (const auto& row : rows) {
        // The override is a constructor argument of the queue, so each row needs a harness of its
        // own.
        Harness harness(bundle(), row.override);
        const Plan plan = harness.queue.makeGenerationPlan(request(row.messages), row.preamble);
        EXPECT_EQ(plan.userPrompt, row.userPrompt) << row.name;
        EXPECT_EQ(historyOf(plan), row.history) << row.name;
        EXPECT_EQ(plan.systemPrompt, row.systemPrompt) << row.name;
        EXPECT_EQ(plan.usesBundledSystemPrompt, row.usesBundled) << row.name;
    }

    // Without a bundle prompt and without any system text there is no system prompt.
    ScriptedEngineOptions bare;
    Harness none(bare);
    EXPECT_EQ(none.queue.makeGenerationPlan(request({user("Q")}), std::nullopt).systemPrompt, std::nullopt);
}

// The three lists are an empty one, one whose role differs from "user" only in case, and one with
// known roles but no user. Comparing the whole serialised body also pins the key order and the
// absence of a code field.
TEST(InferenceQueuePlanTest, AConversationWithoutAUserMessageIsA400) {
    Harness harness(bundle());
    for (const auto& messages :
         std::vector<std::vector<ChatMessage>>{{}, {{"User", "x"}}, {system("S"), assistant("A")}}) {
        try {
            harness.queue.makeGenerationPlan(request(messages), std::nullopt);
            // Reached only when planning did not throw; without it a missing error would pass
            // unnoticed.
            ADD_FAILURE() << "planned";
        } catch (const OpenAIAbort& abort) {
            EXPECT_EQ(abort.status(), 400);
            EXPECT_EQ(
                abort.body().toJson().dump(),
                R"({"error":{"message":"messages[] must contain at least one user message","type":"invalid_request_error"}})");
        }
    }
}

TEST(InferenceQueuePlanTest, ParametersLimitsSeedAndAliasDemands) {
    Harness harness(bundle());
    // Plans without a preamble, so only the request's own fields can change the result.
    auto planOf = [&](const ChatCompletionRequest& r) { return harness.queue.makeGenerationPlan(r, std::nullopt); };

    const Plan defaults = planOf(request({user("Q")}));
    const auto& p = defaults.parameters;
    EXPECT_EQ(p.maxTokens, 2048);
    EXPECT_EQ(p.maxKVSize, 61440);
    EXPECT_EQ(p.kvBits, std::nullopt);
    EXPECT_EQ(p.kvGroupSize, 64);
    EXPECT_EQ(p.quantizedKVStart, 0);
    EXPECT_EQ(p.temperature, 0.7f);
    EXPECT_EQ(p.topP, 1.0f);
    EXPECT_EQ(p.topK, 0);
    EXPECT_EQ(p.minP, 0.0f);
    EXPECT_EQ(p.repetitionPenalty, 1.2f);
    EXPECT_EQ(p.repetitionContextSize, 1024);
    EXPECT_EQ(p.presencePenalty, std::nullopt);
    EXPECT_EQ(p.presenceContextSize, 20);
    EXPECT_EQ(p.frequencyPenalty, std::nullopt);
    EXPECT_EQ(p.frequencyContextSize, 20);
    EXPECT_EQ(p.prefillStepSize, 512);
    // The seed is held twice, in the plan and in the generation parameters, and the two must agree
    // whether it was chosen by the queue or sent by the client.
    EXPECT_EQ(p.seed, defaults.seed);
    EXPECT_EQ(defaults.softPromptActive, std::nullopt);
    EXPECT_FALSE(defaults.requiresRAG);

    // max_completion_tokens takes precedence whenever it is set, even if negative: 10 with -1
    // gives the full window of 61440, not 10. Values below zero or above the window become the
    // window, while 0 is kept as a real limit of no tokens.
    struct Limit {
        const char* name;
        std::optional<std::int64_t> maxTokens, maxCompletionTokens;
        int expected;
    } limits[] = {
        {"max_completion_tokens wins", 50, 100, 100},
        {"max_tokens alone", 50, {}, 50},
        {"zero stays zero", 0, {}, 0},
        {"above the window", 100000, {}, 61440},
        {"negative", -5, {}, 61440},
        {"negative completion limit", 10, -1, 61440},
        {"exactly the window", 61440, {}, 61440},
    };
    for (const auto& limit : limits) {
        auto r = request({user("Q")});
        r.max_tokens = limit.maxTokens;
        r.max_completion_tokens = limit.maxCompletionTokens;
        EXPECT_EQ(planOf(r).parameters.maxTokens, limit.expected) << limit.name;
    }

    auto sampled = request({user("Q")});
    // An explicit zero must survive; treating it as unset would bring back the default of 0.7.
    sampled.temperature = 0.0f;
    sampled.top_p = 0.5f;
    sampled.seed = 42;
    const Plan seeded = planOf(sampled);
    EXPECT_EQ(seeded.parameters.temperature, 0.0f);
    EXPECT_EQ(seeded.parameters.topP, 0.5f);
    EXPECT_EQ(seeded.seed, 42u);
    EXPECT_EQ(seeded.parameters.seed, 42u);
    // Without a client seed each plan gets its own, so two plans of an identical request must not
    // share one.
    EXPECT_NE(planOf(request({user("Q")})).seed, planOf(request({user("Q")})).seed);

    // The soft-prompt demand has three states: on, off, or none when the model name is not one of
    // the aliases. Names are matched with their exact case, so "Brevon-App-Rag" demands nothing,
    // just like an empty or absent model.
    struct Alias {
        std::optional<std::string> model;
        std::optional<bool> softPrompt;
        bool rag;
    } aliases[] = {
        {"brevon-app", true, false},
        {"brevon-app-rag", true, true},
        {"brevon-app-nosoft", false, false},
        {"brevon-app-rag-nosoft", false, true},
        {"brevon", {}, false},
        {"", {}, false},
        {std::nullopt, {}, false},
        {"Brevon-App-Rag", {}, false},
    };
    for (const auto& alias : aliases) {
        const Plan plan = planOf(request({user("Q")}, alias.model));
        EXPECT_EQ(plan.softPromptActive, alias.softPrompt) << alias.model.value_or("(none)");
        EXPECT_EQ(plan.requiresRAG, alias.rag) << alias.model.value_or("(none)");
    }
}

// A cache is used only when the prompt is the unchanged bundled one, there is no history, the soft
// prompt is on and the cache file can be read. If one of these fails, the session starts from the
// history or from the prompt as text.
TEST(InferenceQueueTest, SessionsStartFromTheCheapestCorrectState) {
    using Kind = SessionKind;
    struct Row {
        const char* name;
        std::vector<ChatMessage> messages;
        std::optional<std::string> model;
        // The state the engine was composed with, which applies to requests whose model demands
        // nothing. With it off, an empty model gets the prompt as text although the cache files
        // exist.
        bool composedWithSoftPrompt;
        bool cacheFiles;
        // The file exists but cannot be loaded. The request must still succeed by falling back to
        // the prompt as text.
        bool cacheUnreadable;
        Kind kind;
        // Empty for the two cache kinds, which are started without any prompt text; for the others
        // it is the full system prompt.
        std::optional<std::string> instructions;
        // The setting the engine is switched to before the call. One switch is expected per
        // request, even when the composed state already matches.
        bool softPromptSwitch;
    } rows[] = {
        {"bundled prompt, soft prompt on: the cache",
         {user("Q")},
         {},
         true,
         true,
         false,
         Kind::systemPromptCache,
         {},
         true},
        {"one earlier turn: the history",
         {user("Q0"), assistant("A0"), user("Q")},
         {},
         true,
         true,
         false,
         Kind::history,
         "BUNDLE",
         true},
        {"retrieval alias: the retrieval cache",
         {user("Q")},
         "brevon-app-rag",
         true,
         true,
         false,
         Kind::ragSystemPromptCache,
         {},
         true},
        {"soft prompt off: the prompt as text",
         {user("Q")},
         "brevon-app-nosoft",
         true,
         true,
         false,
         Kind::instructions,
         "BUNDLE",
         false},
        {"client system text: the prompt as text",
         {system("S"), user("Q")},
         "brevon-app",
         true,
         true,
         false,
         Kind::instructions,
         "BUNDLE\n\nS",
         true},
        {"no cache file", {user("Q")}, {}, true, false, false, Kind::instructions, "BUNDLE", true},
        {"unreadable cache: the prompt as text", {user("Q")}, {}, true, true, true, Kind::instructions, "BUNDLE", true},
        {"empty model restores the composed state (off)",
         {user("Q")},
         "",
         false,
         true,
         false,
         Kind::instructions,
         "BUNDLE",
         false},
        {"alias demand beats the composed state",
         {user("Q")},
         "brevon-app",
         false,
         true,
         false,
         Kind::systemPromptCache,
         {},
         true},
    };
    for (const auto& row : rows) {
        ScriptedEngineOptions options = bundle();
        options.softPromptApplied = row.composedWithSoftPrompt;
        // Both cache files are present or absent together, so the session kind shows that the
        // queue picked the right one and not merely the one it could find.
        options.systemPromptCache = row.cacheFiles;
        options.ragSystemPromptCache = row.cacheFiles;
        options.cacheUnreadable = row.cacheUnreadable;
        Harness harness(options);
        harness.queue.complete(request(row.messages, row.model));
        const auto calls = harness.engine->calls();
        // Must be an ASSERT, because the lines below read calls[0].
        ASSERT_EQ(calls.size(), 1u) << row.name;
        EXPECT_EQ(calls[0].kind, row.kind) << row.name;
        EXPECT_EQ(calls[0].instructions, row.instructions) << row.name;
        EXPECT_EQ(calls[0].userPrompt, "Q") << row.name;
        EXPECT_EQ(harness.engine->softPromptSwitches(), std::vector<bool>{row.softPromptSwitch}) << row.name;
    }
}

// Only the visible answer counts as completion tokens: in the reasoning row "Done now." gives 2,
// and the thoughts and tags give none. The finish reason is "length" when the limit ended the
// answer, including a limit of 0, and "stop" otherwise.
TEST(InferenceQueueTest, CompletionsCountTokensAndReportTheFinishReason) {
    struct Row {
        const char* name;
        std::vector<std::string> pieces;
        // Plays the pieces over and over, so the script has no end of its own and only the token
        // limit can stop it. With a limit of 2, "one " and "two " are kept, and the trailing space
        // is trimmed from the text.
        bool repeat;
        std::optional<std::int64_t> maxTokens;
        std::string text;
        std::int64_t completionTokens;
        std::string finishReason;
    } rows[] = {
        {"plain answer", {"Hello ", "there."}, false, {}, "Hello there.", 2, "stop"},
        {"reasoning removed",
         {"<think>", "plan it", "</think>", "\n\n", "Done now."},
         false,
         {},
         "Done now.",
         2,
         "stop"},
        {"unclosed reasoning: empty and stop", {"<think>", "still going"}, false, {}, "", 0, "stop"},
        {"max_tokens 0: length", {"Never"}, false, 0, "", 0, "length"},
        {"cut at the limit", {"one ", "two ", "three "}, true, 2, "one two", 2, "length"},
        {"answer shorter than the limit", {"one"}, false, 5, "one", 1, "stop"},
    };
    for (const auto& row : rows) {
        ScriptedEngineOptions options = bundle(row.pieces);
        options.repeat = row.repeat;
        Harness harness(options);
        // The same four messages serve all rows, so the prompt count stays fixed while the answer
        // varies. The earlier turn is included to show that history is counted too.
        auto r = request({system("Be brief."), user("a b"), assistant("c"), user("d e f")});
        r.max_tokens = row.maxTokens;
        const auto completion = harness.queue.complete(r);
        EXPECT_EQ(completion.text, row.text) << row.name;
        // "BUNDLE\n\nBe brief.", "a b", "c", "d e f" joined with line feeds: 3 + 2 + 1 + 3 words.
        EXPECT_EQ(completion.promptTokens, 9) << row.name;
        EXPECT_EQ(completion.completionTokens, row.completionTokens) << row.name;
        EXPECT_EQ(completion.finishReason, row.finishReason) << row.name;
    }
}

// Fragments passed to the callback carry no reasoning and no blank lines that follow it. Joined
// together, they equal the returned text.
TEST(InferenceQueueTest, StreamingDeliversTheVisibleFragmentsInOrder) {
    struct Row {
        const char* name;
        std::vector<std::string> pieces;
        // Once a reasoning block has closed, pieces pass through one by one. A short reply without
        // tags is held back until the end and then arrives as one fragment, so "Short" and "
        // reply" become a single call.
        std::vector<std::string> fragments;
        std::string text;
    } rows[] = {
        {"tagged reasoning", {"<think>", "plan", "</think>", "\n\n", "Hi", " there"}, {"Hi", " there"}, "Hi there"},
        {"short reply delivered by the flush", {"Short", " reply"}, {"Short reply"}, "Short reply"},
        {"no visible fragment", {"<think>", "only thoughts"}, {}, ""},
    };
    for (const auto& row : rows) {
        Harness harness(bundle(row.pieces));
        std::vector<std::string> fragments;
        const auto completion = harness.queue.stream(
            request({user("Q")}), [&](const std::string& fragment) { fragments.push_back(fragment); });
        EXPECT_EQ(fragments, row.fragments) << row.name;
        EXPECT_EQ(completion.text, row.text) << row.name;
        EXPECT_EQ(completion.finishReason, "stop") << row.name;
    }
}

// Each row fails at a different stage: planning, switching the soft prompt, delivering a fragment,
// and generating. That the 400 row also counts as one finished request shows that planning happens
// after admission.
TEST(InferenceQueueTest, TheGateIsReleasedOnEveryPathAfterAdmission) {
    struct Row {
        const char* name;
        // Changes the options before the harness is built, since the engine takes its copy of them
        // at construction.
        std::function<void(ScriptedEngineOptions&)> setUp;
        std::function<void(const InferenceQueue&)> run;
    } rows[] = {
        {"a 400", [](ScriptedEngineOptions&) {},
         [](const InferenceQueue& queue) { queue.complete(request({assistant("A")})); }},
        {"a soft-prompt error", [](ScriptedEngineOptions& options) { options.softPromptAvailable = false; },
         [](const InferenceQueue& queue) { queue.complete(request({user("Q")}, "brevon-app")); }},
        {"a callback error",
         [](ScriptedEngineOptions& options) {
             // The answer has visible text, so the callback is called and its exception has to
             // travel out through the queue while the slot is held.
             options.pieces = {"A.\n\n", "B"};
         },
         [](const InferenceQueue& queue) {
             queue.stream(request({user("Q")}), [](const std::string&) { throw std::runtime_error("write failed"); });
         }},
        {"a generation failure", [](ScriptedEngineOptions& options) { options.failAfterPieces = 1; },
         [](const InferenceQueue& queue) { queue.complete(request({user("Q")})); }},
    };
    for (const auto& row : rows) {
        ScriptedEngineOptions options = bundle();
        row.setUp(options);
        Harness harness(options);
        EXPECT_ANY_THROW(row.run(harness.queue)) << row.name;
        // 2 and 8 are the harness's limits, the next two zeros mean that nothing runs or waits,
        // and the 1 is the request that held a slot although it failed. The final 0 means that
        // none was refused.
        EXPECT_EQ(harness.gate->stats(), (ConcurrencyStats{2, 8, 0, 0, 1, 0})) << row.name;
    }

    // The composition's error reaches the caller unchanged.
    ScriptedEngineOptions noSoftPrompt = bundle();
    noSoftPrompt.softPromptAvailable = false;
    Harness harness(noSoftPrompt);
    EXPECT_THROW(harness.queue.complete(request({user("Q")}, "brevon-app")), composition::CompositionError);
}

TEST(InferenceQueueTest, AFullGateIsA503AndThePreambleIsReadFromTheStore) {
    // Declared before the store and the harness, so the directory outlives everything that uses
    // it.
    testing::TempDir dir;
    auto store = std::make_shared<state::ServerStateStore>(dir.path());
    store->updateOrgPreamble("Org rules");
    ScriptedEngineOptions options = bundle({"slow"});
    options.pieceDelay = 300ms;
    // With one slot and a depth of 1, a single running request fills the gate, so a second one is
    // refused at once instead of being queued.
    Harness harness(options, false, 1, 1, store);

    // The task borrows the harness by reference. The future is declared after it and its
    // destructor waits for the task, so the harness stays alive even if an assertion leaves the
    // test early.
    auto running = std::async(std::launch::async, [&] { return harness.queue.complete(request({user("Q")})); });
    // The second request may start only once the first holds the slot; otherwise it could be the
    // one admitted.
    ASSERT_TRUE(eventually([&] { return harness.gate->stats().inFlight == 1; }));
    try {
        harness.queue.complete(request({user("Q")}));
        ADD_FAILURE() << "admitted";
    } catch (const OpenAIAbort& abort) {
        EXPECT_EQ(abort.status(), 503);
        EXPECT_EQ(abort.retryAfterSeconds(), 1);
        EXPECT_EQ(
            abort.body().toJson().dump(),
            R"({"error":{"message":"Server is busy. Try again shortly.","type":"server_error","code":"server_overloaded"}})");
    }
    EXPECT_EQ(running.get().text, "slow");
    // One request finished and one was refused, and the refusal did not disturb the one that was
    // running.
    EXPECT_EQ(harness.gate->stats(), (ConcurrencyStats{1, 1, 0, 0, 1, 1}));
    // Nothing in the request carries the preamble, so it can only have come from the store. It
    // also keeps the prompt from counting as the plain bundled one, hence text instructions.
    EXPECT_EQ(harness.engine->calls().at(0).instructions, "Org rules\n\nBUNDLE");
}

TEST(InferenceQueueTest, ACancelledGenerationStopsWithinAPieceAndCarriesItsCounts) {
    for (const bool streaming : {false, true}) {
        ScriptedEngineOptions options = bundle({"word "});
        // The script never ends by itself, and the default limit of 2048 tokens at 40 ms each lies
        // about 82 seconds away, so an early end can only come from the cancellation.
        options.repeat = true;
        options.pieceDelay = 40ms;
        Harness harness(options);
        auto flag = std::make_shared<http::CancellationFlag>();
        std::atomic<std::chrono::steady_clock::time_point> cancelledAt{};
        auto run = std::async(std::launch::async, [&] {
            if (streaming)
                return harness.queue.stream(
                    request({user("Q")}), [](const std::string&) {}, flag);
            return harness.queue.complete(request({user("Q")}), flag);
        });
        // Waits for three pieces, so that the cancellation meets a generation in progress and
        // there are counts to report.
        ASSERT_TRUE(eventually([&] {
            auto calls = harness.engine->calls();
            return !calls.empty() && calls[0].piecesPlayed >= 3;
        }));
        cancelledAt = std::chrono::steady_clock::now();
        flag->cancel();
        // Read after the flag is set: read before, a test thread held up between the read and the flag
        // would see pieces that played before the cancellation.
        const std::size_t playedAtCancel = harness.engine->calls()[0].piecesPlayed;
        try {
            run.get();
            ADD_FAILURE() << "finished";
        } catch (const GenerationCancelled& cancelled) {
            const auto call = harness.engine->calls().at(0);
            // At most the piece under way when the flag was set still comes.
            EXPECT_LE(call.piecesPlayed, playedAtCancel + 1);
            // The limit is generous next to one 40 ms piece, to allow for a slow machine, yet far
            // below the time the token limit would take.
            EXPECT_LT(std::chrono::steady_clock::now() - cancelledAt.load(), 2s);
            // The engine was handed the client's flag.
            EXPECT_TRUE(call.cancelledAtEnd);
            // "BUNDLE\nQ" and the words played so far.
            EXPECT_EQ(cancelled.promptTokens(), 2);
            EXPECT_EQ(cancelled.completionTokens(), static_cast<std::int64_t>(call.piecesPlayed));
            EXPECT_GE(call.piecesPlayed, 3u);
        }
        // A request cancelled while it runs gives its slot back and counts as one that ran, not as
        // one refused.
        EXPECT_EQ(harness.gate->stats(), (ConcurrencyStats{2, 8, 0, 0, 1, 0})) << streaming;
    }
}

TEST(InferenceQueueTest, AWaitingRequestWhoseClientLeftNeverRuns) {
    // The first request holds the one slot for two seconds, so the second is surely queued behind it even
    // when a loaded machine is slow to start its thread (with one 200 ms piece it was sometimes admitted).
    ScriptedEngineOptions options = bundle(std::vector<std::string>(10, "slow "));
    options.pieceDelay = 200ms;
    // The depth of 4 leaves room behind the single slot, so the second request waits instead of
    // getting a 503.
    Harness harness(options, false, 1, 4);
    auto running = std::async(std::launch::async, [&] { return harness.queue.complete(request({user("first")})); });
    ASSERT_TRUE(eventually([&] { return harness.gate->stats().inFlight == 1; }));
    auto flag = std::make_shared<http::CancellationFlag>();
    auto waiting =
        std::async(std::launch::async, [&] { return harness.queue.complete(request({user("gone")}), flag); });
    // Cancelling before the request is queued would test a different path, so the flag is set only
    // once the gate reports it as waiting.
    ASSERT_TRUE(eventually([&] { return harness.gate->stats().queued == 1; }));
    flag->cancel();
    try {
        waiting.get();
        ADD_FAILURE() << "ran";
    } catch (const GenerationCancelled& cancelled) {
        // Both counts are zero because the request never reached generation, whereas a cancelled
        // running request reports its prompt tokens as well.
        EXPECT_EQ(cancelled.promptTokens(), 0);
        EXPECT_EQ(cancelled.completionTokens(), 0);
    }
    EXPECT_EQ(harness.gate->stats().queued, 0);
    // The first request must finish before the final counters are read, since it may still hold
    // the slot at this point.
    running.get();
    ASSERT_EQ(harness.engine->calls().size(), 1u);
    EXPECT_EQ(harness.engine->calls()[0].userPrompt, "first");
    // The withdrawn request appears in neither of the last two counters: it never held a slot and
    // was not refused.
    EXPECT_EQ(harness.gate->stats(), (ConcurrencyStats{1, 4, 0, 0, 1, 0}));
}

// Mixes requests that want the soft prompt on, off, or as composed, and then checks from the
// recorded times that calls with different settings never ran together.
TEST(InferenceQueueTest, SoftPromptPhasesNeverOverlapAndEveryRequestRuns) {
    ScriptedEngineOptions options = bundle({"a ", "b ", "c"});
    options.pieceDelay = 3ms;
    // Eight slots let calls overlap, and the depth of 64 is larger than the 40 requests, so none
    // can be refused.
    Harness harness(options, false, 8, 64);
    const std::optional<std::string> models[] = {"brevon-app", "brevon-app-nosoft", std::nullopt};
    std::vector<std::future<InferenceQueue::Completion>> runs;
    for (int i = 0; i < 40; ++i) {
        runs.push_back(std::async(std::launch::async, [&, i] {
            return harness.queue.complete(request({user("Q" + std::to_string(i))}, models[i % 3]));
        }));
    }
    // Collecting every result first means that all calls have ended, which the comparison below
    // relies on when it reads their end times. It also rethrows an error from any request.
    for (auto& run : runs) EXPECT_EQ(run.get().text, "a b c");

    const auto calls = harness.engine->calls();
    ASSERT_EQ(calls.size(), 40u);
    EXPECT_EQ(harness.engine->conflictingSwitches(), 0u);
    // Guards against an empty success: if the calls ran strictly one after another, the overlap
    // checks would pass without testing anything.
    bool sameSettingOverlap = false;
    for (std::size_t i = 0; i < calls.size(); ++i) {
        EXPECT_EQ(calls[i].softPromptAtStart, calls[i].softPromptAtEnd) << i;
        for (std::size_t j = i + 1; j < calls.size(); ++j) {
            // Two intervals overlap when each starts before the other ends: 0 to 9 and 5 to 12 do,
            // because 0 < 12 and 5 < 9, while 0 to 5 and 5 to 9 do not.
            const bool overlap = calls[i].start < *calls[j].end && calls[j].start < *calls[i].end;
            if (!overlap) continue;
            EXPECT_EQ(calls[i].softPromptAtStart, calls[j].softPromptAtStart) << i << " overlaps " << j;
            sameSettingOverlap = true;
        }
    }
    EXPECT_TRUE(sameSettingOverlap);
    EXPECT_EQ(harness.gate->stats(), (ConcurrencyStats{8, 64, 0, 0, 40, 0}));
}

// Entry is in order of arrival across settings: a request whose setting is already running still
// waits behind an earlier one of the other setting. Otherwise a steady flow of one setting could
// keep the other out forever.
TEST(SoftPromptPhasesTest, AWaiterOfTheOtherSettingIsNotOvertaken) {
    internal::SoftPromptPhases phases;
    ASSERT_TRUE(phases.enter(true, nullptr));
    // Hands out increasing numbers on entry, so the values stored by the two threads show who got
    // in first.
    std::atomic<int> step{0};
    std::atomic<int> offRanAt{0};
    std::atomic<int> lateOnRanAt{0};
    std::thread off([&] {
        ASSERT_TRUE(phases.enter(false, nullptr));
        offRanAt = ++step;
        std::this_thread::sleep_for(20ms);
        phases.leave();
    });
    ASSERT_TRUE(eventually([&] { return phases.waiting() == 1; }));  // the off request waits first
    std::thread lateOn([&] {
        ASSERT_TRUE(phases.enter(true, nullptr));  // its setting runs, but an off request waits ahead of it
        lateOnRanAt = ++step;
        phases.leave();
    });
    ASSERT_TRUE(eventually([&] { return phases.waiting() == 2; }));
    // Gives a waiter that was wrongly let in time to show itself before the step counter is
    // checked.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(step.load(), 0);
    EXPECT_EQ(phases.phase(), true);
    // Ends the on phase held by this thread. The off request then gets in as step 1, and the late
    // on request only after it has left, as step 2.
    phases.leave();
    off.join();
    lateOn.join();
    EXPECT_EQ(offRanAt.load(), 1);
    EXPECT_EQ(lateOnRanAt.load(), 2);
    EXPECT_EQ(phases.phase(), std::nullopt);

    // A waiter that is withdrawn lets the ones behind it in.
    ASSERT_TRUE(phases.enter(true, nullptr));
    // Declared before the future that uses its address, so it still exists when the future's
    // destructor waits for the task.
    http::CancellationFlag gone;
    auto withdrawn = std::async(std::launch::async, [&] { return phases.enter(false, &gone); });
    ASSERT_TRUE(eventually([&] { return phases.waiting() == 1; }));
    auto behind = std::async(std::launch::async, [&] { return phases.enter(true, nullptr); });
    ASSERT_TRUE(eventually([&] { return phases.waiting() == 2; }));
    // It wants the setting that is running, so only the off request ahead of it can be holding it
    // back.
    EXPECT_EQ(behind.wait_for(20ms), std::future_status::timeout);
    // Nobody has left the running phase here; withdrawing the waiter in front is enough to let the
    // one behind join.
    gone.cancel();
    EXPECT_FALSE(withdrawn.get());
    EXPECT_TRUE(behind.get());
    // Two entries succeeded, this thread's and the one behind, so two leaves are due. The
    // withdrawn enter returned false and must not be paired with one.
    phases.leave();
    phases.leave();
    EXPECT_EQ(phases.phase(), std::nullopt);
}

}  // namespace
}  // namespace brevon::gateway

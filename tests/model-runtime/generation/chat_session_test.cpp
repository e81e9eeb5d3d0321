/*
 * Runs whole chat sessions against a scripted model and the real Qwen3 tokenizer, then checks both
 * the replies and the token ids left in the caches. Fixture supplies the model, the input
 * processor and the tokenizer through a source callback, sessionTokens reads a session's caches
 * back through a saved file, and promptOf renders the ids that a list of messages should have
 * produced. Comparing the two shows what a turn fed to the model. A turn may still be running when
 * its stream is dropped, so the test that drops streams synchronizes before it reads the caches.
 */
#include "model-runtime/generation/chat_session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "model-runtime/cache/prompt_cache.h"
#include "model-runtime/generation/message_generator.h"
#include "tests/model-runtime/generation/library_tokenizer.h"
#include "tests/model-runtime/generation/test_model.h"
#include "tests/testing/test_support.h"

namespace brevon::generation {
namespace {

using testing::cachedTokens;
using testing::TestModel;

constexpr int kVocabulary = 151669;

std::vector<TokenId> words(const std::string& text) { return testing::qwen3Tokenizer()->encode(text, false); }
TokenId endOfTurn() { return *testing::qwen3Tokenizer()->convertTokenToId("<|im_end|>"); }
std::string decode(const std::vector<TokenId>& ids) { return testing::qwen3Tokenizer()->decode(ids); }

// Each reply depends on the whole conversation in the caches; after a few words it ends the turn.
TestModel::Rule conversationRule() {
    const auto vocabulary = words(" alpha beta gamma delta epsilon zeta eta theta");
    const auto turnEnd = endOfTurn();
    // Both values are captured by copy because the rule outlives this function.
    return [vocabulary, turnEnd](const std::vector<TokenId>& history) -> TokenId {
        // Words since the last start of a turn.
        size_t since = 0;
        for (size_t i = history.size(); i > 0 && history[i - 1] != turnEnd; --i) ++since;
        // A history that already ends in the end-of-turn token gets the same token again; more
        // than 40 tokens without one also end the turn.
        if (history.back() == turnEnd || since > 40) return turnEnd;
        std::int64_t sum = 0;
        // The position weights run from 1 to 7 and repeat, so order matters as well as content:
        // ids 10, 20 give 10 + 40 = 50, but 20, 10 give 20 + 20 = 40.
        for (size_t i = 0; i < history.size(); ++i) sum += history[i] * static_cast<std::int64_t>(i % 7 + 1);
        std::int64_t generated = 0;
        // Counts backwards over the reply words at the end of the history and stops at the first
        // other token, which leaves the words of earlier replies out.
        for (size_t i = history.size();
             i > 0 && vocabulary.end() != std::find(vocabulary.begin(), vocabulary.end(), history[i - 1]); --i) {
            ++generated;
        }
        // After four words in a row the turn ends, well inside the fixture's limit of 16 tokens,
        // so replies end with the stop token and not by length.
        if (generated >= 4) return turnEnd;
        return vocabulary[static_cast<size_t>(sum % static_cast<std::int64_t>(vocabulary.size()))];
    };
}

// Fails the first `failures` preparations.
class FlakyProcessor : public UserInputProcessor {
public:
    FlakyProcessor(std::shared_ptr<const UserInputProcessor> inner, int failures)
        : inner_(std::move(inner)), failures_(failures) {}
    LMInput prepare(const UserInput& input) const override {
        // The old value is compared, so with failures set to 1 the first call sees 1 and throws,
        // and the second sees 0 and goes through.
        if (failures_-- > 0) throw std::runtime_error("template failed");
        return inner_->prepare(input);
    }

private:
    std::shared_ptr<const UserInputProcessor> inner_;
    mutable std::atomic<int> failures_;
};

// Holds the parts that sessions share. Members may be replaced before a session is built, since
// source() gives out whatever they hold when its callback runs.
struct Fixture {
    std::shared_ptr<TestModel> model = std::make_shared<TestModel>(kVocabulary, conversationRule());
    std::shared_ptr<const UserInputProcessor> processor =
        std::make_shared<ChatTemplateInputProcessor>(testing::qwen3Tokenizer());
    std::atomic<int> reads{0};

    ChatModelSource source() {
        // Captures the fixture itself, so the fixture must outlive the sessions and the turns
        // still running in them.
        return [this] {
            ++reads;
            return ChatModelParts{model, processor, testing::qwen3Tokenizer(), {}};
        };
    }
    static ChatSession::Options options(std::optional<std::string> instructions = std::nullopt) {
        ChatSession::Options o;
        o.instructions = std::move(instructions);
        o.generateParameters.temperature = 0;
        o.generateParameters.maxTokens = 16;
        return o;
    }
};

// The token ids the session's caches hold, through a prompt-cache file.
std::vector<TokenId> sessionTokens(ChatSession& session) {
    // Works only once the session has caches; before that saveCache throws. The directory has to
    // exist until the file is loaded again.
    brevon::testing::TempDir dir;
    session.saveCache(dir / "cache.safetensors");
    return cachedTokens(runtime::loadPromptCache(dir / "cache.safetensors").first);
}

std::vector<TokenId> promptOf(const std::vector<Chat::Message>& messages) {
    ChatTemplateInputProcessor processor(testing::qwen3Tokenizer());
    return processor.prepare(UserInput(messages)).text.tokens.toVector<TokenId>();
}

TEST(ChatSession, SecondTurnContinuesFromTheCachesAndMatchesAFreshGeneration) {
    Fixture f;
    ChatSession session(f.source(), Fixture::options("Be brief."));
    const std::string first = session.respond("Hi there");
    EXPECT_FALSE(first.empty());
    const auto afterFirst = sessionTokens(session);
    const auto firstPrompt = promptOf({Chat::Message::system("Be brief."), Chat::Message::user("Hi there")});
    // The three-iterator std::equal reads as many ids from the second range as the first holds, so
    // the size is checked first; the rest of the caches is the reply.
    ASSERT_GE(afterFirst.size(), firstPrompt.size());
    EXPECT_TRUE(std::equal(firstPrompt.begin(), firstPrompt.end(), afterFirst.begin()));
    EXPECT_EQ(afterFirst.back(), endOfTurn());  // the stop token was fed to the model

    const std::string second = session.respond("Tell me more");
    const auto afterSecond = sessionTokens(session);
    // The second prompt is again the system message and the new message, appended to the caches.
    auto whole = afterFirst;
    const auto secondPrompt = promptOf({Chat::Message::system("Be brief."), Chat::Message::user("Tell me more")});
    whole.insert(whole.end(), secondPrompt.begin(), secondPrompt.end());
    ASSERT_GE(afterSecond.size(), whole.size());
    EXPECT_TRUE(std::equal(whole.begin(), whole.end(), afterSecond.begin()));

    // A fresh generation over the whole history gives the same reply.
    GenerateParameters parameters = Fixture::options().generateParameters;
    // Starts from new caches with the ids the second turn had seen by the end of its prompt, so
    // equal replies show that continuing from caches loses nothing.
    auto fresh = generate(whole, parameters, f.model, testing::qwen3Tokenizer(), std::nullopt,
                          [](const std::vector<TokenId>&) { return GenerateDisposition::more; });
    EXPECT_EQ(fresh.output, second);
    EXPECT_NE(first, second);
}

TEST(ChatSession, HistoryAndPrebuiltCacheStarts) {
    Fixture f;
    const std::vector<Chat::Message> history = {Chat::Message::user("One"), Chat::Message::assistant("Two"),
                                                Chat::Message::user("Three")};
    ChatSession withHistory(f.source(), history, Fixture::options("Sys"));
    withHistory.respond("Four");
    // The expected order is instructions, then the given history, then the new message, all
    // rendered as one prompt.
    auto messages = std::vector<Chat::Message>{Chat::Message::system("Sys")};
    messages.insert(messages.end(), history.begin(), history.end());
    messages.push_back(Chat::Message::user("Four"));
    const auto expectedPrompt = promptOf(messages);
    const auto held = sessionTokens(withHistory);
    EXPECT_TRUE(std::equal(expectedPrompt.begin(), expectedPrompt.end(), held.begin()));

    // A prebuilt cache without instructions: the first prompt is only the new message.
    KVCacheList prebuilt = f.model->newCache(std::nullopt);
    (*f.model)(tensor::expandDims(tokenArray(words("Prebuilt system prompt")), 0), prebuilt);
    ChatSession fromCache(f.source(), prebuilt, Fixture::options());
    EXPECT_EQ(sessionTokens(fromCache), words("Prebuilt system prompt"));  // saved before any turn
    fromCache.respond("Question");
    auto expected = words("Prebuilt system prompt");
    const auto question = promptOf({Chat::Message::user("Question")});
    expected.insert(expected.end(), question.begin(), question.end());
    const auto after = sessionTokens(fromCache);
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), after.begin()));
}

TEST(ChatSession, SaveCacheNeedsCaches) {
    Fixture f;
    ChatSession fresh(f.source(), Fixture::options());
    brevon::testing::TempDir dir;
    // Reaching the line after saveCache means that nothing was thrown, so it is reported as a
    // failure; other exception types are not caught here and fail the test too.
    auto expectNoCache = [&](ChatSession& session) {
        try {
            session.saveCache(dir / "c.safetensors");
            ADD_FAILURE() << "saved without caches";
        } catch (const ChatSessionError& error) {
            EXPECT_STREQ(error.what(),
                         "No KV cache is available. Call respond() or streamResponse() before saveCache(to:).");
        }
    };
    expectNoCache(fresh);
    // A history handed to the constructor is not run through the model until the first turn, so
    // there is nothing to save yet.
    ChatSession fromHistory(f.source(), std::vector<Chat::Message>{Chat::Message::user("x")}, Fixture::options());
    expectNoCache(fromHistory);
    fresh.respond("Hello");
    fresh.saveCache(dir / "c.safetensors");
    fresh.clear();
    expectNoCache(fresh);
}

TEST(ChatSession, FailedPreparationEndsTheTurnAndTheHistoryIsGone) {
    Fixture f;
    // The argument is evaluated before the assignment, so the wrapper keeps the original processor
    // and not itself.
    f.processor = std::make_shared<FlakyProcessor>(f.processor, 1);
    ChatSession session(f.source(), std::vector<Chat::Message>{Chat::Message::user("Old")}, Fixture::options());
    EXPECT_THROW(session.respond("New"), std::runtime_error);
    // The one planned failure is used up, so this turn goes through. The history went with the
    // failed turn: the caches hold the new message but no trace of the old one.
    session.respond("Again");
    const auto held = sessionTokens(session);
    EXPECT_EQ(decode(held).find("Old"), std::string::npos);
    EXPECT_NE(decode(held).find("Again"), std::string::npos);
}

TEST(ChatSession, AGenerationFailingMidStreamHasEndedBeforeTheTurnReleasesTheSession) {
    // Every turn gets a model of its own whose release is slow; its last holder is the generation thread.
    struct SlowlyReleased : TestModel {
        SlowlyReleased(Rule rule, std::atomic<int>& alive) : TestModel(kVocabulary, std::move(rule)), alive(alive) {
            ++alive;
        }
        // The delay makes an early return visible: if the caller got its exception while the
        // thread still held the model, alive would still be 1.
        ~SlowlyReleased() override {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            --alive;
        }
        std::atomic<int>& alive;
    };
    const TokenId on = words(" on")[0];
    // Fails at the third generated token, on the generation thread.
    auto rule = [on](const std::vector<TokenId>& history) -> TokenId {
        if (std::count(history.begin(), history.end(), on) >= 3) throw std::runtime_error("forward failed");
        return on;
    };
    std::atomic<int> alive{0};
    auto processor = std::make_shared<ChatTemplateInputProcessor>(testing::qwen3Tokenizer());
    ChatModelSource source = [&] {
        // Nothing here keeps the model, so it is destroyed as soon as the turn's own holders let
        // go.
        return ChatModelParts{std::make_shared<SlowlyReleased>(rule, alive), processor, testing::qwen3Tokenizer(), {}};
    };
    auto options = Fixture::options();
    options.generateParameters.maxTokens = 50;
    ChatSession session(source, options);
    for (int turn = 0; turn < 2; ++turn) {
        SCOPED_TRACE(turn);
        try {
            session.respond("Go");
            ADD_FAILURE() << "the generation's failure was not passed on";
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), "forward failed");
        }
        // The failure reaches the caller only after the turn let go of the session, and by then the
        // generation thread has ended and dropped the model.
        EXPECT_EQ(alive.load(), 0);
    }
}

TEST(ChatSession, ResponseStreamKeepsTextOnlyAndDetailsKeepEverything) {
    Fixture f;
    const auto callText = words("<tool_call>\n{\"name\": \"lookup\", \"arguments\": {}}\n</tool_call>");
    const auto reply = words("Done");
    // Replies "Done", a tool call, then ends; the prompt length varies, so script by what was generated.
    const TokenId toolResponse = *testing::qwen3Tokenizer()->convertTokenToId("<tool_response>");
    f.model =
        std::make_shared<TestModel>(kVocabulary, [callText, reply, toolResponse](const std::vector<TokenId>& history) {
            // The first pass calls the tool; once a tool response is in the conversation the model only answers.
            std::vector<TokenId> script = reply;
            // Without this check the model would call the tool on each pass, and a dispatching
            // session would go round until something else stopped it.
            if (std::find(history.begin(), history.end(), toolResponse) == history.end()) {
                script.insert(script.end(), callText.begin(), callText.end());
            }
            // Searches from the end for the last assistant header. Its distance from the end
            // counts the tokens after it; with the line break and one reply token that is 2, and
            // less 1 gives index 1 in the script.
            const auto start =
                std::find(history.rbegin(), history.rend(), *testing::qwen3Tokenizer()->convertTokenToId("assistant"));
            size_t generated = static_cast<size_t>(start - history.rbegin()) - 1;  // after "assistant\n"
            return generated < script.size() ? script[generated] : endOfTurn();
        });
    ChatSession session(f.source(), Fixture::options());
    EXPECT_EQ(session.respond("Go"), "Done");

    auto details = session.streamDetails("Go again");
    int infos = 0, calls = 0;
    std::string text;
    while (auto event = details.next()) {
        if (event->info()) ++infos;
        if (event->toolCall()) ++calls;
        if (event->chunk()) text += *event->chunk();
    }
    EXPECT_EQ(infos, 1);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(text, "Done");

    // With a dispatcher the call is run and its result fed back in a second pass.
    std::vector<std::string> dispatched;
    auto options = Fixture::options();
    options.toolDispatch = [&](const tools::ToolCall& call) {
        dispatched.push_back(call.function.name);
        return std::string("result");
    };
    options.generateParameters.maxTokens = 40;
    ChatSession dispatching(f.source(), options);
    auto stream = dispatching.streamDetails("Use the tool");
    infos = calls = 0;
    while (auto event = stream.next()) {
        if (event->info()) ++infos;
        if (event->toolCall()) ++calls;
    }
    // A dispatched call is used up by the session and does not appear as an event.
    EXPECT_EQ(calls, 0);
    EXPECT_GE(dispatched.size(), 1u);
    // Each dispatch leads to one more pass, and each pass reports its own info: one call gives
    // two.
    EXPECT_EQ(infos, static_cast<int>(dispatched.size()) + 1);
    EXPECT_NE(decode(sessionTokens(dispatching)).find("<|im_start|>user\n<tool_response>\nresult\n</tool_response>"),
              std::string::npos)
        << decode(sessionTokens(dispatching));
}

TEST(ChatSession, CancelledTurnReleasesTheSessionAndKeepsItsTokens) {
    Fixture f;
    // The chain has no links, so the model repeats this one word and never ends the turn itself.
    f.model = std::make_shared<TestModel>(kVocabulary, TestModel::chain({}, words(" on")[0]));
    auto options = Fixture::options();
    options.generateParameters.maxTokens = std::nullopt;  // endless
    ChatSession session(f.source(), options);
    {
        auto stream = session.streamResponse("Go on");
        auto chunk = stream.next();
        ASSERT_TRUE(chunk.has_value());
    }  // dropped
    // Dropping the stream only asks the turn to stop; the wait ensures that it is over before its
    // caches are read.
    session.synchronize();
    const auto held = sessionTokens(session);
    EXPECT_EQ(held.back(), words(" on")[0]);

    // A turn whose stream is dropped before it runs still prefills its prompt.
    ChatSession later(f.source(), options);
    { auto dropped = later.streamResponse("Queued"); }
    later.synchronize();
    EXPECT_NE(decode(sessionTokens(later)).find("Queued"), std::string::npos);
}

TEST(ChatSession, ConcurrentSessionsOnOneModelMatchSequentialOnes) {
    Fixture f;
    const std::vector<std::string> questions = {"first", "second question", "third one", "fourth"};
    auto ask = [&](const std::string& question) {
        ChatSession session(f.source(), Fixture::options("Sys"));
        return session.respond(question);
    };
    std::vector<std::string> sequential;
    for (const auto& q : questions) sequential.push_back(ask(q));
    // Sized up front so that each thread writes only its own element and no lock is needed.
    std::vector<std::string> concurrent(questions.size());
    std::vector<std::thread> threads;
    for (size_t i = 0; i < questions.size(); ++i) threads.emplace_back([&, i] { concurrent[i] = ask(questions[i]); });
    for (auto& t : threads) t.join();
    EXPECT_EQ(concurrent, sequential);
}

TEST(ChatSession, TurnsOfOneSessionRunInCallOrder) {
    Fixture f;
    ChatSession session(f.source(), Fixture::options());
    auto a = session.streamResponse("Apple");
    auto b = session.streamResponse("Banana");
    // The later turn is read first, so the order found in the caches comes from the calls and not
    // from the reading; the unread first turn must not block the second.
    while (b.next()) {
    }
    while (a.next()) {
    }
    const std::string held = decode(sessionTokens(session));
    ASSERT_NE(held.find("user\nBanana"), std::string::npos);
    // If the first message were missing, find would return npos, the largest size_t, and the
    // comparison would fail as well.
    EXPECT_LT(held.find("user\nApple"), held.find("user\nBanana"));
}

TEST(ChatSession, FailingDispatcherEndsTheTurnAndLaterCallsAreNotMade) {
    Fixture f;
    const auto call = words("<tool_call>\n{\"name\": \"step\", \"arguments\": {}}\n</tool_call>");
    std::vector<TokenId> script;
    for (int i = 0; i < 3; ++i) script.insert(script.end(), call.begin(), call.end());
    const TokenId assistant = *testing::qwen3Tokenizer()->convertTokenToId("assistant");
    f.model = std::make_shared<TestModel>(kVocabulary, [script, assistant](const std::vector<TokenId>& history) {
        const auto start = std::find(history.rbegin(), history.rend(), assistant);
        const size_t generated = static_cast<size_t>(start - history.rbegin()) - 1;
        return generated < script.size() ? script[generated] : endOfTurn();
    });
    int made = 0;
    auto options = Fixture::options();
    options.generateParameters.maxTokens = 100;
    options.toolDispatch = [&](const tools::ToolCall&) -> std::string {
        // The counter goes up before the check, so call 1 succeeds, call 2 throws after being
        // counted, and a count of 2 at the end proves that the third was not dispatched.
        if (++made == 2) throw std::runtime_error("tool failed");
        return "ok";
    };
    ChatSession session(f.source(), options);
    try {
        session.respond("Run the steps");
        ADD_FAILURE() << "the dispatcher's failure was not passed on";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "tool failed");
    }
    EXPECT_EQ(made, 2);
    session.synchronize();  // the lock was released
}

}  // namespace
}  // namespace brevon::generation

/*
 * Checks how retrieved library text enters a conversation. The last message whose role is exactly
 * "user" supplies the query, and that same message is then rewritten as "/no_think", the block, a
 * blank line and its old content, while the other messages keep their text and order.
 */
#include "BrevonEval/serve/library_retrieval.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brevon::serve {
namespace {

using gateway::ChatMessage;

TEST(LibraryRetrievalTest, TheLastUserMessageIsTheQueryAndTakesTheBlock) {
    struct Case {
        const char* name;
        std::vector<ChatMessage> messages;
        std::optional<std::string> query;
        std::vector<ChatMessage> injected;
    };
    const std::string block = "Library facts \u2014 ...\n1. T: text";
    const Case cases[] = {
        {"system, user, assistant, user",
         {{"system", "s"}, {"user", "a"}, {"assistant", "b"}, {"user", "c"}},
         "c",
         {{"system", "s"}, {"user", "a"}, {"assistant", "b"}, {"user", "/no_think\n" + block + "\n\nc"}}},
        {"user, assistant",
         {{"user", "a"}, {"assistant", "b"}},
         "a",
         {{"user", "/no_think\n" + block + "\n\na"}, {"assistant", "b"}}},
        {"role User is not a user", {{"User", "a"}, {"system", "s"}}, std::nullopt, {{"User", "a"}, {"system", "s"}}},
        {"untrimmed content", {{"user", "  q \n"}}, "  q \n", {{"user", "/no_think\n" + block + "\n\n  q \n"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // nullopt stands for a conversation without a user message; the injection then returns the
        // messages unchanged, even with a block to add.
        EXPECT_EQ(lastUserMessageContent(c.messages), c.query);
        EXPECT_EQ(injectRetrievedContext(c.messages, block), c.injected);
        EXPECT_EQ(injectRetrievedContext(c.messages, ""), c.messages);  // an empty block changes nothing
    }
}

}  // namespace
}  // namespace brevon::serve

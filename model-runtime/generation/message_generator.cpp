/*
 * Turns user input into the token ids a language model takes. prepare gets message maps from the
 * generator, has the tokenizer render them through its chat template, and wraps the ids in an
 * array. The generator's overloads are layered, from whole input to message list to single
 * message, and each is virtual, so overriding a lower one also changes the results of those that
 * call it.
 */
#include "model-runtime/generation/message_generator.h"

#include <iostream>

namespace brevon::generation {

std::vector<Json> MessageGenerator::generate(const UserInput& input) const {
    const auto& prompt = input.prompt();
    switch (prompt.kind()) {
        case UserInput::Prompt::Kind::text:
            // Plain text goes through the list overload too, so a subclass's override of it
            // applies here as well.
            return generate(std::vector<Chat::Message>{Chat::Message::user(std::get<std::string>(prompt.value))});
        case UserInput::Prompt::Kind::messages:
            // Ready-made maps bypass the other overloads, so NoSystemMessageGenerator does not
            // drop system entries from them.
            return std::get<std::vector<Json>>(prompt.value);
        case UserInput::Prompt::Kind::chat:
            return generate(std::get<std::vector<Chat::Message>>(prompt.value));
    }
    return {};
}

std::vector<Json> MessageGenerator::generate(const std::vector<Chat::Message>& messages) const {
    std::vector<Json> maps;
    maps.reserve(messages.size());
    for (const auto& message : messages) maps.push_back(generate(message));
    return maps;
}

Json MessageGenerator::generate(const Chat::Message& message) const {
    Json map = Json::object();
    map["role"] = std::string(Chat::rawValue(message.role));
    map["content"] = message.content;
    return map;
}

std::vector<Json> NoSystemMessageGenerator::generate(const std::vector<Chat::Message>& messages) const {
    std::vector<Json> maps;
    for (const auto& message : messages) {
        // The result can be shorter than the input: a system message followed by a user message
        // gives one map.
        if (message.role != Chat::Message::Role::system) maps.push_back(generate(message));
    }
    return maps;
}

ChatTemplateInputProcessor::ChatTemplateInputProcessor(std::shared_ptr<const Tokenizer> tokenizer,
                                                       std::shared_ptr<const MessageGenerator> messageGenerator)
    : tokenizer_(std::move(tokenizer)), messageGenerator_(std::move(messageGenerator)) {}

LMInput ChatTemplateInputProcessor::prepare(const UserInput& input) const {
    const auto maps = messageGenerator_->generate(input);
    std::vector<TokenId> ids;
    try {
        ids = tokenizer_->applyChatTemplate(maps, input.tools, input.additionalContext);
    } catch (const TokenizerError& error) {
        // Only a missing template has a fallback; the bare throw passes other tokenizer errors on
        // unchanged.
        if (error.kind() != TokenizerError::Kind::missingChatTemplate) throw;
        std::cout << "No chat template was included or provided, so converting messages to simple text format. "
                     "This is not optimal for model performance, so applications should provide a chat template "
                     "if none is included with the model."
                  << std::endl;
        std::string text;
        bool first = true;
        for (const auto& map : maps) {
            auto content = map.find("content");
            // Skipped maps leave no separator behind, because first changes only after text is
            // appended: "a", a non-string content and "b" give "a\n\nb". Roles, tools and the
            // additional context do not reach this text.
            if (content == map.end() || !content->is_string()) continue;
            if (!first) text += "\n\n";
            text += content->get<std::string>();
            first = false;
        }
        ids = tokenizer_->encode(text);
    }
    return LMInput(tokenArray(ids));
}

Array tokenArray(const std::vector<TokenId>& ids) {
    // The ids are converted to int32 to match the array's element type, and their count becomes
    // its single dimension.
    std::vector<int32_t> narrow(ids.begin(), ids.end());
    return Array(narrow, {static_cast<int32_t>(narrow.size())}, tensor::int32);
}

}  // namespace brevon::generation

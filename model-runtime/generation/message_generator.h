#pragma once

// Message generators turn chat messages, or a whole UserInput, into the message maps ({"role", "content"})
// that chat templates take; the language-model input processor renders them through the tokenizer.

#include <memory>
#include <vector>

#include "model-runtime/generation/tokenizer.h"
#include "model-runtime/generation/user_input.h"

namespace brevon::generation {

class MessageGenerator {
public:
    virtual ~MessageGenerator() = default;
    // Text: one user message; message maps: returned unchanged; chat: generate(messages).
    virtual std::vector<Json> generate(const UserInput& input) const;
    // One map per message unless the generator drops some.
    virtual std::vector<Json> generate(const std::vector<Chat::Message>& messages) const;
    // {"role": raw value, "content": content}; images and videos never appear.
    virtual Json generate(const Chat::Message& message) const;
};

class DefaultMessageGenerator : public MessageGenerator {};

// For templates without a system role: system messages are dropped.
class NoSystemMessageGenerator : public MessageGenerator {
public:
    using MessageGenerator::generate;
    std::vector<Json> generate(const std::vector<Chat::Message>& messages) const override;
};

// The input processor of language models: message maps from the generator, ids from the tokenizer's chat
// template. A tokenizer without a chat template falls back to the string contents joined by two line
// feeds (with a notice on standard output); every other failure passes through.
class ChatTemplateInputProcessor : public UserInputProcessor {
public:
    ChatTemplateInputProcessor(
        std::shared_ptr<const Tokenizer> tokenizer,
        std::shared_ptr<const MessageGenerator> messageGenerator = std::make_shared<DefaultMessageGenerator>());

    LMInput prepare(const UserInput& input) const override;

private:
    std::shared_ptr<const Tokenizer> tokenizer_;
    std::shared_ptr<const MessageGenerator> messageGenerator_;
};

// A 1-D int32 array of token ids.
Array tokenArray(const std::vector<TokenId>& ids);

}  // namespace brevon::generation

// Chat template rendering of a Tokenizer.
#include "support/jinja/template.h"
#include "support/tokenizers/tokenizer.h"

namespace brevon::tokenizers {

// Stores the source before compiling it, and records a compile error as text instead of throwing.
// renderChatTemplate relies on the two being apart: no source means the tokenizer has no template,
// a source without a compiled template means a broken one.
void Tokenizer::setChatTemplate(std::string source) {
    chatTemplateSource_ = std::move(source);
    try {
        chatTemplate_ = std::make_unique<jinja::Template>(*chatTemplateSource_);
    } catch (const jinja::TemplateError& e) {
        // The tokenizer stays usable for encoding; the template fails when it is rendered.
        chatTemplateError_ = e.what();
    }
}

std::string Tokenizer::renderChatTemplate(const nlohmann::ordered_json& messages,
                                          const std::optional<nlohmann::ordered_json>& tools,
                                          const std::optional<nlohmann::ordered_json>& additionalContext,
                                          bool addGenerationPrompt) const {
    if (!chatTemplateSource_) {
        throw TokenizerError(TokenizerError::Kind::missingChatTemplate,
                             "This tokenizer does not have a chat template.");
    }
    if (!chatTemplate_)
        throw TokenizerError(TokenizerError::Kind::templateError, "chat template: " + chatTemplateError_);
    nlohmann::ordered_json context = nlohmann::ordered_json::object();
    context["messages"] = messages;
    if (tools) context["tools"] = *tools;
    context["add_generation_prompt"] = addGenerationPrompt;
    // An unset token gets no key at all, so it is absent from the context rather than present as
    // null or an empty text.
    auto special = [&](const char* key, const std::optional<std::string>& value) {
        if (value) context[key] = *value;
    };
    special("bos_token", bosToken_);
    special("eos_token", eosToken_);
    special("unk_token", unknownToken_);
    special("pad_token", padToken_);
    // Comes last so that the caller's keys win: {"add_generation_prompt": false} replaces the
    // argument, and even "messages" can be replaced. A value that is not an object is ignored.
    if (additionalContext && additionalContext->is_object()) {
        for (const auto& [key, value] : additionalContext->items()) context[key] = value;
    }
    try {
        return chatTemplate_->render(context);
    } catch (const jinja::TemplateError& e) {
        // Translated so that callers catch the same error type and kind whether the template
        // failed to compile earlier or fails to render now.
        throw TokenizerError(TokenizerError::Kind::templateError, std::string("chat template: ") + e.what());
    }
}

// A rendering error passes straight to the caller, before anything is encoded.
std::vector<std::int64_t> Tokenizer::applyChatTemplate(const nlohmann::ordered_json& messages,
                                                       const std::optional<nlohmann::ordered_json>& tools,
                                                       const std::optional<nlohmann::ordered_json>& additionalContext,
                                                       bool addGenerationPrompt) const {
    return encode(renderChatTemplate(messages, tools, additionalContext, addGenerationPrompt), false);
}

}  // namespace brevon::tokenizers

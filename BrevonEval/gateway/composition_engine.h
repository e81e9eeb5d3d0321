#pragma once

// The inference engine of the daemon: chat sessions on the composed model.

#include <memory>

#include "BrevonComposition/composition.h"
#include "BrevonEval/gateway/inference_engine.h"

namespace brevon::gateway {

// Thread safety: the composition is never changed; every session is a chat session of its own on the shared
// model container, and the soft-prompt switch runs inside the container's exclusive section.
class CompositionEngine final : public InferenceEngine {
public:
    explicit CompositionEngine(composition::Composition composition);

    const composition::Composition& composition() const { return composition_; }

    std::optional<std::string> systemPrompt() const override { return composition_.systemPrompt; }
    composition::ActiveStages stages() const override { return composition_.stages; }
    bool softPromptApplied() const override { return composition_.stages.softPromptApplied; }
    bool hasSystemPromptCache(bool rag) const override;
    void setSoftPromptActive(bool active) override;
    std::unique_ptr<EngineSession> sessionFromCache(bool rag, const runtime::GenerateParameters& parameters) override;
    std::unique_ptr<EngineSession> sessionFromHistory(std::optional<std::string> instructions,
                                                      std::vector<generation::Chat::Message> history,
                                                      const runtime::GenerateParameters& parameters) override;
    std::unique_ptr<EngineSession> sessionFromInstructions(std::optional<std::string> instructions,
                                                           const runtime::GenerateParameters& parameters) override;
    std::int64_t tokenCount(std::string_view text) const override;

private:
    composition::Composition composition_;
    generation::ChatModelSource source_;
};

}  // namespace brevon::gateway

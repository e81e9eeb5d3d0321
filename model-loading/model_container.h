#pragma once

// A loaded model as it travels through the system (ModelContext), and the container that lets one holder
// at a time work with it (ModelContainer).

#include <cstdint>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "model-loading/model_configuration.h"
#include "model-loading/user_input_processor.h"
#include "model-runtime/generation/chat_session.h"
#include "model-runtime/generation/generate.h"
#include "support/async/sendable_box.h"
#include "support/async/serial_access_container.h"

namespace brevon::runtime {
class LanguageModel;
}

namespace brevon::loading {

// Copying a context copies the record; the model, processor and tokenizer are shared, not duplicated.
struct ModelContext {
    ModelConfiguration configuration;
    std::shared_ptr<runtime::LanguageModel> model;
    std::shared_ptr<const UserInputProcessor> processor;
    Tokenizer tokenizer;

    ModelContext(ModelConfiguration configuration, std::shared_ptr<runtime::LanguageModel> model,
                 std::shared_ptr<const UserInputProcessor> processor, Tokenizer tokenizer)
        : configuration(std::move(configuration)),
          model(std::move(model)),
          processor(std::move(processor)),
          tokenizer(std::move(tokenizer)) {}
};

// Owns one context behind a first-in, first-out asynchronous lock. Every perform variant holds the lock for
// the whole run of its action, across all the action's suspensions, and hands it a copy of the stored
// context (or that copy's model and tokenizer). Changes made through the shared objects (an adapter merged
// into the model) are seen by later holders; assignments to the copy are not (use update for that).
//
// Thread safety: every operation may be called from any thread. The lock is not re-entrant: an action must
// not call any operation of the same container. Work done with what an accessor returned runs outside the
// lock.
class ModelContainer {
public:
    explicit ModelContainer(ModelContext context) : context_(std::move(context)) {}
    virtual ~ModelContainer() = default;
    ModelContainer(const ModelContainer&) = delete;
    ModelContainer& operator=(const ModelContainer&) = delete;

    async::Task<ModelConfiguration> configuration();
    async::Task<std::shared_ptr<const UserInputProcessor>> processor();
    async::Task<Tokenizer> tokenizer();
    // Fail as ModelConfiguration's accessors do (DirectoryError for a hub identifier).
    async::Task<std::filesystem::path> modelDirectory();
    async::Task<std::filesystem::path> tokenizerDirectory();

    // action(ModelContext) — or action(model, tokenizer) — synchronous or returning a Task.
    template <class F>
    auto perform(F action) {
        if constexpr (std::is_invocable_v<F&, ModelContext>) {
            return context_.read(std::move(action));
        } else {
            return context_.read([action = std::move(action)](ModelContext context) mutable {
                return action(context.model, context.tokenizer);
            });
        }
    }

    // action(ModelContext, values&) — or action(model, tokenizer, values&) — with the caller's values.
    template <class V, class F>
    auto perform(V values, F action) {
        if constexpr (std::is_invocable_v<F&, ModelContext, V&>) {
            return context_.read([values = std::move(values), action = std::move(action)](
                                     ModelContext context) mutable { return action(std::move(context), values); });
        } else {
            return context_.read(
                [values = std::move(values), action = std::move(action)](ModelContext context) mutable {
                    return action(context.model, context.tokenizer, values);
                });
        }
    }

    // action(ModelContext, V) with values moved in and taken out exactly once.
    template <class V, class F>
    auto performNonSendable(V nonSendable, F action) {
        return context_.read([box = std::make_shared<async::SendableBox<V>>(std::move(nonSendable)),
                              action = std::move(action)](ModelContext context) mutable {
            return action(std::move(context), box->consume());
        });
    }

    // Applies action(ModelContext&) to the stored context itself; assignments stay.
    template <class F>
    async::Task<void> update(F action) {
        return context_.lock().withLock([this, action = std::move(action)]() mutable { action(context_.value()); });
    }

    // The processor's prepare, run after the lock is released; the input is consumed either way.
    async::Task<runtime::LMInput> prepare(UserInput input);

    // Runs the generation set-up (prefill and the start of the token loop) on a copy of the context under
    // the lock; the tokens of the returned stream are produced after the lock is released.
    async::Task<generation::AsyncStream<generation::Generation>> generate(
        runtime::LMInput input, runtime::GenerateParameters parameters,
        std::optional<memory::WiredMemoryTicket> wiredMemoryTicket = std::nullopt);

    // Special tokens are kept.
    async::Task<std::string> decode(std::vector<std::int64_t> tokenIds);
    // Special tokens are added.
    async::Task<std::vector<std::int64_t>> encode(std::string text);
    // The messages (maps of text to text) through the chat template, with no tools and no extra context.
    async::Task<std::vector<std::int64_t>> applyChatTemplate(std::vector<std::map<std::string, std::string>> messages);

    // For short sections of their own (Part of the interface: users may take the lock directly).
    async::SerialAccessContainer<ModelContext>& context() { return context_; }

private:
    async::SerialAccessContainer<ModelContext> context_;
};

// The chat sessions' view of a container: every turn copies the model, processor, tokenizer and generation
// settings out under the container's lock (only for the copy) and then generates without it, so sessions on
// one container generate at once. The turn's thread waits while another holder has the lock.
generation::ChatModelSource chatModelSource(std::shared_ptr<ModelContainer> container);

}  // namespace brevon::loading

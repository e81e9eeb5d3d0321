/*
 * Gives callers asynchronous access to one loaded model. The small accessors copy a single part of
 * the context out under the container's lock, and the text and directory operations build on them,
 * so their real work runs after the lock is free again. Generation differs: its set-up runs inside
 * the locked read.
 */
#include "model-loading/model_container.h"

#include "model-runtime/language_model.h"

namespace brevon::loading {

async::Task<ModelConfiguration> ModelContainer::configuration() {
    co_return co_await context_.read([](ModelContext context) { return context.configuration; });
}

async::Task<std::shared_ptr<const UserInputProcessor>> ModelContainer::processor() {
    co_return co_await context_.read([](ModelContext context) { return context.processor; });
}

async::Task<Tokenizer> ModelContainer::tokenizer() {
    co_return co_await context_.read([](ModelContext context) { return context.tokenizer; });
}

async::Task<std::filesystem::path> ModelContainer::modelDirectory() {
    auto configuration = co_await this->configuration();
    // Only the copy is made under the lock; a DirectoryError thrown here reaches whoever awaits
    // the task.
    co_return configuration.modelDirectory();
}

async::Task<std::filesystem::path> ModelContainer::tokenizerDirectory() {
    auto configuration = co_await this->configuration();
    co_return configuration.tokenizerDirectory();
}

async::Task<runtime::LMInput> ModelContainer::prepare(UserInput input) {
    auto processor = co_await this->processor();
    co_return processor->prepare(input);
}

async::Task<generation::AsyncStream<generation::Generation>> ModelContainer::generate(
    runtime::LMInput input, runtime::GenerateParameters parameters,
    std::optional<memory::WiredMemoryTicket> wiredMemoryTicket) {
    // Capturing by reference works because the parameters live in this coroutine's frame, which
    // stays suspended until the read has finished. The ticket is moved out, so the action can run
    // only once.
    co_return co_await context_.read([&](ModelContext context) {
        return generation::generate(input, std::nullopt, parameters, generation::GenerationContext::of(context),
                                    std::move(wiredMemoryTicket));
    });
}

async::Task<std::string> ModelContainer::decode(std::vector<std::int64_t> tokenIds) {
    auto tokenizer = co_await this->tokenizer();
    co_return tokenizer->decode(std::span<const std::int64_t>(tokenIds), false);
}

async::Task<std::vector<std::int64_t>> ModelContainer::encode(std::string text) {
    auto tokenizer = co_await this->tokenizer();
    co_return tokenizer->encode(text, true);
}

async::Task<std::vector<std::int64_t>> ModelContainer::applyChatTemplate(
    std::vector<std::map<std::string, std::string>> messages) {
    auto tokenizer = co_await this->tokenizer();
    // Each message becomes one JSON object with string values, in the order given; no messages
    // give an empty list.
    std::vector<generation::Json> list;
    for (const auto& message : messages) {
        generation::Json entry = generation::Json::object();
        for (const auto& [key, value] : message) entry[key] = value;
        list.push_back(std::move(entry));
    }
    co_return tokenizer->applyChatTemplate(list);
}

generation::ChatModelSource chatModelSource(std::shared_ptr<ModelContainer> container) {
    // The returned function shares ownership of the container, so a session keeps it alive. It
    // blocks its thread in syncWait, so it must not be called from an action that already holds
    // this container's lock: the wait would never end.
    return [container = std::move(container)] {
        auto copy = [](ModelContext context) {
            return generation::ChatModelParts{context.model, context.processor, context.tokenizer,
                                              generation::ModelGenerationSettings::of(context.configuration)};
        };
        return async::syncWait(container->perform(std::move(copy)));
    };
}

}  // namespace brevon::loading

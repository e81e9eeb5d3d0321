// The real tokenizers of the fixtures (Qwen3, Llama 3, Gemma 3): encoding and decoding any text, and the
// chat template of each with the text as a message.

#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "support/tokenizers/tokenizer.h"

#ifndef BREVON_FIXTURES_DIR
#define BREVON_FIXTURES_DIR "build/fixtures"
#endif

namespace {

const std::vector<std::shared_ptr<const brevon::tokenizers::Tokenizer>>& tokenizers() {
    static const auto loaded = [] {
        std::vector<std::shared_ptr<const brevon::tokenizers::Tokenizer>> out;
        for (const char* name : {"tokenizer-qwen3", "tokenizer-llama3", "tokenizer-gemma3"}) {
            out.push_back(brevon::tokenizers::Tokenizer::fromFolder(std::filesystem::path(BREVON_FIXTURES_DIR) / name));
        }
        return out;
    }();
    return loaded;
}

}  // namespace

// Loading the three tokenizers takes tens of seconds with the sanitizers; done here, before the per-input
// timeout starts.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    (void)tokenizers();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const auto& all = tokenizers();
    const auto& tokenizer = all[data[0] % all.size()];
    const auto text = brevon::fuzz::asText(data + 1, size - 1);
    std::vector<std::int64_t> ids;
    try {
        ids = tokenizer->encode(text);
    } catch (const std::exception&) {
        return 0;  // a documented refusal of the text
    }
    (void)tokenizer->decode(ids);
    (void)tokenizer->decode(ids, true);
    // Ids straight from the input, known or not.
    std::vector<std::int64_t> raw;
    for (std::size_t i = 0; i + 4 <= text.size() && raw.size() < 64; i += 4) {
        std::int32_t id;
        std::memcpy(&id, text.data() + i, sizeof id);
        raw.push_back(id);
    }
    (void)tokenizer->decode(raw);
    try {
        auto messages = nlohmann::ordered_json::array(
            {{{"role", "system"}, {"content", "Be brief."}}, {{"role", "user"}, {"content", std::string(text)}}});
        (void)tokenizer->applyChatTemplate(messages);
    } catch (const std::exception&) {
        // A template may refuse a message (invalid UTF-8, raise_exception): a documented failure.
    }
    return 0;
}

// tokenizer.json and tokenizer_config.json: building a tokenizer from the two files (every normalizer,
// pre-tokenizer, model, post-processor and decoder kind the files can name), then encoding and decoding.
//
// Input: the tokenizer.json text, then optionally "\n#config#\n" and the tokenizer_config.json text, then
// optionally "\n#text#\n" and the text to encode.

#include <nlohmann/json.hpp>

#include "fuzz/fuzz_support.h"
#include "support/tokenizers/tokenizer.h"

namespace {

std::string_view cut(std::string_view& rest, std::string_view separator) {
    const auto at = rest.find(separator);
    const auto head = rest.substr(0, at);
    rest = at == std::string_view::npos ? std::string_view{} : rest.substr(at + separator.size());
    return head;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view rest = brevon::fuzz::asText(data, size);
    const auto tokenizerText = cut(rest, "\n#config#\n");
    const auto configText = cut(rest, "\n#text#\n");
    const auto text = rest.empty() ? std::string_view("Hello, world! 123 caf\xC3\xA9 \xF0\x9F\x98\x80") : rest;

    const auto tokenizerJson = nlohmann::json::parse(tokenizerText, nullptr, false);
    if (tokenizerJson.is_discarded()) return 0;
    auto configJson = nlohmann::json::parse(configText, nullptr, false);
    if (configJson.is_discarded()) configJson = nullptr;
    try {
        const auto tokenizer = brevon::tokenizers::Tokenizer::fromJson(tokenizerJson, configJson, std::nullopt);
        const auto ids = tokenizer->encode(text);
        (void)tokenizer->decode(ids);
        (void)tokenizer->decode(ids, true);
        (void)tokenizer->encodePair(text, "second");
        for (const auto id : ids) (void)tokenizer->idToToken(id);
        (void)tokenizer->vocabSize();
    } catch (const std::exception&) {
    }
    return 0;
}

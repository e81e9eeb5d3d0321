// The JSON files of a model directory: config.json (the common keys and the Qwen3 architecture's),
// generation_config.json and adapter_config.json, through the JSON5-accepting configuration reader.

#include "architectures/qwen3.h"
#include "fuzz/fuzz_support.h"
#include "model-loading/base_configuration.h"
#include "model-loading/decoding.h"
#include "model-loading/lora/lora_container.h"
#include "model-runtime/generation/generation_config_file.h"

// Parses the input once, then decodes the same document as four independent record kinds. A parse
// refusal ends the run, since nothing is left to decode. Each decoder has its own try block, so a
// document that one refuses still reaches the others.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace brevon;
    // Declared outside the try block so that the decoders below can read it once parsing has
    // succeeded.
    loading::Json document;
    try {
        document = loading::parseConfigurationJSON(fuzz::asText(data, size), "config.json");
    } catch (const std::exception&) {
        return 0;
    }
    try {
        const auto base = loading::decodeDocument<loading::BaseConfiguration>(document);
        (void)base.perLayerQuantization();
    } catch (const std::exception&) {
    }
    try {
        const auto qwen3 = loading::decodeDocument<architectures::Qwen3Configuration>(document);
        (void)qwen3;
    } catch (const std::exception&) {
    }
    try {
        (void)generation::GenerationConfigFile::fromJson(document);
    } catch (const std::exception&) {
    }
    try {
        (void)loading::decodeDocument<loading::LoRAConfiguration>(document).toJson();
    } catch (const std::exception&) {
    }
    return 0;
}

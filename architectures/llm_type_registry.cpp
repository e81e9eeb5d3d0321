/*
 * A table of model creators, keyed by the "model_type" string, is filled once and handed to a
 * single process-wide registry. Filling it only stores function objects: no configuration is
 * decoded and no model is built until a creator is called with the text of a config.json. That
 * creator then decodes its configuration type from the whole document and constructs its model
 * type from the result. Several keys may lead to the same pair of types.
 */
#include "architectures/llm_type_registry.h"

#include <map>

#include "architectures/afmoe.h"
#include "architectures/apertus.h"
#include "architectures/baichuan_m1.h"
#include "architectures/bailing_moe.h"
#include "architectures/bitnet.h"
#include "architectures/cohere.h"
#include "architectures/deepseek_v3.h"
#include "architectures/ernie4_5.h"
#include "architectures/exaone4.h"
#include "architectures/falcon_h1.h"
#include "architectures/gemma.h"
#include "architectures/gemma2.h"
#include "architectures/gemma3_text.h"
#include "architectures/gemma3n_text.h"
#include "architectures/glm4.h"
#include "architectures/glm4_moe.h"
#include "architectures/glm4_moe_lite.h"
#include "architectures/gpt_oss.h"
#include "architectures/granite.h"
#include "architectures/granite_moe_hybrid.h"
#include "architectures/internlm2.h"
#include "architectures/jamba.h"
#include "architectures/lfm2.h"
#include "architectures/lfm2_moe.h"
#include "architectures/lille_130m.h"
#include "architectures/llama.h"
#include "architectures/mimo.h"
#include "architectures/mimo_v2_flash.h"
#include "architectures/minicpm.h"
#include "architectures/minimax.h"
#include "architectures/mistral3.h"
#include "architectures/nanochat.h"
#include "architectures/nemotron_h.h"
#include "architectures/olmo2.h"
#include "architectures/olmo3.h"
#include "architectures/olmoe.h"
#include "architectures/openelm.h"
#include "architectures/phi.h"
#include "architectures/phi3.h"
#include "architectures/phimoe.h"
#include "architectures/qwen2.h"
#include "architectures/qwen3.h"
#include "architectures/qwen3_5.h"
#include "architectures/qwen3_moe.h"
#include "architectures/qwen3_next.h"
#include "architectures/smollm3.h"
#include "architectures/starcoder2.h"

namespace brevon::architectures {

namespace {

// Keys have to be unique: emplace leaves an existing entry alone, so a second row with the same
// key would be dropped without an error and the earlier one would stay in force. The order of the
// rows has no effect, since std::map sorts by key.
std::map<std::string, loading::ModelCreator> creators() {
    std::map<std::string, loading::ModelCreator> table;
    // Shows the path of every row: for "qwen3" the creator parses the text, decodes a
    // Qwen3Configuration and returns a Qwen3Model as a shared LanguageModel. The compiler checks
    // that the model can be constructed from the configuration, so a mismatched pair is normally
    // caught at build time, while a wrong key is not.
    table.emplace("qwen3", makeModelCreator<Qwen3Configuration, Qwen3Model>());
    // "mistral" and "llama" build the same classes, so any difference between the two must come
    // from the decoded configuration, and a change to LlamaModel reaches both.
    table.emplace("mistral", makeModelCreator<LlamaConfiguration, LlamaModel>());
    table.emplace("llama", makeModelCreator<LlamaConfiguration, LlamaModel>());
    table.emplace("mistral3", makeModelCreator<Mistral3TextConfiguration, Mistral3TextModel>());
    table.emplace("qwen2", makeModelCreator<Qwen2Configuration, Qwen2Model>());
    // Shares both classes with "qwen2"; a change made for one of the two keys applies to the
    // other.
    table.emplace("acereason", makeModelCreator<Qwen2Configuration, Qwen2Model>());
    table.emplace("mimo", makeModelCreator<MiMoConfiguration, MiMoModel>());
    table.emplace("phi", makeModelCreator<PhiConfiguration, PhiModel>());
    table.emplace("phi3", makeModelCreator<Phi3Configuration, Phi3Model>());
    table.emplace("starcoder2", makeModelCreator<Starcoder2Configuration, Starcoder2Model>());
    table.emplace("cohere", makeModelCreator<CohereConfiguration, CohereModel>());
    table.emplace("openelm", makeModelCreator<OpenElmConfiguration, OpenELMModel>());
    table.emplace("internlm2", makeModelCreator<InternLM2Configuration, InternLM2Model>());
    table.emplace("granite", makeModelCreator<GraniteConfiguration, GraniteModel>());
    table.emplace("minicpm", makeModelCreator<MiniCPMConfiguration, MiniCPMModel>());
    table.emplace("glm4", makeModelCreator<GLM4Configuration, GLM4Model>());
    table.emplace("smollm3", makeModelCreator<SmolLM3Configuration, SmolLM3Model>());
    table.emplace("olmo2", makeModelCreator<Olmo2Configuration, Olmo2Model>());
    table.emplace("olmo3", makeModelCreator<Olmo3Configuration, Olmo3Model>());
    table.emplace("ernie4_5", makeModelCreator<Ernie45Configuration, Ernie45Model>());
    table.emplace("nanochat", makeModelCreator<NanoChatConfiguration, NanoChatModel>());
    // The one key with a hyphen. It has to equal the string in config.json, not the underscore
    // spelling of the header's file name.
    table.emplace("lille-130m", makeModelCreator<Lille130mConfiguration, Lille130mModel>());
    table.emplace("exaone4", makeModelCreator<Exaone4Configuration, Exaone4Model>());
    // Both keys lead to the text model. The creator passes the whole document in either case, so
    // any difference in layout between the two has to be handled by the decoding of
    // Gemma3TextConfiguration.
    table.emplace("gemma3", makeModelCreator<Gemma3TextConfiguration, Gemma3TextModel>());
    table.emplace("gemma3_text", makeModelCreator<Gemma3TextConfiguration, Gemma3TextModel>());
    table.emplace("apertus", makeModelCreator<ApertusConfiguration, ApertusModel>());
    table.emplace("baichuan_m1", makeModelCreator<BaichuanM1Configuration, BaichuanM1Model>());
    table.emplace("qwen3_moe", makeModelCreator<Qwen3MoEConfiguration, Qwen3MoEModel>());
    table.emplace("olmoe", makeModelCreator<OlmoEConfiguration, OlmoEModel>());
    table.emplace("phimoe", makeModelCreator<PhiMoEConfiguration, PhiMoEModel>());
    table.emplace("minimax", makeModelCreator<MiniMaxConfiguration, MiniMaxModel>());
    table.emplace("gpt_oss", makeModelCreator<GPTOSSConfiguration, GPTOSSModel>());
    table.emplace("lfm2", makeModelCreator<LFM2Configuration, LFM2Model>());
    table.emplace("lfm2_moe", makeModelCreator<LFM2MoEConfiguration, LFM2MoEModel>());
    table.emplace("qwen3_next", makeModelCreator<Qwen3NextConfiguration, Qwen3NextModel>());
    // "qwen3_5" and "qwen3_5_moe" decode the same configuration type but build different models,
    // so the key alone selects the class. "qwen3_5_text" has a configuration and a model of its
    // own.
    table.emplace("qwen3_5", makeModelCreator<Qwen35Configuration, Qwen35Model>());
    table.emplace("qwen3_5_text", makeModelCreator<Qwen35TextConfiguration, Qwen35TextModel>());
    table.emplace("qwen3_5_moe", makeModelCreator<Qwen35Configuration, Qwen35MoEModel>());
    table.emplace("gemma", makeModelCreator<GemmaConfiguration, GemmaModel>());
    table.emplace("gemma2", makeModelCreator<Gemma2Configuration, Gemma2Model>());
    table.emplace("gemma3n", makeModelCreator<Gemma3nTextConfiguration, Gemma3nTextModel>());
    table.emplace("bitnet", makeModelCreator<BitnetConfiguration, BitnetModel>());
    // This row and the next two build the architectures that share Mamba2Mixer, so a change to the
    // mixer has to be checked against all three.
    table.emplace("nemotron_h", makeModelCreator<NemotronHConfiguration, NemotronHModel>());
    table.emplace("falcon_h1", makeModelCreator<FalconH1Configuration, FalconH1Model>());
    // Written without underscores, unlike the name of its header.
    table.emplace("granitemoehybrid", makeModelCreator<GraniteMoeHybridConfiguration, GraniteMoeHybridModel>());
    table.emplace("jamba_3b", makeModelCreator<JambaConfiguration, JambaModel>());
    table.emplace("deepseek_v3", makeModelCreator<DeepseekV3Configuration, DeepseekV3Model>());
    // Keys are whole strings, so "glm4", "glm4_moe" and "glm4_moe_lite" are independent entries
    // and none of them stands in for another as a prefix.
    table.emplace("glm4_moe_lite", makeModelCreator<GLM4MoELiteConfiguration, GLM4MoELiteModel>());
    table.emplace("glm4_moe", makeModelCreator<GLM4MoEConfiguration, GLM4MoEModel>());
    table.emplace("bailing_moe", makeModelCreator<BailingMoeConfiguration, BailingMoeModel>());
    table.emplace("afmoe", makeModelCreator<AfMoEConfiguration, AfMoEModel>());
    table.emplace("mimo_v2_flash", makeModelCreator<MiMoV2FlashConfiguration, MiMoV2FlashModel>());
    // Each further architecture adds its "model_type" rows here as it lands, for example
    //   table.emplace("llama", makeModelCreator<LlamaConfiguration, LlamaModel>());
    // Until then a config.json naming it fails with unsupportedModelType.
    return table;
}

}  // namespace

// Returns a mutable reference, so anything changed through it applies to every later load that
// uses this registry.
loading::ModelTypeRegistry& LLMTypeRegistry::shared() {
    // The language runs this initialiser once, with concurrent first callers waiting for it;
    // creators() is not called again after it succeeds.
    static loading::ModelTypeRegistry registry(creators());
    return registry;
}

}  // namespace brevon::architectures

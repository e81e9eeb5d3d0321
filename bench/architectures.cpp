// Decode speed of an architecture on the real model path, next to a Qwen3 model built the same way that
// reads the same weight bytes per decoded token: both are built from a configuration at a real shape
// through the model-type registry, their placeholder weights materialised (random), quantized 4-bit affine
// group 64 by default; 128 prompt tokens are prefilled and 64 tokens decoded greedily through the
// LanguageModel interface and the model's own caches. The figure is the ratio arch ÷ Qwen3 of decode
// tokens per second; the Qwen3 model has the same hidden size, vocabulary, heads and feed-forward width,
// and the layer count whose weight bytes per token come closest (both byte counts are printed). The
// process CPU time of prefill and decode (all threads, spinning workers included; least of the rounds) is
// printed as a second ratio, Qwen3 ÷ arch: it counts the work done and moves less than wall time
// when other programs share the machine.
//
//   bench_architectures [--smoke] [--kinds=q4,q8,bf16] [--rows=llama,phi3] [--prompt=128] [--tokens=64]
//                       [--rounds=2]
//
// --smoke runs tiny shapes once (for CI: it checks that it runs). Later architectures add rows to rows().
// Rows with several contexts decode after each prompt length in turn (the goal holds at the first); the
// linear-attention rows also print the gated delta op's share of the decode time, the Mamba-2 rows the
// state-space step op's share.
// A row whose two models would not fit in the available memory is reported as skipped. The bitnet row also
// prints the ternary product's read rate as a fraction of the measured read bandwidth.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "architectures/dense_decoder.h"
#include "architectures/gpt_oss.h"
#include "architectures/llm_type_registry.h"
#include "architectures/moe.h"
#include "architectures/qwen3.h"
#include "bench/machine_limits.h"
#include "support/async/task.h"
#include "support/json/json.h"
#include "tensor/eval.h"
#include "tensor/fast.h"
#include "tensor/fast_gated_delta.h"
#include "tensor/fast_ssm.h"
#include "tensor/nn/quantized.h"
#include "tensor/ops.h"
#include "tensor/random.h"

namespace {

using bench::Clock;
using bench::processCpuSeconds;
using bench::seconds;
using bench::splitList;
using brevon::json::Json;
using tensor::Array;

// Times greedy decoding of each architecture against a size-matched Qwen3 model and prints one
// line per row, kind and context length. Control runs from main: parse reads the options, rows
// supplies the shapes, and for each row and kind the two models are sized, built, filled and then
// timed in alternation by run. The order matters, because byte counts are taken before the weights
// are filled, they fix the Qwen3 layer count, and both memory checks come before the large
// allocations they guard. The models are the main shared state; run makes a new cache on each
// call, so rounds do not affect each other through cached positions. Helpers that time a single op
// turn seconds per token into a share by multiplying with the measured decode rate.
enum class Kind { q4, q8, bf16 };

const char* kindName(Kind k) { return k == Kind::q4 ? "4-bit" : k == Kind::q8 ? "8-bit" : "bf16"; }

// Rows are filled by position in the tables of rows(), so the order of the fields is part of the
// format. A new field belongs at the end with a default value; inserted earlier it would shift the
// numbers of the existing rows into the wrong fields, often without a compile error.
struct Row {
    const char* name;
    const char* description;
    // Handed to the registry as it stands. The integers below describe the Qwen3 partner and are
    // not derived from this object, so a change to a shape here has to be repeated in the row by
    // hand.
    Json config;  // config.json of the architecture (with "model_type")
    // The Qwen3 shape to compare with.
    int hidden, heads, kvHeads, headDim, intermediate, vocabulary;
    // Sets the tying of the Qwen3 partner and also tells bytesPerToken whether the architecture's
    // embedding table is read in full, so it has to agree with how the architecture itself treats
    // its output head.
    bool tied;
    // Used for the printed text only: a ratio below the goal does not change the exit code.
    double goal = 0.95;  // 0: informational
    // Sparse-expert rows: the share of each layer's stacked experts one token reads (k / E).
    double expertShare = 1.0;
    // The experts quantized as mxfp4 (group 32) in the 4-bit kind.
    bool mxfp4Experts = false;
    // Cached positions to decode at (the prompt lengths); empty: --prompt. The goal holds at the first.
    std::vector<int> contexts = {};
    // Also print the gated delta op's share of the decode time (linear-attention rows).
    bool gatedDeltaShare = false;
    // Also print the state-space step op's share of the decode time (Mamba-2 rows).
    bool ssmShare = false;
    // Also print the prefill rate in tokens per second.
    bool prefillRate = false;
};

// The row repeats these sizes for Qwen3: 32 heads of 64 give the hidden size 2048, and both models
// share one table of 128256 rows as embedding and head.
Json llama1B() {
    return Json{{"model_type", "llama"},
                {"hidden_size", 2048},
                {"num_hidden_layers", 16},
                {"intermediate_size", 8192},
                {"num_attention_heads", 32},
                {"num_key_value_heads", 8},
                {"head_dim", 64},
                {"rms_norm_eps", 1e-5},
                {"vocab_size", 128256},
                {"rope_theta", 500000.0},
                {"tie_word_embeddings", true},
                {"rope_scaling",
                 {{"rope_type", "llama3"},
                  {"factor", 32.0},
                  {"low_freq_factor", 1.0},
                  {"high_freq_factor", 4.0},
                  {"original_max_position_embeddings", 8192}}},
                {"max_position_embeddings", 131072}};
}

// No head width is given, so it follows from 3072 / 32 = 96, the value the row passes to Qwen3.
// The two longrope lists need one factor per rotated pair of a head, which is 96 / 2 = 48 entries;
// another head count would need lists of another length.
Json phi35Mini() {
    return Json{{"model_type", "phi3"},
                {"hidden_size", 3072},
                {"num_hidden_layers", 32},
                {"intermediate_size", 8192},
                {"num_attention_heads", 32},
                {"num_key_value_heads", 32},
                {"rms_norm_eps", 1e-5},
                {"vocab_size", 32064},
                {"max_position_embeddings", 131072},
                {"original_max_position_embeddings", 4096},
                {"tie_word_embeddings", false},
                {"rope_scaling",
                 {{"type", "longrope"},
                  {"long_factor", std::vector<float>(48, 1.5f)},
                  {"short_factor", std::vector<float>(48, 1.0f)}}}};
}

// With the default 128 prompt tokens and 64 decoded ones a run reaches 192 positions, well below
// the window of 4096, so the sliding layers do not drop anything from their caches at these
// lengths.
Json exaone4_1B() {
    return Json{{"model_type", "exaone4"},
                {"hidden_size", 2048},
                {"num_hidden_layers", 30},
                {"intermediate_size", 4096},
                {"num_attention_heads", 32},
                {"num_key_value_heads", 8},
                {"head_dim", 64},
                {"rms_norm_eps", 1e-5},
                {"vocab_size", 102400},
                {"max_position_embeddings", 65536},
                {"rope_theta", 1000000.0},
                {"tie_word_embeddings", true},
                {"sliding_window", 4096},
                {"sliding_window_pattern", "LLLG"}};
}

// Four layers of the 14B shape, two of them sliding-window layers.
Json baichuanM1Layers() {
    return Json{{"model_type", "baichuan_m1"},     {"vocab_size", 133120},    {"hidden_size", 5120},
                {"intermediate_size", 17408},      {"num_hidden_layers", 4},  {"num_attention_heads", 40},
                {"num_key_value_heads", 8},        {"rope_theta", 1000000.0}, {"sliding_window", 8192},
                {"sliding_window_layers", {1, 3}}, {"conv_window", 2},        {"rms_norm_eps", 1e-5},
                {"tie_word_embeddings", false}};
}

// The head width is left to follow from 4096 / 32 = 128, which is what the row states for Qwen3.
Json olmo2_7B() {
    return Json{{"model_type", "olmo2"},      {"hidden_size", 4096},         {"num_hidden_layers", 32},
                {"intermediate_size", 11008}, {"num_attention_heads", 32},   {"num_key_value_heads", 32},
                {"rms_norm_eps", 1e-6},       {"vocab_size", 100352},        {"max_position_embeddings", 4096},
                {"rope_theta", 500000.0},     {"tie_word_embeddings", false}};
}

Json lingMini2() {
    // One token passes through 8 routed experts and 1 shared expert of width 512, that is 9 × 512
    // = 4608, the feed-forward width the row gives to Qwen3. The routed experts are 8 of 256,
    // hence the row's share of 8 / 256; the shared expert is read in full for each token.
    return Json{{"model_type", "bailing_moe"},
                {"hidden_size", 2048},
                {"intermediate_size", 5120},
                {"moe_intermediate_size", 512},
                {"num_experts", 256},
                {"num_shared_experts", 1},
                {"norm_topk_prob", true},
                {"num_attention_heads", 16},
                {"num_experts_per_tok", 8},
                {"num_hidden_layers", 20},
                {"num_key_value_heads", 4},
                {"rms_norm_eps", 1e-6},
                {"rope_theta", 600000.0},
                {"vocab_size", 157184},
                {"first_k_dense_replace", 1},
                {"use_bias", false},
                {"use_qkv_bias", false},
                {"use_qk_norm", true},
                {"tie_word_embeddings", false},
                {"partial_rotary_factor", 0.5},
                {"moe_router_enable_expert_bias", true},
                {"routed_scaling_factor", 2.5},
                {"score_function", "sigmoid"},
                {"n_group", 8},
                {"topk_group", 4}};
}

// The compressed latent attention at the DeepSeek-V3 attention sizes, dense layers only.
Json latentAttention(int hidden, int heads, std::optional<int> qRank, int kvRank, int rope, int nope, int value,
                     int intermediate, int vocabulary, int layers) {
    // first_k_dense_replace equals the layer count, so no layer becomes sparse and the expert keys
    // are there only to complete the configuration. expertSecondsPerToken therefore finds no
    // sparse block and returns 0, although num_experts_per_tok is present.
    Json j = {{"model_type", "glm4_moe_lite"},
              {"vocab_size", vocabulary},
              {"hidden_size", hidden},
              {"intermediate_size", intermediate},
              {"moe_intermediate_size", 512},
              {"num_hidden_layers", layers},
              {"num_attention_heads", heads},
              {"num_key_value_heads", heads},
              {"routed_scaling_factor", 2.5},
              {"kv_lora_rank", kvRank},
              {"qk_rope_head_dim", rope},
              {"qk_nope_head_dim", nope},
              {"v_head_dim", value},
              {"norm_topk_prob", true},
              {"n_group", 1},
              {"topk_group", 1},
              {"num_experts_per_tok", 1},
              {"first_k_dense_replace", layers},
              {"max_position_embeddings", 163840},
              {"rms_norm_eps", 1e-6},
              {"rope_theta", 10000.0},
              {"attention_bias", false},
              {"partial_rotary_factor", 1.0}};
    // The key is left out altogether when there is no rank, instead of being written as null. The
    // tiny row takes this path; the full row passes 1536.
    if (qRank) j["q_lora_rank"] = *qRank;
    return j;
}

// Key/value cache values per token and layer of the latent attention: compressed (one head of c + r keys
// and c values) and expanded (n heads of p + r keys and v values).
void printLatentCacheSizes(const Json& c) {
    // For the full row this is 2 × 512 + 64 = 1088 values, the keys being 512 + 64 wide and the
    // values 512. The head count does not enter, which is where the saving comes from.
    const double compressed = 2.0 * c["kv_lora_rank"].get<int>() + c["qk_rope_head_dim"].get<int>();
    // For the full row this is 128 × (128 + 64 + 128) = 40960 values. At two bytes each that is 80
    // KiB against about 2.1 KiB compressed, a factor of 37.6.
    const double expanded =
        c["num_attention_heads"].get<double>() *
        (c["qk_nope_head_dim"].get<int>() + c["qk_rope_head_dim"].get<int>() + c["v_head_dim"].get<int>());
    std::printf(
        "latent_attention: key/value cache per token and layer: compressed %.0f values (%.1f KiB in bf16), "
        "expanded %.0f values (%.1f KiB in bf16), %.1fx smaller\n",
        compressed, compressed * 2 / 1024, expanded, expanded * 2 / 1024, expanded / compressed);
}

// The head width has to be given, since 64 heads of 64 make 4096 and not the hidden size 2880.
// Four experts of width 2880 give the 11520 used for Qwen3. The window of 128 equals the default
// prompt length, so with default options the sliding layers are already at their limit when
// decoding starts.
Json gptOss20B() {
    return Json{{"model_type", "gpt_oss"},
                {"num_hidden_layers", 24},
                {"num_local_experts", 32},
                {"num_experts_per_tok", 4},
                {"vocab_size", 201088},
                {"rms_norm_eps", 1e-5},
                {"hidden_size", 2880},
                {"intermediate_size", 2880},
                {"head_dim", 64},
                {"num_attention_heads", 64},
                {"num_key_value_heads", 8},
                {"sliding_window", 128},
                {"rope_theta", 150000.0},
                {"rope_scaling",
                 {{"rope_type", "yarn"},
                  {"factor", 32.0},
                  {"beta_fast", 32.0},
                  {"beta_slow", 1.0},
                  {"original_max_position_embeddings", 4096}}}};
}

// Eight experts of width 1024 do the feed-forward work for a token, so the row compares with a
// Qwen3 feed-forward width of 8 × 1024 = 8192 and counts 8 / 64 of the stacked expert bytes.
Json olmoe1B7B() {
    return Json{{"model_type", "olmoe"},     {"hidden_size", 2048},          {"num_hidden_layers", 16},
                {"intermediate_size", 1024}, {"num_attention_heads", 16},    {"num_key_value_heads", 16},
                {"rms_norm_eps", 1e-5},      {"vocab_size", 50304},          {"max_position_embeddings", 4096},
                {"rope_theta", 10000.0},     {"tie_word_embeddings", false}, {"num_experts", 64},
                {"num_experts_per_tok", 8},  {"norm_topk_prob", false}};
}

// block_ff_dim is the width before the usual two-thirds adjustment: 12288 × 2 / 3 = 8192, already
// a multiple of 256, and 8192 is what the row gives to Qwen3. Six of the 16 layers are listed as
// attention layers.
Json lfm2_1B() {
    return Json{{"model_type", "lfm2"},
                {"vocab_size", 65536},
                {"hidden_size", 2048},
                {"num_hidden_layers", 16},
                {"num_attention_heads", 32},
                {"num_key_value_heads", 8},
                {"norm_eps", 1e-5},
                {"conv_L_cache", 3},
                {"block_ff_dim", 12288},
                {"block_multiple_of", 256},
                {"full_attn_idxs", {2, 5, 8, 10, 12, 14}}};
}

// The expert counts and widths are zero, which keeps the feed-forward layers dense. With 24 layers
// and full attention at an interval of 4 there are 6 attention layers and 18 linear ones;
// gatedDeltaSecondsPerToken derives the same 18 from these keys.
Json qwen3NextDense() {
    return Json{{"model_type", "qwen3_next"},
                {"hidden_size", 2048},
                {"num_hidden_layers", 24},
                {"intermediate_size", 5120},
                {"num_attention_heads", 16},
                {"num_key_value_heads", 2},
                {"head_dim", 256},
                {"partial_rotary_factor", 0.25},
                {"linear_num_key_heads", 16},
                {"linear_num_value_heads", 32},
                {"linear_key_head_dim", 128},
                {"linear_value_head_dim", 128},
                {"linear_conv_kernel_dim", 4},
                {"num_experts", 0},
                {"num_experts_per_tok", 0},
                {"decoder_sparse_step", 1},
                {"shared_expert_intermediate_size", 0},
                {"moe_intermediate_size", 0},
                {"rms_norm_eps", 1e-6},
                {"vocab_size", 151936},
                {"full_attention_interval", 4},
                {"tie_word_embeddings", false}};
}

// Nemotron-H: 32 blocks in the pattern (M- M- M- *-) × 4, Mamba-2 with 64 heads of 64 in 8 groups, state 128.
Json nemotronH() {
    // The pattern holds one character per block, so its length must equal num_hidden_layers: 4 × 8
    // characters = 32. It contains 12 times the letter M, the number by which ssmSecondsPerToken
    // scales its measurement.
    std::string pattern;
    for (int i = 0; i < 4; ++i) pattern += "M-M-M-*-";
    return Json{{"model_type", "nemotron_h"},
                {"vocab_size", 131072},
                {"hidden_size", 2048},
                {"num_hidden_layers", 32},
                {"num_attention_heads", 16},
                {"num_key_value_heads", 8},
                {"head_dim", 128},
                {"mamba_num_heads", 64},
                {"mamba_head_dim", 64},
                {"ssm_state_size", 128},
                {"conv_kernel", 4},
                {"n_groups", 8},
                {"intermediate_size", 8192},
                {"moe_intermediate_size", 0},
                {"moe_shared_expert_intermediate_size", 0},
                {"n_routed_experts", 0},
                {"num_experts_per_tok", 0},
                {"hybrid_override_pattern", pattern},
                {"tie_word_embeddings", false}};
}

// Jamba 3B-like: hidden 2560, 28 layers with attention every 7th, Mamba-1 mixers of width 5120 with state
// 16, a dense FFN of 10240.
Json jamba3B() {
    // Offset 3 and period 7 place attention at layers 3, 10, 17 and 24, which leaves 24 Mamba
    // layers. One expert in total means an ordinary dense feed-forward layer, and the mixer width
    // is mamba_expand × hidden_size = 2 × 2560 = 5120.
    return Json{{"model_type", "jamba_3b"},
                {"hidden_size", 2560},
                {"intermediate_size", 10240},
                {"num_hidden_layers", 28},
                {"num_attention_heads", 20},
                {"num_key_value_heads", 4},
                {"attn_layer_offset", 3},
                {"attn_layer_period", 7},
                {"expert_layer_offset", 1},
                {"expert_layer_period", 2},
                {"mamba_d_conv", 4},
                {"mamba_d_state", 16},
                {"mamba_expand", 2},
                {"num_experts", 1},
                {"num_experts_per_tok", 1},
                {"rms_norm_eps", 1e-6},
                {"max_position_embeddings", 262144},
                {"vocab_size", 65536},
                {"tie_word_embeddings", true}};
}

// The time one decoded token spends in the state-space step op: the op alone on one token of the row's
// Mamba-2 shape (float32, a filled state), times the number of "M" blocks.
double ssmSecondsPerToken(const Json& config) {
    // Reads the Mamba-2 keys without defaults, so it suits only configurations shaped like
    // nemotronH(). Rows ask for it through ssmShare.
    const int heads = config["mamba_num_heads"], dh = config["mamba_head_dim"];
    const int groups = config["n_groups"], ds = config["ssm_state_size"];
    const std::string pattern = config["hybrid_override_pattern"];
    const auto mixers = static_cast<double>(std::count(pattern.begin(), pattern.end(), 'M'));
    // The leading {1, 1} stands for one sequence and one token, as in a decode step. One array
    // serves as both of the op's inputs of shape groups × state size, because for timing only
    // their shape matters.
    const Array x = tensor::full({1, 1, heads, dh}, Array(0.05f)), bc = tensor::full({1, 1, groups, ds}, Array(0.1f));
    const Array aLog = tensor::zeros({heads}), d = tensor::ones({heads}), dt = tensor::full({1, 1, heads}, Array(0.1f));
    // For the full shape the state has 64 × 64 × 128 = 524288 floats, 2 MiB, so moving it through
    // memory is a real part of the cost and it must have its full size.
    Array state = tensor::full({1, heads, dh, ds}, Array(0.01f));
    constexpr int kCalls = 200;
    // Ten untimed calls come first so that first-use costs stay out of the mean. Each call
    // receives the state returned by the one before, as successive decoded tokens would.
    for (int i = 0; i < 10; ++i) state = tensor::fast::ssmStep(x, aLog, bc, bc, d, dt, state).second;
    const auto t0 = Clock::now();
    for (int i = 0; i < kCalls; ++i) state = tensor::fast::ssmStep(x, aLog, bc, bc, d, dt, state).second;
    // The mean of one call times the number of M blocks. With 12 blocks and 50 µs per call the
    // result is 0.6 ms per token.
    return seconds(t0, Clock::now()) / kCalls * mixers;
}

// The linear-attention rows decode after 512 and 8192 cached positions and report the op's share.
std::vector<Row> withLinearAttention(std::vector<Row> rows) {
    // Rows are recognised by their name, so renaming one in the tables loses its contexts and its
    // extra figures without any error. The names are the same in the tiny and the full table, so
    // both get the settings, although main ignores the contexts in a smoke run.
    for (Row& row : rows) {
        if (std::string(row.name) == "qwen3_next") {
            row.contexts = {512, 8192};
            row.gatedDeltaShare = true;
        }
        if (std::string(row.name) == "nemotron_h") {
            row.contexts = {512, 8192};
            row.ssmShare = true;
        }
        if (std::string(row.name) == "jamba_3b") {
            // A single context: the prompt has 512 tokens here instead of the default 128, which
            // gives the prefill rate a longer stretch to be measured over.
            row.contexts = {512};
            row.prefillRate = true;
        }
    }
    return rows;
}

// The head width is explicit because 4 × 256 = 1024 differs from the hidden size 1152. The row
// marks the model as tied, so its large table of 262144 rows counts in full towards the bytes per
// token.
Json gemma3_1B() {
    return Json{{"model_type", "gemma3_text"},
                {"hidden_size", 1152},
                {"num_hidden_layers", 26},
                {"intermediate_size", 6912},
                {"num_attention_heads", 4},
                {"num_key_value_heads", 1},
                {"head_dim", 256},
                {"vocab_size", 262144},
                {"sliding_window", 512},
                {"sliding_window_pattern", 6},
                {"query_pre_attn_scalar", 256.0}};
}

// The head width follows from 2560 / 20 = 128. The feed-forward width 6912 is divisible by 4,
// which printTernaryReadRate relies on when it packs four codes into a byte.
Json bitnet2B() {
    return Json{{"model_type", "bitnet"},         {"hidden_size", 2560},
                {"num_hidden_layers", 30},        {"intermediate_size", 6912},
                {"num_attention_heads", 20},      {"num_key_value_heads", 5},
                {"rms_norm_eps", 1e-5},           {"vocab_size", 128256},
                {"rope_theta", 500000.0},         {"tie_word_embeddings", true},
                {"max_position_embeddings", 4096}};
}

// The E2B text shape with the per-layer table cut to 16384 rows: at its real 262144 rows (30 × 256 wide)
// the float placeholder alone would need 8 GB while it is quantized. A decoded token reads one row of it.
Json gemma3nE2B(int perLayerVocabulary) {
    // Both lists need one entry per layer. Every fifth layer is a full-attention one, at indices
    // 4, 9, 14, 19, 24 and 29; the first ten layers get an activation sparsity of 0.95 and the
    // other twenty get 0. A caller that changes the layer count has to replace both lists, as the
    // tiny row does.
    std::vector<std::string> kinds;
    for (int i = 0; i < 30; ++i) kinds.push_back(i % 5 == 4 ? "full_attention" : "sliding_attention");
    std::vector<float> sparsity(30, 0.0f);
    for (int i = 0; i < 10; ++i) sparsity[static_cast<size_t>(i)] = 0.95f;
    return Json{{"model_type", "gemma3n"},
                {"hidden_size", 2048},
                {"num_hidden_layers", 30},
                {"intermediate_size", 8192},
                {"num_attention_heads", 8},
                {"num_key_value_heads", 2},
                {"head_dim", 256},
                {"rms_norm_eps", 1e-6},
                {"vocab_size", 262144},
                {"num_kv_shared_layers", 10},
                {"vocab_size_per_layer_input", perLayerVocabulary},
                {"sliding_window", 512},
                {"max_position_embeddings", 32768},
                {"rope_local_base_freq", 10000.0},
                {"rope_theta", 1000000.0},
                {"final_logit_softcapping", 30.0},
                {"layer_types", kinds},
                {"activation_sparsity_pattern", sparsity},
                {"hidden_size_per_layer_input", 256},
                {"altup_num_inputs", 4},
                {"altup_coef_clip", 120.0},
                {"altup_correct_scale", true},
                {"altup_active_idx", 0},
                {"laurel_rank", 64}};
}

std::vector<Row> rows(bool smoke) {
    // Widths such as 128 and 256 are multiples of the group size 64, so weights with rows of that
    // width are still quantized in a smoke run. Four heads of 32 make up the hidden size 128 in
    // most of these shapes, and the vocabulary of 512 keeps the tables small.
    if (smoke) {
        Json llama = {{"model_type", "llama"},    {"hidden_size", 128},       {"num_hidden_layers", 2},
                      {"intermediate_size", 256}, {"num_attention_heads", 4}, {"num_key_value_heads", 2},
                      {"rms_norm_eps", 1e-5},     {"vocab_size", 512}};
        Json phi3 = {{"model_type", "phi3"},
                     {"hidden_size", 128},
                     {"num_hidden_layers", 2},
                     {"intermediate_size", 256},
                     {"num_attention_heads", 4},
                     {"num_key_value_heads", 4},
                     {"rms_norm_eps", 1e-5},
                     {"vocab_size", 512},
                     {"max_position_embeddings", 4096},
                     {"original_max_position_embeddings", 4096}};
        // A copy, so the updates below leave the llama configuration as it is for its own row.
        // update replaces the listed keys and keeps the others, such as the two layers and the
        // feed-forward width of 256.
        Json exaone4 = llama;
        // The window of 4 is shorter than the smoke prompt of 8 tokens, so a run goes past the
        // window even at this size.
        exaone4.update({{"model_type", "exaone4"},
                        {"head_dim", 32},
                        {"max_position_embeddings", 4096},
                        {"rope_theta", 10000.0},
                        {"tie_word_embeddings", true},
                        {"sliding_window", 4},
                        {"sliding_window_pattern", "LLLG"}});
        // Two experts of width 64 give the routed width 128 that the row states for Qwen3, and 2
        // of 8 experts give its share.
        Json olmoe = {{"model_type", "olmoe"},       {"hidden_size", 128},       {"num_hidden_layers", 2},
                      {"intermediate_size", 64},     {"num_attention_heads", 4}, {"rms_norm_eps", 1e-5},
                      {"vocab_size", 512},           {"num_experts", 8},         {"num_experts_per_tok", 2},
                      {"tie_word_embeddings", false}};
        // As with the tiny exaone4 shape, a window of 4 against 8 prompt tokens takes the run past
        // the sliding window. The routed width is 2 × 64 = 128.
        Json gptOss = {{"model_type", "gpt_oss"},  {"num_hidden_layers", 2},   {"num_local_experts", 8},
                       {"num_experts_per_tok", 2}, {"vocab_size", 512},        {"rms_norm_eps", 1e-5},
                       {"hidden_size", 128},       {"intermediate_size", 64},  {"head_dim", 32},
                       {"num_attention_heads", 4}, {"num_key_value_heads", 2}, {"sliding_window", 4}};
        Json baichuan = llama;
        baichuan.update({{"model_type", "baichuan_m1"},
                         {"rope_theta", 10000.0},
                         {"sliding_window", 4},
                         {"sliding_window_layers", {1}},
                         {"conv_window", 2},
                         {"tie_word_embeddings", false}});
        // Turning the automatic adjustment off makes block_ff_dim the real width, so 256 matches
        // the row directly. With attention at layer 1 only, layers 0 and 2 exercise the
        // convolution.
        Json lfm2 = {{"model_type", "lfm2"},   {"vocab_size", 512},        {"hidden_size", 128},
                     {"num_hidden_layers", 3}, {"num_attention_heads", 4}, {"num_key_value_heads", 2},
                     {"norm_eps", 1e-5},       {"block_ff_dim", 256},      {"block_auto_adjust_ff_dim", false},
                     {"full_attn_idxs", {1}}};
        // Keys that are not replaced keep their full-size values, among them the 2 key/value heads
        // and the interval of 4. Four layers are therefore the fewest that still include a
        // full-attention layer: 3 linear and 1 full.
        Json qwen3Next = qwen3NextDense();
        qwen3Next.update({{"hidden_size", 128},
                          {"num_hidden_layers", 4},
                          {"intermediate_size", 256},
                          {"num_attention_heads", 4},
                          {"head_dim", 32},
                          {"linear_num_key_heads", 2},
                          {"linear_num_value_heads", 4},
                          {"linear_key_head_dim", 32},
                          {"linear_value_head_dim", 32},
                          {"vocab_size", 512}});
        Json gemma3 = gemma3_1B();
        // A pattern of 2 over two layers gives one sliding and one full layer, so both kinds are
        // run; the original pattern of 6 would not reach a full layer in so few.
        gemma3.update({{"hidden_size", 128},
                       {"num_hidden_layers", 2},
                       {"intermediate_size", 256},
                       {"head_dim", 32},
                       {"vocab_size", 512},
                       {"sliding_window_pattern", 2}});
        Json bitnet = bitnet2B();
        bitnet.update({{"hidden_size", 128},
                       {"num_hidden_layers", 2},
                       {"intermediate_size", 256},
                       {"num_attention_heads", 4},
                       {"num_key_value_heads", 2},
                       {"vocab_size", 512}});
        Json gemma3n = gemma3nE2B(64);
        // The layer count drops to 5, so both per-layer lists are replaced with lists of five
        // entries. The head count of 8 is kept from the full shape, which is why this row states 8
        // heads where the other tiny rows have 4.
        gemma3n.update(
            {{"hidden_size", 128},
             {"num_hidden_layers", 5},
             {"intermediate_size", 256},
             {"head_dim", 32},
             {"vocab_size", 512},
             {"num_kv_shared_layers", 1},
             {"hidden_size_per_layer_input", 32},
             {"laurel_rank", 32},
             {"activation_sparsity_pattern", {0.95, 0, 0, 0, 0}},
             {"layer_types",
              {"sliding_attention", "sliding_attention", "full_attention", "sliding_attention", "full_attention"}}});
        Json nemotron = nemotronH();
        // The short pattern keeps one character for each of the 4 blocks: one Mamba-2 mixer, one
        // attention block and two feed-forward blocks, so every block kind of the full shape
        // occurs.
        nemotron.update({{"vocab_size", 512},
                         {"hidden_size", 128},
                         {"num_hidden_layers", 4},
                         {"num_attention_heads", 4},
                         {"num_key_value_heads", 2},
                         {"head_dim", 32},
                         {"mamba_num_heads", 4},
                         {"mamba_head_dim", 32},
                         {"ssm_state_size", 32},
                         {"n_groups", 2},
                         {"intermediate_size", 256},
                         {"hybrid_override_pattern", "M-*-"}});
        Json jamba = jamba3B();
        // Offset 1 with period 4 makes layer 1 the attention layer and leaves three Mamba layers.
        jamba.update({{"hidden_size", 128},
                      {"intermediate_size", 256},
                      {"num_hidden_layers", 4},
                      {"num_attention_heads", 4},
                      {"num_key_value_heads", 2},
                      {"attn_layer_offset", 1},
                      {"attn_layer_period", 4},
                      {"vocab_size", 512}});
        Json bailing = lingMini2();
        // The first layer stays dense because first_k_dense_replace is still 1, so two layers
        // cover one dense and one sparse block. Eight experts in 4 groups make 2 per group;
        // keeping 2 groups leaves 4 candidates for the 2 routed experts.
        bailing.update({{"hidden_size", 128},
                        {"intermediate_size", 256},
                        {"moe_intermediate_size", 64},
                        {"num_experts", 8},
                        {"num_experts_per_tok", 2},
                        {"num_hidden_layers", 2},
                        {"num_attention_heads", 4},
                        {"num_key_value_heads", 2},
                        {"vocab_size", 512},
                        {"n_group", 4},
                        {"topk_group", 2}});
        // After the configuration come hidden size, heads, key/value heads, head width,
        // feed-forward width, vocabulary and tying, then optionally the goal, the expert share and
        // the mxfp4 flag. A row that needs a later optional field has to spell out those before
        // it, as gpt_oss does with a goal of 0.
        std::vector<Row> tiny = {
            {"nemotron_h", "tiny nemotron_h", nemotron, 128, 4, 2, 32, 256, 512, false, 0.85},
            {"jamba_3b", "tiny jamba_3b", jamba, 128, 4, 2, 32, 256, 512, true, 0},
            {"llama", "tiny llama", llama, 128, 4, 2, 32, 256, 512, true},
            {"lfm2", "tiny lfm2", lfm2, 128, 4, 2, 32, 256, 512, true, 0.9},
            {"qwen3_next", "tiny qwen3_next", qwen3Next, 128, 4, 2, 32, 256, 512, false, 0.8},
            {"phi3", "tiny phi3", phi3, 128, 4, 4, 32, 256, 512, false},
            {"exaone4", "tiny exaone4", exaone4, 128, 4, 2, 32, 256, 512, true, 0.9},
            {"baichuan_m1", "tiny baichuan_m1", baichuan, 128, 4, 2, 32, 256, 512, false, 0},
            {"olmoe", "tiny olmoe", olmoe, 128, 4, 4, 32, 128, 512, false, 0.7, 2.0 / 8.0},
            {"gpt_oss", "tiny gpt_oss", gptOss, 128, 4, 2, 32, 128, 512, false, 0, 2.0 / 8.0, true},
            {"gemma3_text", "tiny gemma3", gemma3, 128, 4, 1, 32, 256, 512, true, 0.85},
            {"bitnet", "tiny bitnet", bitnet, 128, 4, 2, 32, 256, 512, true, 0.8},
            {"gemma3n", "tiny gemma3n", gemma3n, 128, 8, 2, 32, 256, 512, true, 0},
            {"bailing_moe", "tiny bailing_moe", bailing, 128, 4, 2, 32, 128, 512, false, 0.7, 2.0 / 8.0},
            {"latent_attention", "tiny latent attention",
             latentAttention(128, 4, std::nullopt, 64, 32, 64, 64, 256, 512, 2), 128, 4, 4, 64, 256, 512, false, 0}};
        return withLinearAttention(std::move(tiny));
    }
    // Rows are run and printed in this order. For sparse-expert rows the feed-forward width is
    // what one token passes through, not the width of a single expert: 8 × 1024 = 8192 for olmoe
    // and 4 × 2880 = 11520 for gpt_oss. This gives the Qwen3 layers a similar amount of
    // feed-forward work per token.
    std::vector<Row> all = {
        {"llama",
         "Llama-3.2-1B shape (hidden 2048, 16 layers, 32 heads, 8 KV heads, head 64, FFN 8192, vocabulary 128256, "
         "tied)",
         llama1B(), 2048, 32, 8, 64, 8192, 128256, true},
        {"phi3",
         "Phi-3.5-mini shape (hidden 3072, 32 layers, 32 heads, 32 KV heads, head 96, FFN 8192, vocabulary 32064, "
         "fused projections, untied), informational",
         phi35Mini(), 3072, 32, 32, 96, 8192, 32064, false},
        {"exaone4",
         "EXAONE 4 1.2B sizes (hidden 2048, 30 layers, 32 heads, 8 KV heads, head 64, FFN 4096, vocabulary 102400) "
         "with pattern LLLG and window 4096",
         exaone4_1B(), 2048, 32, 8, 64, 4096, 102400, true, 0.9},
        {"baichuan_m1",
         "baichuan_m1 layer shape, 4 layers (hidden 5120, 40 heads, 8 KV heads, head 128, FFN 17408, vocabulary "
         "133120, layers 1 and 3 sliding; composite caches and the two-tap convolution on the decode path), "
         "informational",
         baichuanM1Layers(), 5120, 40, 8, 128, 17408, 133120, false, 0},
        {"olmo2",
         "OLMo 2 7B shape (hidden 4096, 32 layers, 32 heads, 32 KV heads, head 128, FFN 11008, vocabulary 100352, "
         "post-norm blocks, untied), informational",
         olmo2_7B(), 4096, 32, 32, 128, 11008, 100352, false, 0},
        {"olmoe",
         "OLMoE-1B-7B shape (hidden 2048, 16 layers, 16 heads, 64 experts, 8 per token, expert FFN 1024, "
         "vocabulary 50304), against Qwen3 with FFN 8192 (the routed width)",
         olmoe1B7B(), 2048, 16, 16, 128, 8192, 50304, false, 0.7, 8.0 / 64.0},
        {"gpt_oss",
         "GPT-OSS 20B shape with mxfp4 experts (hidden 2880, 24 layers, 64 heads, 8 KV heads, head 64, 32 experts, 4 "
         "per token, expert FFN 2880, vocabulary 201088, window 128), against Qwen3 with FFN 11520, informational",
         gptOss20B(), 2880, 64, 8, 64, 11520, 201088, false, 0, 4.0 / 32.0, true},
        {"lfm2",
         "LFM2-1.2B-like shape (hidden 2048, 16 layers of which 6 attention, 32 heads, 8 KV heads, conv K 3, FFN "
         "8192, vocabulary 65536)",
         lfm2_1B(), 2048, 32, 8, 64, 8192, 65536, true, 0.9},
        {"qwen3_next",
         "dense variant (hidden 2048, 24 layers, full attention every 4th with 16 heads / 2 KV heads / head 256 / "
         "rotary 0.25, linear layers with 16 key and 32 value heads of width 128, conv K 4, FFN 5120, vocabulary "
         "151936)",
         qwen3NextDense(), 2048, 16, 2, 256, 5120, 151936, false, 0.8},
        {"gemma3_text",
         "Gemma 3 1B shape (hidden 1152, 26 layers, 4 heads, 1 KV head, head 256, FFN 6912, vocabulary 262144, window "
         "512, pattern 6)",
         gemma3_1B(), 1152, 4, 1, 256, 6912, 262144, true, 0.85},
        {"bitnet",
         "BitNet b1.58 2B shape (hidden 2560, 30 layers, 20 heads, 5 KV heads, FFN 6912, vocabulary 128256, tied; "
         "4-bit embedding, ternary projections)",
         bitnet2B(), 2560, 20, 5, 128, 6912, 128256, true, 0.8},
        {"gemma3n",
         "Gemma 3n E2B text shape (hidden 2048, 30 layers, 10 sharing caches, 8 heads, 2 KV heads, head 256, FFN "
         "8192, 4 streams, vocabulary 262144, per-layer table cut to 16384 rows), informational",
         gemma3nE2B(16384), 2048, 8, 2, 256, 8192, 262144, true, 0},
        {"nemotron_h",
         "Mamba-2 hybrid of 32 blocks in the pattern (M- M- M- *-) x 4, hidden 2048, Mamba 64 heads x 64 with 8 "
         "groups, state 128, conv 4, attention 16 heads / 8 KV heads / head 128, relu2 FFN 8192, vocabulary 131072",
         nemotronH(), 2048, 16, 8, 128, 8192, 131072, false, 0.85},
        {"jamba_3b",
         "Jamba 3B shape (hidden 2560, 28 layers with attention every 7th, 20 heads / 4 KV heads, Mamba-1 width 5120 "
         "state 16 conv 4, FFN 10240, vocabulary 65536, tied), informational",
         jamba3B(), 2560, 20, 4, 128, 10240, 65536, true, 0},
        {"bailing_moe",
         "Ling-mini-2.0 shape (hidden 2048, 20 layers, 16 heads, 4 KV heads, 256 experts in 8 groups with 4 kept, 8 "
         "per token, expert FFN 512, one shared expert, first layer dense, vocabulary 157184), against Qwen3 with FFN "
         "4608 (the routed and shared width)",
         lingMini2(), 2048, 16, 4, 128, 4608, 157184, false, 0.7, 8.0 / 256.0},
        {"latent_attention",
         "glm4_moe_lite / deepseek_v3 latent attention, DeepSeek-V3 attention sizes (hidden 7168, 128 heads, q rank "
         "1536, kv rank 512, rope 64, nope 128, v 128), 2 dense layers (FFN 18432, vocabulary 129280), decode at 2048 "
         "cached positions, informational",
         latentAttention(7168, 128, 1536, 512, 64, 128, 128, 18432, 129280, 2),
         7168,
         128,
         128,
         128,
         18432,
         129280,
         false,
         0,
         1.0,
         false,
         {2048}},
    };
    return withLinearAttention(std::move(all));
}

// main uses this text for the first context of a row only and prints "informational" for later
// ones. The local buffer is copied into the returned string before it goes out of scope.
std::string goalText(const Row& r) {
    if (r.goal <= 0) return "informational";
    char text[32];
    std::snprintf(text, sizeof text, "goal >= %.2f", r.goal);
    return text;
}

// Only the layer count is free. main calls this with 1 and 2 layers to measure what a layer adds,
// then once more with the count it has solved for.
Json qwen3Config(const Row& r, int layers) {
    return Json{{"model_type", "qwen3"},          {"hidden_size", r.hidden},
                {"num_hidden_layers", layers},    {"intermediate_size", r.intermediate},
                {"num_attention_heads", r.heads}, {"num_key_value_heads", r.kvHeads},
                {"head_dim", r.headDim},          {"rms_norm_eps", 1e-6},
                {"vocab_size", r.vocabulary},     {"tie_word_embeddings", r.tied}};
}

// Stacked expert weights: under "switch_mlp" or GPT-OSS's "experts".
bool isExpertPath(const std::string& path) {
    // Both searching and prefix tests are needed because paths are relative to the module being
    // walked: the whole model gives something like "model.layers.0.mlp.experts.", a single layer
    // starts at "mlp.experts". A path with "shared_experts" matches none of the tests, so a shared
    // expert counts in full and is not given the mxfp4 format.
    return path.find("switch_mlp.") != std::string::npos || path.find("mlp.experts.") != std::string::npos ||
           path.starts_with("mlp.experts") || path.starts_with("experts.") || path.starts_with("switch_mlp");
}

std::shared_ptr<brevon::runtime::LanguageModel> build(const Json& config, Kind kind, bool mxfp4Experts = false) {
    // createModel returns a task, and syncWait blocks until the model exists. Its weights are
    // still placeholders here; for bf16 they are returned unconverted, and materialise does the
    // cast later.
    auto model = brevon::async::syncWait(brevon::architectures::LLMTypeRegistry::shared().createModel(
        config.dump(), config["model_type"].get<std::string>()));
    if (kind != Kind::bf16) {
        const tensor::nn::QuantizationSettings settings{64, kind == Kind::q4 ? 4 : 8};
        // Layers whose rows do not split into groups (Gemma 3n's tiny stream coefficients, tiny shapes) stay
        // as they are, as checkpoints keep them.
        const auto choose = [&](const std::string& path,
                                tensor::nn::Module& module) -> std::optional<tensor::nn::QuantizationSettings> {
            // Tested before the row-width check, so stacked experts take the group size 32 and are
            // not held to multiples of 64. In the 8-bit and bf16 kinds the flag has no effect.
            if (mxfp4Experts && kind == Kind::q4 && isExpertPath(path)) {
                return tensor::nn::QuantizationSettings{32, 4, tensor::QuantMode::mxfp4};
            }
            // Returning nullopt leaves the module in float. A weight with rows of 2048 passes,
            // since 2048 % 64 = 0, while one with rows of 4 or 32 is left alone.
            for (const auto& [name, a] : module.parameters())
                if (name == "weight" && a.shape(-1) % settings.groupSize != 0) return std::nullopt;
            return settings;
        };
        // Layer by layer first: quantizing materialises each float placeholder, and the float weights of one
        // layer's stacked experts alone are large.
        if (auto* decoder = dynamic_cast<brevon::architectures::DecoderModel*>(model.get())) {
            for (const auto& layer : decoder->model()->layers) tensor::nn::quantize(*layer, choose);
        }
        tensor::nn::quantize(*model, choose);
    }
    return model;
}

// The parameter count of the architecture, read from its placeholders without materialising them.
double placeholderElements(const Json& config) {
    // The model lives only for the duration of this call. size() comes from the shape alone, which
    // lets main ask about a model far larger than the memory.
    auto model = brevon::async::syncWait(brevon::architectures::LLMTypeRegistry::shared().createModel(
        config.dump(), config["model_type"].get<std::string>()));
    double elements = 0;
    for (const auto& [path, a] : model->parameters()) elements += static_cast<double>(a.size());
    return elements;
}

// The weight bytes one decoded token reads: every parameter, except the embedding table when a separate
// head exists (then only one row of it is read), and of stacked experts ("switch_mlp") only the routed
// share. bf16 counts float parameters at two bytes.
double bytesPerToken(const brevon::runtime::LanguageModel& model, Kind kind, bool tied, double expertShare = 1.0) {
    // main calls this in two ways: with the row's tying and share for the bytes a token reads, and
    // with tied = true and the default share of 1 for the bytes the whole model occupies.
    double total = 0, embedding = 0;
    for (const auto& [path, a] : model.parameters()) {
        // The bf16 kind cannot use itemsize, because the count is taken before materialise casts
        // the float placeholders. Quantized weights already have their final type, so their packed
        // words, scales and biases are counted as stored.
        double bytes = static_cast<double>(a.size()) * (kind == Kind::bf16 ? 2.0 : static_cast<double>(a.itemsize()));
        // With 8 of 64 experts routed, 64 MB of stacked experts count as 8 MB.
        if (isExpertPath(path)) bytes *= expertShare;
        total += bytes;
        // Any path containing "embed" counts as the table, including the scales and biases of a
        // quantized one. The single row that is read in the untied case is small enough to be left
        // out of the result.
        if (path.find("embed") != std::string::npos) embedding += bytes;
    }
    return tied ? total : total - embedding;
}

// Materialises the random placeholders (one parameter at a time, so only one float matrix is transient).
void materialise(brevon::runtime::LanguageModel& model, Kind kind) {
    // Replacements are collected first and handed to the model in one update, so the parameters
    // are not changed while they are being walked.
    tensor::nn::ArrayMap set;
    for (const auto& [path, a] : model.parameters()) {
        // Comes first because the scale is itself a floating-point parameter: further down it
        // would only be cast in the bf16 kind and would otherwise keep its random placeholder
        // value.
        if (path.ends_with(".weight_scale")) {
            // Ternary layers: a bfloat16 scale as checkpoints carry it, random codes.
            set.emplace(path, tensor::full({1}, Array(0.02f), tensor::bfloat16));
        } else if (a.dtype() == tensor::uint8) {
            std::vector<uint8_t> codes(a.size());
            bench::fillRandom<uint8_t>(codes, 7, 0, 0x55);  // codes 0 and 1 only
            set.emplace(path, Array(codes, a.shape(), tensor::uint8));
        } else if (kind == Kind::bf16 && tensor::isFloating(a.dtype())) {
            set.emplace(path, a.astype(tensor::bfloat16));
        }
    }
    if (!set.empty()) model.update(set);
    // Asks the model for its parameters again, so that the arrays just installed are the ones
    // computed. Without this step the cost of producing the weights would fall into the first run
    // that reads them.
    for (const auto& [path, a] : model.parameters()) tensor::eval(a);
}

// The time one decoded token spends in the gated delta op: the op alone on one token of the row's
// linear-layer shape (float32 activations, a filled state), times the number of linear layers.
double gatedDeltaSecondsPerToken(const Json& config) {
    // These keys are read without defaults, except for the interval, so the function suits only
    // configurations shaped like qwen3NextDense(). Rows ask for it through gatedDeltaShare.
    const int hk = config["linear_num_key_heads"], hv = config["linear_num_value_heads"];
    const int dk = config["linear_key_head_dim"], dv = config["linear_value_head_dim"];
    const int layers = config["num_hidden_layers"], interval = config.value("full_attention_interval", 4);
    // Integer division counts the full-attention layers: 24 - 24 / 4 = 18 linear layers for the
    // full shape and 4 - 4 / 4 = 3 for the tiny one.
    const int linear = layers - layers / interval;
    // Key and value heads differ in number, 16 against 32 in the full shape. The array q is also
    // passed as the key, since the two have the same shape and the timing does not need distinct
    // values.
    const Array q = tensor::full({1, 1, hk, dk}, Array(0.05f)), v = tensor::full({1, 1, hv, dv}, Array(0.1f));
    const Array g = tensor::full({1, 1, hv}, Array(0.9f)), beta = tensor::full({1, 1, hv}, Array(0.5f));
    // 32 × 128 × 128 floats in the full shape, which is 2 MiB per linear layer. The op has to go
    // through a state of this size for each token.
    Array state = tensor::full({1, hv, dv, dk}, Array(0.01f));
    constexpr int kCalls = 200;
    // Untimed calls first, then the timed ones; the state is carried from call to call throughout,
    // as in decoding.
    for (int i = 0; i < 10; ++i) state = tensor::fast::gatedDeltaStep(q, q, v, g, beta, state).second;
    const auto t0 = Clock::now();
    for (int i = 0; i < kCalls; ++i) state = tensor::fast::gatedDeltaStep(q, q, v, g, beta, state).second;
    return seconds(t0, Clock::now()) / kCalls * linear;
}

// main keeps the whole record of the round with the fastest decode, so the prefill time it prints
// belongs to that same round and need not be the shortest one. The CPU times are reduced
// separately, each to its own minimum.
struct Timing {
    double decodeTokensPerSecond = 0;
    double prefillSeconds = 0;
    // Process CPU seconds (all threads) of the prefill and of the decode loop.
    double prefillCpu = 0;
    double decodeCpu = 0;
};

Timing run(brevon::runtime::LanguageModel& model, int promptLength, int tokens, int vocabulary) {
    std::vector<int32_t> prompt(static_cast<size_t>(promptLength));
    // Fixed, scattered ids within the vocabulary, the same for both models and in each round. With
    // a vocabulary of 512 the first two are 13 and 7932 % 512 = 252.
    for (size_t i = 0; i < prompt.size(); ++i) prompt[i] = static_cast<int32_t>((i * 7919 + 13) % vocabulary);
    // A new cache for each call makes decoding start at exactly promptLength positions. It is
    // created before the clocks start and is not part of the prefill time.
    auto cache = model.newCache(std::nullopt);
    const double c0 = processCpuSeconds();
    const auto p0 = Clock::now();
    // A prompt longer than the step size of 512 can be fed into the cache in pieces here; whatever
    // prepare leaves over is run by the forward call below, which also yields the logits for the
    // first token.
    auto prepared = model.prepare(brevon::runtime::LMInput(Array(prompt, {promptLength}, tensor::int32)), cache, 512);
    // The prompt was passed in as a flat list, while the forward call takes a batch, so the
    // remaining n tokens become an array of shape {1, n}.
    brevon::runtime::LMInput::Text rest(tensor::expandDims(prepared.remainder().tokens, 0));
    Array logits = model.forwardLast(rest, cache, std::nullopt).logits;
    // item() needs the actual value and so forces the computation. It has to come before the clock
    // is read, or the prefill work could slip into the decode time. Choosing the first token
    // therefore belongs to the prefill.
    int32_t token = tensor::argmax(tensor::reshape(logits, {-1})).item<int32_t>();
    const double prefill = seconds(p0, Clock::now());
    const double c1 = processCpuSeconds();
    const auto d0 = Clock::now();
    // Each step depends on the token read back from the step before, so steps cannot overlap. The
    // cache grows by one position per step, which makes the rate an average over the positions
    // from promptLength to promptLength + tokens - 1.
    for (int i = 0; i < tokens; ++i) {
        brevon::runtime::LMInput::Text step(Array(std::vector<int32_t>{token}, {1, 1}, tensor::int32));
        logits = model.forwardLast(step, cache, std::nullopt).logits;
        token = tensor::argmax(tensor::reshape(logits, {-1})).item<int32_t>();
    }
    // The token picked during the prefill is not counted: the loop runs the model exactly tokens
    // times. 64 tokens in 1.6 s give 40 tokens per second.
    const double rate = static_cast<double>(tokens) / seconds(d0, Clock::now());
    return {rate, prefill, c1 - c0, processCpuSeconds() - c1};
}

// Seconds one decoded token spends in the expert products: every sparse block's SwitchGLU on one token and
// k fixed experts, timed alone; 0 for a model without sparse blocks.
double expertSecondsPerToken(const brevon::runtime::LanguageModel& model, const Json& config, Kind kind) {
    // A zero result means that there is nothing to report, and main then leaves out the expert
    // line. Models of another class and configurations without the key end here.
    const auto* decoder = dynamic_cast<const brevon::architectures::DecoderModel*>(&model);
    if (!decoder || !config.contains("num_experts_per_tok")) return 0;
    using Experts = std::function<Array(const Array&, const Array&)>;
    std::vector<Experts> blocks;
    int experts = 0, width = 0;
    // Sparse blocks come in two class families, so each layer is tried as both. Dense layers in a
    // mixed model, such as the first one of bailing_moe, add nothing to the list.
    for (const auto& layer : decoder->model()->layers) {
        if (const auto* block = dynamic_cast<const brevon::architectures::DecoderBlock*>(layer.get())) {
            if (const auto* moe = dynamic_cast<const brevon::architectures::SparseMoeBlock*>(block->mlp.get())) {
                blocks.push_back([glu = moe->switchMLP](const Array& x, const Array& i) { return (*glu)(x, i); });
                // Overwritten by each sparse block and used for all of them afterwards, which
                // relies on every sparse block having the same expert count and input width.
                experts = moe->switchMLP->numExperts;
                width = moe->switchMLP->inputDims;
            }
        } else if (const auto* gpt = dynamic_cast<const brevon::architectures::GPTOSSTransformerBlock*>(layer.get())) {
            blocks.push_back([glu = gpt->mlp->experts](const Array& x, const Array& i) { return (*glu)(x, i); });
            experts = gpt->mlp->experts->numExperts;
            width = gpt->mlp->experts->inputDims;
        }
    }
    if (blocks.empty()) return 0;
    const int k = config["num_experts_per_tok"];
    std::vector<int32_t> chosen;
    // Steps of 7 spread the choice over the stack. The ids stay distinct because the expert counts
    // in the tables are powers of two and share no factor with 7: for 4 of 32 they are 3, 10, 17
    // and 24; for 2 of 8 they are 3 and 2.
    for (int j = 0; j < k; ++j) chosen.push_back((j * 7 + 3) % experts);
    const Array indices(chosen, {1, 1, k}, tensor::int32);
    Array x = tensor::random::normal({1, 1, width});
    // Matches the type materialise gave the weights, so the product runs in bf16 as it does in the
    // model.
    if (kind == Kind::bf16) x = x.astype(tensor::bfloat16);
    // One untimed pass over the blocks brings up whatever is set up on first use, before the clock
    // starts.
    for (const auto& b : blocks) tensor::eval(b(x, indices));
    constexpr int kRepeats = 16;
    const auto t0 = Clock::now();
    for (int r = 0; r < kRepeats; ++r) {
        // One repeat goes through all sparse blocks, as one decoded token does, so dividing by the
        // repeats alone gives seconds per token. eval after each product keeps its work inside the
        // timed loop.
        for (const auto& b : blocks) tensor::eval(b(x, indices));
    }
    return seconds(t0, Clock::now()) / kRepeats;
}

// The ternary product's read rate on one decode row of the feed-forward shape (hidden → FFN), as a
// fraction of the read bandwidth measured just before. The product cycles through copies of the matrix
// that together exceed the 64 MiB the bandwidth probe reads, so that both come from memory, not a cache.
void printTernaryReadRate(int hidden, int intermediate) {
    const size_t probe = size_t{64} << 20;
    const double bandwidth = bench::measureBandwidth(probe);
    // Four two-bit codes share a byte, so the matrix has a quarter as many rows of bytes as it has
    // outputs. For 2560 -> 6912 that is 1728 × 2560 = 4423680 bytes.
    const size_t bytes = static_cast<size_t>(intermediate / 4) * static_cast<size_t>(hidden);
    // Rounded up so that the copies together are at least as large as the probe: 67108864 /
    // 4423680 is about 15.2, which gives 16 copies or 70778880 bytes.
    const size_t copies = (probe + bytes - 1) / bytes;
    std::vector<Array> packed;
    for (size_t i = 0; i < copies; ++i) {
        std::vector<uint8_t> codes(bytes);
        bench::fillRandom<uint8_t>(codes, 3 + i, 0, 0x55);
        packed.emplace_back(codes, tensor::Shape{intermediate / 4, hidden}, tensor::uint8);
    }
    const Array scale = tensor::full({1}, Array(0.02f), tensor::bfloat16);
    const Array x = tensor::random::normal({1, hidden});
    // The median of five rounds, as the bandwidth probe takes.
    std::vector<double> rates;
    for (int round = 0; round < 5; ++round) {
        constexpr int passes = 3;
        const auto t0 = Clock::now();
        // All copies are read once before the first one is read again. Repeating one matrix at a
        // time would let it be served from a cache and inflate the rate.
        for (int pass = 0; pass < passes; ++pass)
            for (const Array& w : packed)
                tensor::eval(tensor::fast::bitLinearMatmul(x, w, scale, false, hidden, intermediate));
        // Counts the packed matrix bytes only, not the input row or the scale. For the full shape
        // one round reads 4423680 × 16 × 3 = 212336640 bytes.
        rates.push_back(static_cast<double>(bytes * copies * passes) / seconds(t0, Clock::now()));
    }
    const double rate = bench::median(rates);
    std::printf(
        "bitnet, ternary product %d -> %d, one row: reads %.2f GB/s = %.2f of the measured read bandwidth "
        "%.2f GB/s\n",
        hidden, intermediate, rate / 1e9, rate / bandwidth, bandwidth / 1e9);
    std::fflush(stdout);
}

// An empty list of rows stands for all rows, and the 4-bit kind is the only one measured unless
// others are asked for.
struct Options {
    bool smoke = false;
    std::vector<Kind> kinds = {Kind::q4};
    std::vector<std::string> rows;
    int prompt = 128;
    int tokens = 64;
    int rounds = 2;
};

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // An empty result means either another option or an option with nothing after the equals
        // sign. Both fall through to the next test, so "--prompt=" ends up reported as an unknown
        // argument.
        auto value = [&](const char* name) -> std::string {
            const std::string prefix = std::string(name) + "=";
            return arg.rfind(prefix, 0) == 0 ? arg.substr(prefix.size()) : std::string();
        };
        if (arg == "--smoke") {
            o.smoke = true;
        } else if (auto v = value("--kinds"); !v.empty()) {
            o.kinds.clear();
            // The default kind is cleared beforehand, so the given list replaces it. Kinds are
            // measured in the order listed, and a name other than bf16 or q8 selects the 4-bit
            // kind.
            for (const auto& k : splitList(v))
                o.kinds.push_back(k == "bf16" ? Kind::bf16 : k == "q8" ? Kind::q8 : Kind::q4);
        } else if (auto v = value("--rows"); !v.empty()) {
            o.rows = splitList(v);
        } else if (auto v = value("--prompt"); !v.empty()) {
            // At least one prompt token is needed to obtain logits for the first decoded one.
            // Tokens and rounds are raised to 1 for a like reason: with zero of either there would
            // be no rate to form the ratio from.
            o.prompt = std::max(1, std::stoi(v));
        } else if (auto v = value("--tokens"); !v.empty()) {
            o.tokens = std::max(1, std::stoi(v));
        } else if (auto v = value("--rounds"); !v.empty()) {
            o.rounds = std::max(1, std::stoi(v));
        } else {
            std::fprintf(stderr, "bench_architectures: unknown argument %s\n", arg.c_str());
            std::exit(2);
        }
    }
    // Applied after the loop, so smoke mode overrides kinds and lengths wherever it stands on the
    // command line. A selection of rows is kept.
    if (o.smoke) {
        o.kinds = {Kind::q4};
        o.prompt = 8;
        o.tokens = 2;
        o.rounds = 1;
    }
    return o;
}

}  // namespace

int main(int argc, char** argv) {
    const Options opt = parse(argc, argv);
    for (const Row& row : rows(opt.smoke)) {
        // Names must match exactly. A name that fits no row selects nothing and is not reported.
        if (!opt.rows.empty() && std::find(opt.rows.begin(), opt.rows.end(), row.name) == opt.rows.end()) continue;
        for (Kind kind : opt.kinds) {
            // The Qwen3 layer count whose bytes per token come closest to the architecture's.
            // First from the unmaterialised placeholders, so that a shape far beyond the memory is never built
            // (quantizing materialises every weight).
            const double roughResident = 2 * placeholderElements(row.config) *
                                         (kind == Kind::q4   ? 0.5625
                                          : kind == Kind::q8 ? 1.0625
                                                             : 2.0);
            if (roughResident > static_cast<double>(bench::availableMemory())) {
                std::printf("%s, %s, %s: skipped, the two models need about %.1f GB and %.1f GB is available\n",
                            row.name, row.description, kindName(kind), roughResident / 1e9,
                            static_cast<double>(bench::availableMemory()) / 1e9);
                std::fflush(stdout);
                continue;
            }
            auto arch = build(row.config, kind, row.mxfp4Experts);
            const double archBytes = bytesPerToken(*arch, kind, row.tied, row.expertShare);
            // One- and two-layer models are built only to be counted, and each is released at the
            // end of its statement. Their difference is the cost of one layer; what remains of the
            // one-layer figure is the fixed part, such as the final norm and the head.
            const double oneLayer = bytesPerToken(*build(qwen3Config(row, 1), kind), kind, row.tied);
            const double twoLayers = bytesPerToken(*build(qwen3Config(row, 2), kind), kind, row.tied);
            const double perLayer = twoLayers - oneLayer;
            // Solves fixed + n × perLayer = archBytes and rounds to the nearest layer. With 0.5 GB
            // for one layer and 0.8 GB for two, a layer costs 0.3 and the fixed part is 0.2; an
            // architecture reading 3.0 GB gives 9.33, so 9 layers and 2.9 GB. At least one layer
            // is kept even if the fixed part alone exceeds the target.
            const int layers =
                std::max(1, static_cast<int>(std::lround((archBytes - (oneLayer - perLayer)) / perLayer)));
            const double qwenBytes = oneLayer + perLayer * (layers - 1);
            // Both models stay resident while they are timed; a shape that does not fit is left out.
            // (The Qwen3 model holds the same embedding and head, and the per-token difference in its layers.)
            const double archResident = bytesPerToken(*arch, kind, true);
            // Twice the full size of the architecture, corrected by the difference in bytes per
            // token, plus half a gigabyte of headroom. With 4 GB resident and 1.0 against 1.1 GB
            // per token this is 8 + 0.1 + 0.5 = 8.6 GB, of which 4.6 GB must still be free.
            const double resident = 2 * archResident + (qwenBytes - archBytes) + 0.5e9;
            // The architecture's model is already resident, so only the rest must still fit.
            if (resident - archResident > static_cast<double>(bench::availableMemory())) {
                std::printf("%s, %s, %s: skipped, the two models need about %.1f GB and %.1f GB is available\n",
                            row.name, row.description, kindName(kind), resident / 1e9,
                            static_cast<double>(bench::availableMemory()) / 1e9);
                std::fflush(stdout);
                continue;
            }

            // The architecture's weights are filled before the Qwen3 model is built, so the
            // temporary arrays of the two do not pile up.
            materialise(*arch, kind);
            auto qwen = build(qwen3Config(row, layers), kind);
            materialise(*qwen, kind);
            // A short warm-up of each, then alternating rounds (the best of each counts), so that neither
            // model pays for a cold allocator or a burst of load on the machine alone.
            run(*arch, 8, 2, row.vocabulary);
            run(*qwen, 8, 2, row.vocabulary);
            // Measured once per row and kind and reused for each context below, as the expert
            // products work on one token and do not depend on the cached positions.
            const double expertSeconds = expertSecondsPerToken(*arch, row.config, kind);
            // Smoke mode ignores a row's own contexts, so its short prompt applies to the
            // linear-attention rows as well.
            const std::vector<int> contexts =
                row.contexts.empty() || opt.smoke ? std::vector<int>{opt.prompt} : row.contexts;
            for (size_t c = 0; c < contexts.size(); ++c) {
                // Both start at a rate of zero, so the first round replaces them whatever it
                // measures.
                Timing a, q;
                double aCpu[2] = {INFINITY, INFINITY}, qCpu[2] = {INFINITY, INFINITY};  // least prefill, decode
                for (int round = 0; round < opt.rounds; ++round) {
                    // Each model goes first in every other round.
                    Timing ar, qr;
                    if (round % 2 == 0) {
                        ar = run(*arch, contexts[c], opt.tokens, row.vocabulary);
                        qr = run(*qwen, contexts[c], opt.tokens, row.vocabulary);
                    } else {
                        qr = run(*qwen, contexts[c], opt.tokens, row.vocabulary);
                        ar = run(*arch, contexts[c], opt.tokens, row.vocabulary);
                    }
                    if (ar.decodeTokensPerSecond > a.decodeTokensPerSecond) a = ar;
                    if (qr.decodeTokensPerSecond > q.decodeTokensPerSecond) q = qr;
                    // The least CPU time of prefill and of decode may come from different rounds,
                    // and neither has to be the round with the best decode rate.
                    aCpu[0] = std::min(aCpu[0], ar.prefillCpu), aCpu[1] = std::min(aCpu[1], ar.decodeCpu);
                    qCpu[0] = std::min(qCpu[0], qr.prefillCpu), qCpu[1] = std::min(qCpu[1], qr.decodeCpu);
                }
                std::string share;
                if (row.ssmShare) {
                    char text[96];
                    // Seconds per token times tokens per second is a fraction of the decode time:
                    // 0.6 ms at 100 tokens per second is 6.0%. The op is timed on its own and not
                    // inside the model, so the figure is an estimate.
                    std::snprintf(text, sizeof text, "; state-space step op %.1f%% of decode time",
                                  100.0 * ssmSecondsPerToken(row.config) * a.decodeTokensPerSecond);
                    share = text;
                }
                if (row.prefillRate) {
                    char text[96];
                    // Prompt tokens over the prefill time of the fastest decode round; 512 tokens
                    // in 2 s give 256 tokens per second.
                    std::snprintf(text, sizeof text, "; prefill %.1f tokens/s", contexts[c] / a.prefillSeconds);
                    share += text;
                }
                if (row.gatedDeltaShare) {
                    char text[96];
                    // Uses the same product as the state-space share. withLinearAttention gives no
                    // row more than one of these three flags, so share holds a single text.
                    std::snprintf(text, sizeof text, "; gated delta op %.1f%% of decode time",
                                  100.0 * gatedDeltaSecondsPerToken(row.config) * a.decodeTokensPerSecond);
                    share = text;
                }
                // Both ratios are arranged so that a larger number favours the architecture: 45
                // against 50 tokens per second gives 0.900, while 8 CPU seconds against 10 for
                // Qwen3 gives 1.250. The signed percentage tells how far the rounded layer count
                // leaves Qwen3 from the same bytes per token.
                std::printf(
                    "%s, %s, %s: decode %.2f tokens/s (%.3f GB per token; prefill %d tokens %.2f s%s) vs Qwen3 %d "
                    "layers %.2f tokens/s (%.3f GB per token, %+.1f%%; prefill %.2f s): ratio %.3f (%s); CPU time "
                    "Qwen3 / arch: prefill %.3f, decode %.3f\n",
                    row.name, row.description, kindName(kind), a.decodeTokensPerSecond, archBytes / 1e9, contexts[c],
                    a.prefillSeconds, share.c_str(), layers, q.decodeTokensPerSecond, qwenBytes / 1e9,
                    100.0 * (qwenBytes - archBytes) / archBytes, q.prefillSeconds,
                    a.decodeTokensPerSecond / q.decodeTokensPerSecond, c == 0 ? goalText(row).c_str() : "informational",
                    qCpu[0] / aCpu[0], qCpu[1] / aCpu[1]);
                // The first context only, since neither of these two reports depends on the number
                // of cached positions.
                if (c == 0 && std::string(row.name) == "bitnet") printTernaryReadRate(row.hidden, row.intermediate);
                if (c == 0 && std::string(row.name) == "latent_attention") printLatentCacheSizes(row.config);
                if (expertSeconds > 0) {
                    // The fraction is again seconds per token times rate: 2 ms of expert products
                    // at 100 tokens per second is 20% of the 10 ms a token takes.
                    std::printf("%s, %s: expert products %.1f%% of decode time (%.2f ms of %.2f ms per token)\n",
                                row.name, kindName(kind), 100.0 * expertSeconds * a.decodeTokensPerSecond,
                                expertSeconds * 1e3, 1e3 / a.decodeTokensPerSecond);
                }
                // A full run takes long, and output sent to a pipe or a file is buffered; flushing
                // makes each result visible as soon as it is measured.
                std::fflush(stdout);
            }
            // Both models are released before the next kind or row is sized, because the checks
            // above compare against the memory available at that moment.
            arch.reset();
            qwen.reset();
        }
    }
    // Reached whether goals were met or rows were skipped, so a caller that wants to judge the
    // ratios has to read the printed lines.
    return 0;
}

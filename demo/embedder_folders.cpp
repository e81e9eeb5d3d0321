/*
 * Makes up small embedding-model checkpoints with random weights and writes them out as loadable
 * model folders. A checkpoint function for an architecture returns a weight table and a config
 * text whose closing brace is left off; writeEmbedderFolder adds the quantization entry, closes
 * the JSON, packs suitable matrices to 4 bits and saves everything with a tokenizer. Within a
 * checkpoint all random tensors come from one seeded state, so adding, removing or reordering a
 * draw changes the tensors after it. The BERT tokenizer is built from a vocabulary list, while
 * others are copied from fixture folders.
 */
#include "demo/embedder_folders.h"

#include <cmath>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "support/json/json.h"
#include "tensor/io/safetensors.h"
#include "tensor/ops.h"
#include "tensor/quantized.h"
#include "tensor/random.h"

namespace brevon::demo {

using tensor::Array;

namespace {

// One check at the end is enough: a failed open already puts the stream in a failed state, and the
// write then does nothing.
void writeTextFile(const std::filesystem::path& path, std::string_view text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

// Reads the file as raw bytes. An empty file gives an empty string, because inserting no
// characters only sets a flag on the string stream.
std::string readTextFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Weights are stored as {out, in}, and the range shrinks with the input width: for in = 64 the
// bound is 1/8, so values lie between -0.125 and 0.125. This keeps the spread of the outputs about
// the same for different widths.
Array linearWeight(int out, int in, tensor::random::State& state) {
    const double bound = 1.0 / std::sqrt(static_cast<double>(in));
    return tensor::random::uniform(-bound, bound, {out, in}, tensor::float32, &state);
}

// Values around zero, used for biases and for the norm weights of the Gemma checkpoint.
Array smallVector(int n, tensor::random::State& state) {
    return tensor::random::uniform(-0.1, 0.1, {n}, tensor::float32, &state);
}

// Scales around one, so a norm neither blanks nor blows up its input.
Array normWeight(int n, tensor::random::State& state) {
    return tensor::random::uniform(0.8, 1.2, {n}, tensor::float32, &state);
}

// Embedding table with one row per token, position or type, drawn from a normal distribution with
// mean 0 and deviation 0.5.
Array table(int rows, int dims, tensor::random::State& state) {
    return tensor::random::normal({rows, dims}, tensor::float32, 0.0, 0.5, &state);
}

// Draws the weight before the bias. With `bias` false nothing is drawn for it and no key is
// stored.
void linear(WeightTable& w, const std::string& path, int out, int in, bool bias, tensor::random::State& state) {
    w[path + ".weight"] = linearWeight(out, in, state);
    if (bias) w[path + ".bias"] = smallVector(out, state);
}

void layerNorm(WeightTable& w, const std::string& path, int n, tensor::random::State& state) {
    w[path + ".weight"] = normWeight(n, state);
    w[path + ".bias"] = smallVector(n, state);
}

// Returns an object that is still open: no closing brace and no comma or newline after the last
// entry, so callers can go on appending members. {{"a", "1"}, {"b", "2"}} gives an opening brace
// and the lines "a": 1 and "b": 2. Values are inserted as they are, so a string value must bring
// its own quotes.
std::string members(const std::vector<std::pair<std::string, std::string>>& entries) {
    std::string text = "{\n";
    for (size_t i = 0; i < entries.size(); ++i) {
        text += "  \"" + entries[i].first + "\": " + entries[i].second;
        if (i + 1 < entries.size()) text += ",\n";
    }
    return text;
}

std::string num(int v) { return std::to_string(v); }

}  // namespace

// Writes one of two layouts of the same kind of encoder. The `distil` branch returns early with
// its own config names and tensor paths, and it has no token-type table.
EmbedderCheckpoint bertCheckpoint(const BertFixtureOptions& o) {
    tensor::random::State state(o.seed);
    EmbedderCheckpoint c;
    auto& w = c.weights;
    const int e = o.hidden;
    if (o.distil) {
        c.config = members({{"model_type", "\"distilbert\""},
                            {"dim", num(e)},
                            {"n_heads", num(o.heads)},
                            {"hidden_dim", num(o.intermediate)},
                            {"n_layers", num(o.layers)},
                            {"vocab_size", num(o.vocabulary)},
                            {"max_position_embeddings", num(o.positions)}});
        const std::string p = "distilbert.";
        w[p + "embeddings.word_embeddings.weight"] = table(o.vocabulary, e, state);
        w[p + "embeddings.position_embeddings.weight"] = table(o.positions, e, state);
        layerNorm(w, p + "embeddings.LayerNorm", e, state);
        // Each layer holds four square attention projections with a norm, then a feed-forward pair
        // that widens to `intermediate` and comes back, with a second norm.
        for (int i = 0; i < o.layers; ++i) {
            const std::string l = p + "transformer.layer." + num(i) + ".";
            for (const char* proj : {"q_lin", "k_lin", "v_lin", "out_lin"}) {
                linear(w, l + "attention." + proj, e, e, true, state);
            }
            layerNorm(w, l + "sa_layer_norm", e, state);
            linear(w, l + "ffn.lin1", o.intermediate, e, true, state);
            linear(w, l + "ffn.lin2", e, o.intermediate, true, state);
            layerNorm(w, l + "output_layer_norm", e, state);
        }
        // The pooler has no DistilBERT name of its own: checkpoints that carry one store it plainly.
        linear(w, "pooler", e, e, true, state);
        return c;
    }
    c.config = members({{"model_type", "\"bert\""},
                        {"hidden_size", num(e)},
                        {"num_attention_heads", num(o.heads)},
                        {"intermediate_size", num(o.intermediate)},
                        {"num_hidden_layers", num(o.layers)},
                        {"vocab_size", num(o.vocabulary)},
                        {"type_vocab_size", num(o.typeVocabulary)},
                        {"max_position_embeddings", num(o.positions)},
                        {"layer_norm_eps", "1e-12"}});
    const std::string p = "bert.";
    w[p + "embeddings.word_embeddings.weight"] = table(o.vocabulary, e, state);
    w[p + "embeddings.position_embeddings.weight"] = table(o.positions, e, state);
    // A type vocabulary of 0 leaves the table out, and the config then states 0 as well.
    if (o.typeVocabulary > 0) w[p + "embeddings.token_type_embeddings.weight"] = table(o.typeVocabulary, e, state);
    // It takes nothing from the random state, so it does not shift the weights drawn after it. The
    // key does not end in ".weight", so the folder writer stores it unpacked.
    w[p + "embeddings.position_ids"] = tensor::arange(o.positions);  // stored by some exporters, never loaded
    layerNorm(w, p + "embeddings.LayerNorm", e, state);
    for (int i = 0; i < o.layers; ++i) {
        const std::string l = p + "encoder.layer." + num(i) + ".";
        for (const char* proj : {"query", "key", "value"}) linear(w, l + "attention.self." + proj, e, e, true, state);
        linear(w, l + "attention.output.dense", e, e, true, state);
        layerNorm(w, l + "attention.output.LayerNorm", e, state);
        // Shapes are {out, in}: this one maps hidden to intermediate, and output.dense below maps
        // back.
        linear(w, l + "intermediate.dense", o.intermediate, e, true, state);
        linear(w, l + "output.dense", e, o.intermediate, true, state);
        layerNorm(w, l + "output.LayerNorm", e, state);
    }
    linear(w, p + "pooler.dense", e, e, true, state);
    return c;
}

// Differs from the BERT layout in its fused attention projection, its gated feed-forward part and
// the absence of a position table. Its linear layers have no biases, while its layer norms do.
EmbedderCheckpoint nomicCheckpoint(const NomicFixtureOptions& o) {
    tensor::random::State state(o.seed);
    EmbedderCheckpoint c;
    std::vector<std::pair<std::string, std::string>> entries = {
        {"model_type", "\"nomic_bert\""},
        {"n_embd", num(o.hidden)},
        {"n_head", num(o.heads)},
        {"n_inner", num(o.inner)},
        {"n_layer", num(o.layers)},
        {"vocab_size", num(o.vocabulary)},
        {"type_vocab_size", num(o.typeVocabulary)},
        {"rotary_emb_fraction", std::to_string(o.rotaryFraction)},
        {"layer_norm_epsilon", "1e-12"}};
    c.config = members(entries);
    // The extra text is pasted in as raw JSON members. It must not start or end with a comma,
    // since the separator is added here and the object is closed later.
    if (!o.extraConfigMembers.empty()) c.config += ",\n  " + o.extraConfigMembers;
    auto& w = c.weights;
    const int e = o.hidden;
    // Rounds the inner width up to a multiple of 256 using integer division: 128 gives 383 / 256 =
    // 1, so 256; 300 gives 555 / 256 = 2, so 512; 256 stays 256. The config keeps the unrounded
    // value, so a reader of the folder has to apply the same rounding to get matching shapes.
    const int f = ((o.inner + 255) / 256) * 256;
    w["embeddings.word_embeddings.weight"] = table(o.vocabulary, e, state);
    if (o.typeVocabulary > 0) w["embeddings.token_type_embeddings.weight"] = table(o.typeVocabulary, e, state);
    layerNorm(w, "emb_ln", e, state);
    for (int i = 0; i < o.layers; ++i) {
        const std::string l = "encoder.layers." + num(i) + ".";
        // Query, key and value share one matrix, hence three times the hidden size on the output
        // side.
        linear(w, l + "attn.Wqkv", 3 * e, e, false, state);
        linear(w, l + "attn.out_proj", e, e, false, state);
        layerNorm(w, l + "norm1", e, state);
        layerNorm(w, l + "norm2", e, state);
        // fc11 and fc12 have the same shape because a gated feed-forward layer multiplies their
        // outputs element by element; fc2 maps the result back to the hidden size.
        linear(w, l + "mlp.fc11", f, e, false, state);
        linear(w, l + "mlp.fc12", f, e, false, state);
        linear(w, l + "mlp.fc2", e, f, false, state);
    }
    return c;
}

// Tensor names sit under "language_model.model.", as in a checkpoint where the text model is part
// of a larger one. Optional vision and dense tensors lie outside that prefix.
EmbedderCheckpoint gemmaCheckpoint(const GemmaFixtureOptions& o) {
    tensor::random::State state(o.seed);
    EmbedderCheckpoint c;
    std::vector<std::pair<std::string, std::string>> entries = {{"model_type", "\"gemma3_text\""},
                                                                {"hidden_size", num(o.hidden)},
                                                                {"num_hidden_layers", num(o.layers)},
                                                                {"intermediate_size", num(o.intermediate)},
                                                                {"num_attention_heads", num(o.heads)},
                                                                {"num_key_value_heads", num(o.kvHeads)},
                                                                {"head_dim", num(o.headDim)},
                                                                {"vocab_size", num(o.vocabulary)},
                                                                {"sliding_window", num(o.slidingWindow)},
                                                                {"sliding_window_pattern", num(o.slidingWindowPattern)},
                                                                {"query_pre_attn_scalar", num(o.headDim)},
                                                                {"rms_norm_eps", "1e-06"}};
    c.config = members(entries);
    if (!o.extraConfigMembers.empty()) c.config += ",\n  " + o.extraConfigMembers;
    auto& w = c.weights;
    const int e = o.hidden, d = o.headDim;
    const std::string p = "language_model.model.";
    // The row count comes from storedVocabulary while the config states `vocabulary`, so the two
    // can be set apart to imitate a checkpoint whose table has a different number of rows than its
    // config says.
    w[p + "embed_tokens.weight"] = table(o.storedVocabulary, e, state);
    for (int i = 0; i < o.layers; ++i) {
        const std::string l = p + "layers." + num(i) + ".";
        // Output widths are heads times head size, which need not equal the hidden size. With 4
        // heads, 2 key/value heads and a head size of 8, the query has 32 outputs and the key and
        // value have 16.
        linear(w, l + "self_attn.q_proj", o.heads * d, e, false, state);
        linear(w, l + "self_attn.k_proj", o.kvHeads * d, e, false, state);
        linear(w, l + "self_attn.v_proj", o.kvHeads * d, e, false, state);
        linear(w, l + "self_attn.o_proj", e, o.heads * d, false, state);
        // Gemma's RMS norms scale by one plus the stored weight, so values near zero here play the
        // part that values near one play in the other checkpoints. The length is one head, since
        // queries and keys are normalised per head.
        w[l + "self_attn.q_norm.weight"] = smallVector(d, state);
        w[l + "self_attn.k_norm.weight"] = smallVector(d, state);
        linear(w, l + "mlp.gate_proj", o.intermediate, e, false, state);
        linear(w, l + "mlp.up_proj", o.intermediate, e, false, state);
        linear(w, l + "mlp.down_proj", e, o.intermediate, false, state);
        for (const char* norm : {"input_layernorm", "post_attention_layernorm", "pre_feedforward_layernorm",
                                 "post_feedforward_layernorm"}) {
            w[l + norm + ".weight"] = smallVector(e, state);
        }
    }
    w[p + "norm.weight"] = smallVector(e, state);
    // Drawn before the dense weights, so turning it on also changes their values for the same
    // seed.
    if (o.visionTower) w["vision_tower.patch_embedding.weight"] = table(4, 4, state);
    // The pair widens from hidden to intermediate and returns to hidden, so the embedding keeps
    // its size.
    if (o.dense) {
        // Stored beside the language model, as the checkpoint's projection modules are.
        w["language_model.dense.0.weight"] = linearWeight(o.intermediate, e, state);
        w["language_model.dense.1.weight"] = linearWeight(e, o.intermediate, state);
    }
    return c;
}

// Tensor names start directly at "embed_tokens" and "layers.", with no "model." in front. Norm
// weights are plain scales and are drawn around one.
EmbedderCheckpoint qwen3EmbeddingCheckpoint(const Qwen3EmbeddingFixtureOptions& o) {
    tensor::random::State state(o.seed);
    EmbedderCheckpoint c;
    std::vector<std::pair<std::string, std::string>> entries = {{"model_type", "\"qwen3\""},
                                                                {"hidden_size", num(o.hidden)},
                                                                {"num_hidden_layers", num(o.layers)},
                                                                {"intermediate_size", num(o.intermediate)},
                                                                {"num_attention_heads", num(o.heads)},
                                                                {"num_key_value_heads", num(o.kvHeads)},
                                                                {"head_dim", num(o.headDim)},
                                                                {"vocab_size", num(o.vocabulary)},
                                                                {"rms_norm_eps", "1e-06"}};
    c.config = members(entries);
    if (!o.extraConfigMembers.empty()) c.config += ",\n  " + o.extraConfigMembers;
    auto& w = c.weights;
    const int e = o.hidden, d = o.headDim;
    w["embed_tokens.weight"] = table(o.vocabulary, e, state);
    for (int i = 0; i < o.layers; ++i) {
        const std::string l = "layers." + num(i) + ".";
        linear(w, l + "self_attn.q_proj", o.heads * d, e, false, state);
        linear(w, l + "self_attn.k_proj", o.kvHeads * d, e, false, state);
        linear(w, l + "self_attn.v_proj", o.kvHeads * d, e, false, state);
        linear(w, l + "self_attn.o_proj", e, o.heads * d, false, state);
        w[l + "self_attn.q_norm.weight"] = normWeight(d, state);
        w[l + "self_attn.k_norm.weight"] = normWeight(d, state);
        // Half a head long, one entry per rotated pair of dimensions. The name does not end in
        // ".weight", so it is stored unpacked.
        w[l + "self_attn.rotary_emb.inv_freq"] = normWeight(d / 2, state);
        linear(w, l + "mlp.gate_proj", o.intermediate, e, false, state);
        linear(w, l + "mlp.up_proj", o.intermediate, e, false, state);
        linear(w, l + "mlp.down_proj", e, o.intermediate, false, state);
        w[l + "input_layernorm.weight"] = normWeight(e, state);
        w[l + "post_attention_layernorm.weight"] = normWeight(e, state);
    }
    w["norm.weight"] = normWeight(e, state);
    // A separate output matrix, shaped like the embedding table with one row per token. Being the
    // last draw, it leaves the other weights unchanged whether it is on or off.
    if (o.withLMHead) w["lm_head.weight"] = linearWeight(o.vocabulary, e, state);
    return c;
}

namespace {

// The length test has to come first: without it the unsigned subtraction would wrap for a text
// shorter than the suffix.
bool endsWith(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Needs `directory` to exist already, which writeEmbedderFolder sees to. Existing files are
// replaced, so a folder can be written again in place.
void copyTokenizerFixture(const std::string& name, const std::filesystem::path& fixtures,
                          const std::filesystem::path& directory) {
    const auto source = fixtures / ("tokenizer-" + name);
    for (const char* file : {"tokenizer.json", "tokenizer_config.json"}) {
        if (!std::filesystem::exists(source / file)) {
            throw std::runtime_error("tokenizer fixture missing: " + (source / file).string() +
                                     " (run scripts/install-deps)");
        }
        std::filesystem::copy_file(source / file, directory / file, std::filesystem::copy_options::overwrite_existing);
    }
}

}  // namespace

// Turns a checkpoint into files: the config is completed first, then the weights are packed or
// passed through, then pooling and tokenizer files are added. The checkpoint itself is not
// changed, so it can be written several times with different options.
void writeEmbedderFolder(const std::filesystem::path& directory, const EmbedderCheckpoint& checkpoint,
                         const EmbedderFolderOptions& o) {
    std::filesystem::create_directories(directory);
    std::string config = checkpoint.config;
    // Continues the open object from members(). With a group size of 64 and one skipped layer "x"
    // it appends "quantization": {"group_size": 64, "bits": 4, "x": false}. skipLayers affects
    // only this text; plainLayers below affects only the stored tensors.
    if (o.quantize) {
        config += ",\n  \"quantization\": {\"group_size\": " + std::to_string(o.groupSize) + ", \"bits\": 4";
        for (const auto& layer : o.skipLayers) config += ", \"" + layer + "\": false";
        config += "}";
    }
    // Closes the object that members() left open. It is needed with or without the quantization
    // entry.
    config += "\n}\n";
    writeTextFile(directory / "config.json", config);

    tensor::io::ArrayMap stored;
    for (const auto& [key, value] : checkpoint.weights) {
        // Packing works on whole groups along the last dimension, so a width that is not a
        // multiple of the group size stays plain: 96 with groups of 64 leaves 32 over. groupSize
        // must not be zero even when `quantize` is off, because the remainder is taken for any
        // two-dimensional weight.
        const bool matrix = endsWith(key, ".weight") && value.ndim() == 2 && value.shape(1) % o.groupSize == 0;
        // The module path without ".weight", for example "layers.0.mlp.up_proj". Other tensors
        // keep their full key.
        const std::string stem = matrix ? key.substr(0, key.size() - std::string(".weight").size()) : key;
        bool plain = !o.quantize || !matrix;
        // A name in plainLayers must equal the whole stem; a part of the path does not match.
        for (const auto& layer : o.plainLayers) plain = plain || layer == stem;
        if (plain) {
            stored[key] = value;
            continue;
        }
        // One matrix becomes three tensors. The 4 here must agree with the "bits" written to the
        // config. The ".biases" key belongs to the packing and does not collide with a layer's own
        // ".bias".
        auto [packed, scales, biases] = tensor::quantize(value, o.groupSize, 4);
        stored[stem + ".weight"] = packed;
        stored[stem + ".scales"] = scales;
        stored[stem + ".biases"] = *biases;
    }
    const auto weightsPath = directory / o.weightsFile;
    // weightsFile may contain a subfolder, so its parent is created separately from `directory`.
    std::filesystem::create_directories(weightsPath.parent_path());
    tensor::io::saveSafetensors(weightsPath.string(), stored, {{"format", "mlx"}});

    if (o.poolingConfig) writeTextFile(directory / "1_Pooling" / "config.json", *o.poolingConfig);
    // "bert" is assembled from the vocabulary list, another name is copied from the fixture folder
    // "tokenizer-" plus that name, and an empty name writes no tokenizer files.
    if (o.tokenizer == "bert") {
        writeBertTokenizer(directory, o.fixturesDirectory);
    } else if (!o.tokenizer.empty()) {
        copyTokenizerFixture(o.tokenizer, o.fixturesDirectory, directory);
    }
}

// Reports a missing file as an empty path and does not throw, so a caller can test for the fixture
// first.
std::filesystem::path bertVocabularyFile(const std::filesystem::path& fixtures) {
    auto file = fixtures / "bert-vocab" / "vocab.json";
    return std::filesystem::exists(file) ? file : std::filesystem::path();
}

// Converts the word list to the usual "##" form, then writes a complete tokenizer description
// around it. It expects `directory` to be there or creates it through writeTextFile.
void writeBertTokenizer(const std::filesystem::path& directory, const std::filesystem::path& fixtures) {
    const auto file = bertVocabularyFile(fixtures);
    if (file.empty()) {
        throw std::runtime_error("WordPiece vocabulary fixture missing: " +
                                 (fixtures / "bert-vocab" / "vocab.json").string() + " (run scripts/install-deps)");
    }
    const json::Json entries = json::parse(readTextFile(file), "vocab.json");
    // The package marks word-initial pieces with a leading "▁" and stores continuation pieces bare; the
    // standard form is the other way round.
    const std::string marker = "\u2581";
    json::Json vocab = json::Json::object();
    // The list is an array in which a piece's position is its id, so the order must be kept.
    for (size_t id = 0; id < entries.size(); ++id) {
        std::string piece = entries[id].get<std::string>();
        // "▁the" becomes "the", "ing" becomes "##ing", and "[CLS]" stays as it is. The lone marker
        // is handled first, because stripping it would leave an empty piece; it takes the name
        // "[unused0]" and so keeps its id occupied.
        if (piece == marker) {
            piece = "[unused0]";
        } else if (piece.rfind(marker, 0) == 0) {
            piece = piece.substr(marker.size());
        } else if (!(piece.size() >= 2 && piece.front() == '[' && piece.back() == ']')) {
            piece = "##" + piece;
        }
        // Should two pieces end up with the same text, the later id replaces the earlier one.
        vocab[piece] = id;
    }
    // Looks ids up in the converted vocabulary, so it can only be used after the loop. A missing
    // token throws.
    const auto id = [&](const char* token) { return vocab.at(token).get<int64_t>(); };

    json::Json added = json::Json::array();
    // Listed as added tokens so that their text is matched whole, before the normalizer would
    // lowercase it or the pre-tokenizer split off the brackets.
    for (const char* token : {"[PAD]", "[UNK]", "[CLS]", "[SEP]", "[MASK]"}) {
        added.push_back({{"id", id(token)},
                         {"content", token},
                         {"single_word", false},
                         {"lstrip", false},
                         {"rstrip", false},
                         {"normalized", false},
                         {"special", true}});
    }
    // Fixed to type 0. The closing "[SEP]" of a pair needs type 1 and is therefore written out in
    // the template below.
    const auto special = [](const char* name) { return json::Json{{"SpecialToken", {{"id", name}, {"type_id", 0}}}}; };
    const auto sequence = [](const char* name, int type) {
        return json::Json{{"Sequence", {{"id", name}, {"type_id", type}}}};
    };
    // A single text becomes [CLS] A [SEP] with type 0 throughout; a pair becomes [CLS] A [SEP] B
    // [SEP] with types 0, 0, 0, 1, 1. A null strip_accents follows the lowercase setting, so
    // accents are removed too. The "##" prefix in the model and decoder must match the one added
    // to the pieces above.
    json::Json tokenizer = {
        {"version", "1.0"},
        {"truncation", nullptr},
        {"padding", nullptr},
        {"added_tokens", added},
        {"normalizer",
         {{"type", "BertNormalizer"},
          {"clean_text", true},
          {"handle_chinese_chars", true},
          {"strip_accents", nullptr},
          {"lowercase", true}}},
        {"pre_tokenizer", {{"type", "BertPreTokenizer"}}},
        {"post_processor",
         {{"type", "TemplateProcessing"},
          {"single", json::Json::array({special("[CLS]"), sequence("A", 0), special("[SEP]")})},
          {"pair", json::Json::array({special("[CLS]"), sequence("A", 0), special("[SEP]"), sequence("B", 1),
                                      json::Json{{"SpecialToken", {{"id", "[SEP]"}, {"type_id", 1}}}}})},
          {"special_tokens",
           {{"[CLS]", {{"id", "[CLS]"}, {"ids", {id("[CLS]")}}, {"tokens", {"[CLS]"}}}},
            {"[SEP]", {{"id", "[SEP]"}, {"ids", {id("[SEP]")}}, {"tokens", {"[SEP]"}}}}}}}},
        {"decoder", {{"type", "WordPiece"}, {"prefix", "##"}, {"cleanup", true}}},
        {"model",
         {{"type", "WordPiece"},
          {"unk_token", "[UNK]"},
          {"continuing_subword_prefix", "##"},
          {"max_input_chars_per_word", 100},
          {"vocab", vocab}}}};
    writeTextFile(directory / "tokenizer.json", tokenizer.dump());
    // Repeats the lowercase choice and the special token names from tokenizer.json, so a change to
    // either belongs in both files.
    const json::Json config = {{"do_lower_case", true},  {"model_max_length", 512},
                               {"cls_token", "[CLS]"},   {"sep_token", "[SEP]"},
                               {"pad_token", "[PAD]"},   {"unk_token", "[UNK]"},
                               {"mask_token", "[MASK]"}, {"tokenizer_class", "BertTokenizer"}};
    writeTextFile(directory / "tokenizer_config.json", config.dump());
}

}  // namespace brevon::demo

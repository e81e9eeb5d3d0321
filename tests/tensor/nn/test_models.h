/*
 * Composes attention, feed-forward, decoder-block and whole-model modules from one Sizes value,
 * giving each child a registered name that can differ from its C++ field. Constructors create the
 * children in their initializer lists and register them in the body, so the tree is complete when
 * construction returns. Model holds Inner, Inner holds a vector of Blocks, and each Block holds an
 * Attention and an MLP. AdapterLinear stands apart: it is a Linear with two extra parameters that
 * its freeze override filters out. None of the classes defines a forward pass, so the trees serve
 * for structure, names and shapes.
 */
#pragma once

// Small module trees shaped like a decoder model, for the module-tree tests.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tensor/nn/nn.h"

namespace tensor::nn::testing {

// With the defaults heads * headDim = 2 * 16 = 32, which equals hidden, while the key and value
// projections are 1 * 16 = 16 wide.
struct Sizes {
    int vocab = 16;
    int hidden = 32;
    int heads = 2;
    int kvHeads = 1;
    int headDim = 16;
    int intermediate = 64;
    int layers = 2;
    bool tied = false;
};

class Attention : public Module {
public:
    explicit Attention(const Sizes& s)
        : wq(std::make_shared<Linear>(s.hidden, s.heads * s.headDim, false)),
          wk(std::make_shared<Linear>(s.hidden, s.kvHeads * s.headDim, false)),
          wv(std::make_shared<Linear>(s.hidden, s.kvHeads * s.headDim, false)),
          wo(std::make_shared<Linear>(s.heads * s.headDim, s.hidden, false)),
          qNorm(std::make_shared<RMSNorm>(s.headDim)),
          kNorm(std::make_shared<RMSNorm>(s.headDim)),
          rope(std::make_shared<RoPE>(s.headDim, false, 1000000.0f)) {
        registerModule("q_proj", wq);
        registerModule("k_proj", wk);
        registerModule("v_proj", wv);
        registerModule("o_proj", wo);
        registerModule("q_norm", qNorm);
        registerModule("k_norm", kNorm);
        registerModule("rope", rope);
    }
    std::shared_ptr<Linear> wq, wk, wv, wo;
    std::shared_ptr<RMSNorm> qNorm, kNorm;
    std::shared_ptr<OffsetLayer> rope;
    float scale = 0.25f;  // plain state, not part of the tree
};

class MLP : public Module {
public:
    explicit MLP(const Sizes& s)
        : gate(std::make_shared<Linear>(s.hidden, s.intermediate, false)),
          down(std::make_shared<Linear>(s.intermediate, s.hidden, false)),
          up(std::make_shared<Linear>(s.hidden, s.intermediate, false)) {
        registerModule("gate_proj", gate);
        registerModule("down_proj", down);
        registerModule("up_proj", up);
    }
    std::shared_ptr<Linear> gate, down, up;
};

class Block : public Module {
public:
    explicit Block(const Sizes& s)
        : attention(std::make_shared<Attention>(s)),
          mlp(std::make_shared<MLP>(s)),
          inputLayerNorm(std::make_shared<RMSNorm>(s.hidden)),
          postAttentionLayerNorm(std::make_shared<RMSNorm>(s.hidden)) {
        registerModule("self_attn", attention);
        registerModule("mlp", mlp);
        registerModule("input_layernorm", inputLayerNorm);
        registerModule("post_attention_layernorm", postAttentionLayerNorm);
    }
    std::shared_ptr<Attention> attention;
    std::shared_ptr<MLP> mlp;
    std::shared_ptr<RMSNorm> inputLayerNorm, postAttentionLayerNorm;
};

class Inner : public Module {
public:
    explicit Inner(const Sizes& s)
        : embedTokens(std::make_shared<Embedding>(s.vocab, s.hidden)), norm(std::make_shared<RMSNorm>(s.hidden)) {
        // The blocks must exist before registerModules below, which is handed the filled vector.
        for (int i = 0; i < s.layers; ++i) {
            layers.push_back(std::make_shared<Block>(s));
        }
        registerModule("embed_tokens", embedTokens);
        registerModules("layers", layers);
        registerModule("norm", norm);
    }
    std::shared_ptr<Embedding> embedTokens;
    std::vector<std::shared_ptr<Block>> layers;
    std::shared_ptr<RMSNorm> norm;
    std::optional<Array> softPrompt;  // a hook field: never registered
};

class Model : public Module {
public:
    explicit Model(const Sizes& s) : model(std::make_shared<Inner>(s)) {
        if (!s.tied) {
            lmHead = std::make_shared<Linear>(s.hidden, s.vocab, false);
        }
        registerModule("model", model);
        // Runs for tied sizes too, where lmHead is still a null pointer.
        registerModule("lm_head", lmHead);
    }
    std::shared_ptr<Inner> model;
    std::shared_ptr<Linear> lmHead;
};

// A linear layer with a trainable low-rank pair that freezing never touches, like an adapter layer.
class AdapterLinear : public Linear {
public:
    // The pair is shaped so that loraA times loraB gives {second, first}, the reverse of the
    // base's logical shape, with rank as the inner dimension. Both start as zeros.
    AdapterLinear(const Linear& base, int rank)
        : Linear(base.weight, base.bias),
          loraA(zeros({base.logicalShape().second, rank})),
          loraB(zeros({rank, base.logicalShape().first})) {
        registerParameter("lora_a", loraA);
        registerParameter("lora_b", loraB);
        // Inside the constructor this call resolves to the override below, so the inherited
        // parameters are frozen and the two registered above are left out.
        freeze();
    }
    // Without keys the list starts from the module's own parameter names. Linear::freeze therefore
    // receives an explicit list in either case: keys {"weight", "lora_a"} become {"weight"}, and
    // {"lora_a"} alone becomes an empty list, not an absent one.
    void freeze(bool recursive = true, const std::optional<std::vector<std::string>>& keys = std::nullopt,
                bool strict = false) override {
        std::vector<std::string> names = keys ? *keys : localParameterNames();
        std::erase_if(names, [](const std::string& k) { return k == "lora_a" || k == "lora_b"; });
        Linear::freeze(recursive, names, strict);
    }
    Array loraA, loraB;
};

}  // namespace tensor::nn::testing

/*
 * Exercises the module tree through small models: how registered fields become dotted paths, and
 * how updates, module replacement and freezing act through those paths. Most tests build a model,
 * list its paths or keep handles to its arrays and submodules, make one change, and compare.
 * Failures are checked by the kind and key of the ModuleError, and the update and replacement
 * tests also check that a rejected call left the model as it was. Local structs that derive from
 * Module cover registration and the hook for missing parameters.
 */
#include "tensor/nn/module.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "tensor/ops.h"
#include "tests/tensor/nn/test_models.h"

namespace tensor::nn {
namespace {

using testing::AdapterLinear;
using testing::Model;
using testing::Sizes;

// Keeps the order of the list, so comparing the result with a vector checks the registration order
// as well as the names.
std::vector<std::string> keysOf(const NamedArrays& arrays) {
    std::vector<std::string> keys;
    for (const auto& [k, a] : arrays) {
        keys.push_back(k);
    }
    return keys;
}

// M is deduced from the list's pointer type. Only the paths are copied; the modules are not
// touched.
template <class M>
std::vector<std::string> pathsOf(const std::vector<std::pair<std::string, M*>>& modules) {
    std::vector<std::string> paths;
    for (const auto& [p, m] : modules) {
        paths.push_back(p);
    }
    return paths;
}

// The parameter paths of the tree: every checkpoint key, in field order, and nothing else (no hook
// fields, no derived state, no absent optionals).
TEST(ModuleTree, ParameterPathsFollowKeysAndListIndices) {
    Sizes s;
    s.layers = 2;
    Model m(s);
    const std::vector<std::string> perLayer = {
        "self_attn.q_proj.weight", "self_attn.k_proj.weight",        "self_attn.v_proj.weight",
        "self_attn.o_proj.weight", "self_attn.q_norm.weight",        "self_attn.k_norm.weight",
        "mlp.gate_proj.weight",    "mlp.down_proj.weight",           "mlp.up_proj.weight",
        "input_layernorm.weight",  "post_attention_layernorm.weight"};
    std::vector<std::string> expected = {"model.embed_tokens.weight"};
    for (int i = 0; i < 2; ++i) {
        for (const auto& k : perLayer) {
            expected.push_back("model.layers." + std::to_string(i) + "." + k);
        }
    }
    expected.push_back("model.norm.weight");
    expected.push_back("lm_head.weight");
    EXPECT_EQ(keysOf(m.parameters()), expected);
    // flattened() is keyed by path, so an equal size means that no two parameters collapsed into
    // one key.
    EXPECT_EQ(m.flattened().size(), expected.size());

    // Paths are relative to the receiver.
    EXPECT_EQ(keysOf(m.model->layers[1]->mlp->parameters()),
              (std::vector<std::string>{"gate_proj.weight", "down_proj.weight", "up_proj.weight"}));

    // A tied model has no lm_head child, so contributes no key for it.
    s.tied = true;
    Model tied(s);
    EXPECT_EQ(tied.parameters().size(), expected.size() - 1);
    EXPECT_FALSE(tied.flattened().contains("lm_head.weight"));
}

TEST(ModuleTree, AbsentOptionalParameterIsNotAParameter) {
    Linear withBias(4, 3, true);
    Linear withoutBias(4, 3, false);
    EXPECT_EQ(keysOf(withBias.parameters()), (std::vector<std::string>{"weight", "bias"}));
    EXPECT_EQ(keysOf(withoutBias.parameters()), (std::vector<std::string>{"weight"}));
    EXPECT_EQ(withoutBias.localParameterNames(), (std::vector<std::string>{"weight"}));
    // Setting the absent one is an unused key, not a new parameter.
    EXPECT_THROW(withoutBias.update(ArrayMap{{"bias", zeros({3})}}, VerifyUpdate::noUnusedKeys), ModuleError);
}

TEST(ModuleTree, RegistrationRejectsBadKeys) {
    // Members are initialized before the constructor body runs, even when declared below it, so
    // the array exists by the time it is registered. The other local modules here rely on the same
    // order.
    struct Bad : Module {
        explicit Bad(const std::string& key) { registerParameter(key, a); }
        Array a = zeros({1});
    };
    // A dot separates the parts of a path, so a key that contains one would look like a parameter
    // of a child module.
    for (const std::string key : {"", "a.b", "_freqs"}) {
        EXPECT_THROW(Bad{key}, std::logic_error) << "key '" << key << "'";
    }
    struct Twice : Module {
        Twice() {
            registerParameter("w", a);
            registerParameter("w", b);
        }
        Array a = zeros({1}), b = zeros({1});
    };
    EXPECT_THROW(Twice{}, std::logic_error);
}

TEST(ModuleTree, NamedLeafAndChildModules) {
    Sizes s;
    s.layers = 1;
    Model m(s);
    const std::vector<std::string> named = pathsOf(m.model->layers[0]->namedModules());
    // The walk is depth first: self_attn comes before its projections, and its whole subtree comes
    // before mlp. Modules without parameters, such as rope, are listed too.
    EXPECT_EQ(named,
              (std::vector<std::string>{"", "self_attn", "self_attn.q_proj", "self_attn.k_proj", "self_attn.v_proj",
                                        "self_attn.o_proj", "self_attn.q_norm", "self_attn.k_norm", "self_attn.rope",
                                        "mlp", "mlp.gate_proj", "mlp.down_proj", "mlp.up_proj", "input_layernorm",
                                        "post_attention_layernorm"}));

    // Leaves have no child module; parameter-free leaves (rope) count.
    const std::vector<std::string> leaves = pathsOf(m.leafModules());
    // The 12 per block are four projections, two norms and rope under self_attn, three projections
    // under mlp, and the block's two layer norms. The containers self_attn and mlp do not count.
    EXPECT_EQ(leaves.size(), 1u + 12u + 1u + 1u);  // embed, 12 per block, norm, lm_head
    EXPECT_NE(std::find(leaves.begin(), leaves.end(), "model.layers.0.self_attn.rope"), leaves.end());
    EXPECT_EQ(std::find(leaves.begin(), leaves.end(), "model.layers.0.mlp"), leaves.end());

    // A lone layer is its own leaf.
    Linear l(2, 2);
    EXPECT_EQ(pathsOf(l.leafModules()), (std::vector<std::string>{""}));

    std::vector<std::string> children;
    for (const auto& [p, c] : m.model->children()) {
        children.push_back(p);
    }
    // A list is no module of its own: its elements are direct children whose names carry the
    // index.
    EXPECT_EQ(children, (std::vector<std::string>{"embed_tokens", "layers.0", "norm"}));
}

// The three verification failures are distinct and name the key; a failed update changes nothing.
TEST(ModuleUpdate, VerificationErrorsNameTheKey) {
    Sizes s;
    // With a single layer, index 1 is already past the end, which one of the cases below relies
    // on.
    s.layers = 1;
    struct Case {
        const char* name;
        // Applied to a complete and valid set of weights, so the edit is the only reason for the
        // update to fail.
        std::function<void(ArrayMap&)> edit;
        ModuleError::Kind kind;
        const char* key;
    };
    const std::vector<Case> cases = {
        {"extra key", [](ArrayMap& w) { w.emplace("model.layers.0.mlp.gate_proj.bias", zeros({64})); },
         ModuleError::Kind::unusedKey, "model.layers.0.mlp.gate_proj.bias"},
        {"key of derived state", [](ArrayMap& w) { w.emplace("model.layers.0.self_attn.rope._freqs", zeros({8})); },
         ModuleError::Kind::unusedKey, "model.layers.0.self_attn.rope._freqs"},
        {"list index past the end",
         [](ArrayMap& w) { w.emplace("model.layers.1.input_layernorm.weight", zeros({32})); },
         ModuleError::Kind::unusedKey, "model.layers.1.input_layernorm.weight"},
        {"missing key", [](ArrayMap& w) { w.erase("model.norm.weight"); }, ModuleError::Kind::missingKey,
         "model.norm.weight"},
        {"wrong shape",
         [](ArrayMap& w) {
             // Assignment replaces the entry that is already there; emplace would leave it alone
             // and the update would pass.
             w["model.layers.0.self_attn.k_proj.weight"] = zeros({16, 16});
         },
         ModuleError::Kind::shapeMismatch, "model.layers.0.self_attn.k_proj.weight"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Model m(s);
        ArrayMap weights;
        for (const auto& [k, a] : m.parameters()) {
            // The model's own parameters are float32, so a bfloat16 array found after the failed
            // update would show that part of it was installed.
            weights.emplace(k, zeros(a.shape(), Dtype::bfloat16));
        }
        c.edit(weights);
        // Holds handles to the current arrays. The check after the failure compares impl(), which
        // is identity, so even a replacement with equal values would be noticed.
        const ArrayMap before = m.flattened();
        try {
            m.update(weights, VerifyUpdate::all);
            ADD_FAILURE() << "update passed";
        } catch (const ModuleError& e) {
            EXPECT_EQ(e.kind(), c.kind);
            EXPECT_EQ(e.key(), c.key);
            EXPECT_NE(std::string(e.what()).find(c.key), std::string::npos) << e.what();
        }
        for (const auto& [k, a] : m.parameters()) {
            EXPECT_EQ(a.impl(), before.at(k).impl()) << k << " changed";
            EXPECT_EQ(a.dtype(), Dtype::float32) << k;
        }
    }
}

TEST(ModuleUpdate, VerifiedUpdateInstallsValuesOfAnyDtype) {
    Sizes s;
    s.layers = 1;
    Model m(s);
    ArrayMap weights;
    for (const auto& [k, a] : m.parameters()) {
        weights.emplace(k, full(a.shape(), Array(0.5f), Dtype::bfloat16));
    }
    m.update(weights, VerifyUpdate::all);
    for (const auto& [k, a] : m.parameters()) {
        EXPECT_EQ(a.dtype(), Dtype::bfloat16) << k;
        // The update installs the given array itself, with neither a cast to the old dtype nor a
        // copy. VerifyUpdate::all checks keys and shapes but does not object to the dtype.
        EXPECT_TRUE(a.sharesStorageWith(weights.at(k))) << k;
    }
}

TEST(ModuleUpdate, FlagsSelectTheChecks) {
    Linear l(4, 2, true);
    // A second handle on the same storage, used to show that an update which doesn't name the bias
    // leaves it in place.
    const Array keptBias = *l.bias;
    // Without flags: unknown keys are ignored, unnamed parameters keep their values, shapes are not checked.
    l.update(ArrayMap{{"weight", ones({3, 3})}, {"nonsense", zeros({1})}});
    // The layer has 4 inputs and 2 outputs, so its weight was 2 x 4. The 3 x 3 array goes in
    // because no shape check was asked for.
    EXPECT_EQ(l.weight.shape(), (Shape{3, 3}));
    EXPECT_TRUE(l.bias->sharesStorageWith(keptBias));
    // Only the adapter-style check: unknown keys fail, missing ones do not.
    EXPECT_NO_THROW(l.update(ArrayMap{{"bias", ones({2})}}, VerifyUpdate::noUnusedKeys));
    EXPECT_THROW(l.update(ArrayMap{{"lora_a", ones({2})}}, VerifyUpdate::noUnusedKeys), ModuleError);
    // The weight is not named, so a check for missing keys fails although the bias given here is
    // valid.
    EXPECT_THROW(l.update(ArrayMap{{"bias", ones({2})}}, VerifyUpdate::allModelKeysSet), ModuleError);
    EXPECT_THROW(l.update(ArrayMap{{"bias", ones({5})}}, VerifyUpdate::shapeMismatch), ModuleError);
    // The ordered-list form behaves the same; a later duplicate wins.
    l.update(NamedArrays{{"bias", zeros({2})}, {"bias", full({2}, Array(7.0f))}});
    EXPECT_EQ(l.bias->toVector<float>(), (std::vector<float>{7, 7}));
}

TEST(ModuleUpdate, MissingParameterHookMayKeepTheValue) {
    struct Sinks : Module {
        Sinks() {
            registerParameter("sinks", sinks);
            registerParameter("weight", weight);
        }
        // Called for a parameter that the update doesn't name. Returning without calling the base
        // keeps the current value and counts as handled; forwarding to the base applies the usual
        // check, which throws missingKey under VerifyUpdate::all.
        void updateMissing(const std::string& parameter, VerifyUpdate verify, const std::string& path,
                           const std::string& modulePath) override {
            // Records the local name, the full path and the path of the owning module, for example
            // sinks, attn.sinks and attn.
            seen.push_back(parameter + "|" + path + "|" + modulePath);
            if (parameter != "sinks") {
                Module::updateMissing(parameter, verify, path, modulePath);
            }
        }
        Array sinks = ones({2});
        Array weight = ones({2});
        std::vector<std::string> seen;
    };
    struct Outer : Module {
        Outer() { registerModule("attn", inner); }
        std::shared_ptr<Sinks> inner = std::make_shared<Sinks>();
    };
    Outer o;
    o.update(ArrayMap{{"attn.weight", zeros({2})}}, VerifyUpdate::all);
    // One entry only: the weight was in the update, so the hook did not run for it.
    EXPECT_EQ(o.inner->seen, (std::vector<std::string>{"sinks|attn.sinks|attn"}));
    EXPECT_EQ(o.inner->sinks.toVector<float>(), (std::vector<float>{1, 1}));
    EXPECT_EQ(o.inner->weight.toVector<float>(), (std::vector<float>{0, 0}));
    try {
        // The reverse case: sinks is given and weight is missing, so the hook forwards to the
        // base. The error must carry the path from the receiver, not the local name.
        o.update(ArrayMap{{"attn.sinks", zeros({2})}}, VerifyUpdate::all);
        ADD_FAILURE() << "missing weight accepted";
    } catch (const ModuleError& e) {
        EXPECT_EQ(e.kind(), ModuleError::Kind::missingKey);
        EXPECT_EQ(e.key(), "attn.weight");
    }
}

TEST(ModuleUpdateModules, ReplacesByRelativePath) {
    Sizes s;
    s.layers = 2;
    Model m(s);
    auto block = m.model->layers[1];
    // Built from the layer that it is about to replace, so this has to come before updateModules,
    // while wq still points to the plain layer.
    auto adapter = std::make_shared<AdapterLinear>(*block->attention->wq, 4);
    auto newBlock = std::make_shared<testing::Block>(s);
    block->updateModules({{"self_attn.q_proj", adapter}});
    // Replacement writes the typed field as well as the tree, so code that calls the layer through
    // wq gets the adapter.
    EXPECT_EQ(block->attention->wq, adapter);
    EXPECT_TRUE(block->flattened().contains("self_attn.q_proj.lora_a"));

    // A null pointer removes lm_head, which the model can do without. The same null for a list
    // element is refused below as a type mismatch.
    m.updateModules({{"model.layers.0", newBlock}, {"lm_head", nullptr}});
    EXPECT_EQ(m.model->layers[0], newBlock);
    EXPECT_EQ(m.lmHead, nullptr);
    EXPECT_FALSE(m.flattened().contains("lm_head.weight"));

    struct Case {
        const char* path;
        std::shared_ptr<Module> module;
        ModuleError::Kind kind;
    };
    // A bad path leads to no replaceable module: an index past the end, the list itself, an index
    // that is no number, an unknown name, a parameter, or a child that is absent. A type mismatch
    // has a good path but a module that the field can't hold.
    const std::vector<Case> cases = {
        {"model.layers.2", std::make_shared<testing::Block>(s), ModuleError::Kind::badModulePath},
        {"model.layers", std::make_shared<testing::Block>(s), ModuleError::Kind::badModulePath},
        {"model.layers.x.mlp", std::make_shared<testing::MLP>(s), ModuleError::Kind::badModulePath},
        {"model.nothing", std::make_shared<Linear>(2, 2), ModuleError::Kind::badModulePath},
        {"model.norm.weight", std::make_shared<Linear>(2, 2), ModuleError::Kind::badModulePath},
        {"lm_head.weight", std::make_shared<Linear>(2, 2), ModuleError::Kind::badModulePath},  // lm_head absent
        {"model.norm", std::make_shared<Linear>(2, 2), ModuleError::Kind::moduleTypeMismatch},
        {"model.layers.1", nullptr, ModuleError::Kind::moduleTypeMismatch},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        // These pointers are taken anew for each case, before the call, so the comparisons after
        // it detect any swap that a failed call left behind.
        auto norm = m.model->norm;
        auto before = m.model->layers[0]->attention->wk;
        try {
            // The valid first entry must not stay applied when the second fails.
            m.updateModules(
                {{"model.layers.0.self_attn.k_proj", std::make_shared<Linear>(32, 16, false)}, {c.path, c.module}});
            ADD_FAILURE() << "accepted";
        } catch (const ModuleError& e) {
            EXPECT_EQ(e.kind(), c.kind);
            // The key must be the failing second path, not the valid first one.
            EXPECT_EQ(e.key(), c.path);
        }
        EXPECT_EQ(m.model->norm, norm);
        EXPECT_EQ(m.model->layers[0]->attention->wk, before);
    }
}

// Returns a set, so comparisons depend on which parameters are trainable and not on their order.
std::set<std::string> trainableKeys(const Module& m) {
    std::set<std::string> out;
    for (const auto& [k, a] : m.trainableParameters()) {
        out.insert(k);
    }
    return out;
}

// Freezing a whole model dispatches to each layer's own freeze, so adapter pairs stay trainable.
TEST(ModuleFreeze, RecursionCallsOverrides) {
    Sizes s;
    s.layers = 2;
    Model m(s);
    for (auto& block : m.model->layers) {
        block->updateModules({{"self_attn.q_proj", std::make_shared<AdapterLinear>(*block->attention->wq, 2)},
                              {"mlp.down_proj", std::make_shared<AdapterLinear>(*block->mlp->down, 2)}});
    }
    // The plain model has 25 parameters and four adapters add a pair each, which makes 33. Each
    // adapter freezes one base weight, as these projections have no bias, so 29 stay trainable.
    EXPECT_EQ(m.trainableParameters().size(), m.parameters().size() - 4 * 1);  // adapters froze their base
    m.freeze();
    std::set<std::string> expected;
    for (int i = 0; i < 2; ++i) {
        for (const char* p : {"self_attn.q_proj", "mlp.down_proj"}) {
            for (const char* k : {"lora_a", "lora_b"}) {
                expected.insert("model.layers." + std::to_string(i) + "." + p + "." + k);
            }
        }
    }
    // Two layers, two adapters in each and two arrays per adapter: 8 keys stay trainable.
    EXPECT_EQ(trainableKeys(m), expected);

    m.unfreeze();
    // Unfreezing reaches the base weights too, which the adapters had frozen when they were built.
    EXPECT_EQ(m.trainableParameters().size(), m.parameters().size());
}

TEST(ModuleFreeze, KeysRecursionAndStrict) {
    Linear base(4, 3, true);
    AdapterLinear a(base, 2);
    EXPECT_EQ(trainableKeys(a), (std::set<std::string>{"lora_a", "lora_b"}));
    // Makes the base weight and bias trainable again, so that the next freeze shows its own
    // effect. The bias, which it doesn't name, has to stay trainable.
    a.unfreeze();
    // Explicit keys: the adapter still never freezes its pair.
    a.freeze(true, std::vector<std::string>{"weight", "lora_a"});
    EXPECT_EQ(trainableKeys(a), (std::set<std::string>{"bias", "lora_a", "lora_b"}));
    EXPECT_TRUE(a.isFrozen("weight"));
    EXPECT_FALSE(a.isFrozen("lora_a"));

    // Non-recursive freezing touches the receiver only.
    Sizes s;
    s.layers = 1;
    Model m(s);
    // The inner model holds its arrays in child modules and has no parameter of its own, so a
    // freeze that doesn't recurse changes nothing.
    m.model->freeze(false);
    EXPECT_EQ(m.trainableParameters().size(), m.parameters().size());

    // Strict: a key that names no parameter of a module fails; without strict it is skipped.
    Linear l(2, 2, false);
    EXPECT_NO_THROW(l.freeze(true, std::vector<std::string>{"bias"}));
    EXPECT_EQ(trainableKeys(l), (std::set<std::string>{"weight"}));
    try {
        // The last argument turns on strict. This layer was built without a bias, so the key names
        // no parameter, just as in the call above that passed.
        l.freeze(true, std::vector<std::string>{"bias"}, true);
        ADD_FAILURE() << "strict freeze accepted an unknown key";
    } catch (const ModuleError& e) {
        EXPECT_EQ(e.kind(), ModuleError::Kind::unknownParameter);
        EXPECT_EQ(e.key(), "bias");
    }
    EXPECT_THROW(l.unfreeze(true, std::vector<std::string>{"scales"}, true), ModuleError);
    // Freezes everything first, so that the weight can only be trainable again through the
    // unfreeze by key.
    l.freeze();
    l.unfreeze(true, std::vector<std::string>{"weight"});
    EXPECT_EQ(trainableKeys(l), (std::set<std::string>{"weight"}));
}

}  // namespace
}  // namespace tensor::nn

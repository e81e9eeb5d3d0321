#pragma once

// The module tree: models are trees of modules whose parameters are arrays.
//
// A module registers its parameters and child modules, in field order, under checkpoint keys (an explicit
// key such as "q_proj", or the field name). A parameter's path joins the keys from the receiver down with
// "." and ends in the parameter's key; a list of modules gives each element its decimal index as a key
// ("layers.3.mlp.gate_proj.weight"). An optional parameter or child that is absent is not part of the
// tree. Derived state (rotary tables, scale factors; by convention named with a leading "_") lives in
// plain members and is never registered, so it is neither loaded, saved, counted nor trained.
//
//     class MLP : public Module {
//     public:
//         MLP(int d, int h) : gate(std::make_shared<Linear>(d, h, false)) { registerModule("gate_proj", gate); }
//         std::shared_ptr<Linear> gate;  // a field of a base type also holds its quantized or adapted forms
//     };
//
// Parameter trees are handled flat, as (dotted path, array) pairs: a path names the same nested position
// that splitting it at the dots would, with numeric segments indexing lists.
//
// Thread safety: forward calls of a module may run on many threads at once. Changing a tree (update,
// updateModules, freeze, unfreeze) needs exclusive access.

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "support/error.h"
#include "tensor/array.h"

namespace tensor::nn {

using NamedArrays = std::vector<std::pair<std::string, Array>>;  // (dotted path, array) in tree order
using ArrayMap = std::unordered_map<std::string, Array>;

// The checks of Module::update; combine with |.
enum class VerifyUpdate : unsigned {
    none = 0,
    noUnusedKeys = 1,     // every key names a parameter of the tree
    allModelKeysSet = 2,  // every parameter receives a value
    shapeMismatch = 4,    // every value has the shape of the parameter it replaces (the dtype may differ)
    all = 7,
};
constexpr VerifyUpdate operator|(VerifyUpdate a, VerifyUpdate b) {
    return static_cast<VerifyUpdate>(static_cast<unsigned>(a) | static_cast<unsigned>(b));
}
constexpr bool hasFlag(VerifyUpdate flags, VerifyUpdate flag) {
    return (static_cast<unsigned>(flags) & static_cast<unsigned>(flag)) != 0;
}

// A failed update, updateModules or strict freeze. key() is the dotted path (or local key) at fault.
class ModuleError : public brevon::Error {
public:
    enum class Kind {
        unusedKey,           // update: a key that names no parameter
        missingKey,          // update: a parameter that received no value
        shapeMismatch,       // update: a value whose shape differs from the parameter's
        unknownParameter,    // strict freeze/unfreeze: a key that names no parameter of the module
        badModulePath,       // updateModules: a path that names no child module slot
        moduleTypeMismatch,  // updateModules: a module the slot's field cannot hold
    };
    ModuleError(Kind kind, std::string key, const std::string& message);
    Kind kind() const { return kind_; }
    const std::string& key() const { return key_; }

private:
    Kind kind_;
    std::string key_;
};

namespace detail {
struct ChildSlot;
}

class Module {
public:
    virtual ~Module();
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;

    // ---- Traversal. Paths are relative to the receiver. ----

    // Every parameter of the tree, in tree order (a module's entries in registration order, children
    // depth first).
    NamedArrays parameters() const;
    // The parameters that are not frozen.
    NamedArrays trainableParameters() const;
    // parameters() as a map, e.g. for saving.
    ArrayMap flattened() const;
    // The module's own parameter keys (present ones only), in registration order.
    std::vector<std::string> localParameterNames() const;
    // Direct child modules with their paths ("mlp", or "layers.3" for list elements).
    std::vector<std::pair<std::string, std::shared_ptr<Module>>> children() const;
    // Every module of the tree with its path, the receiver first under "", then depth first. The
    // pointers stay valid until the tree is changed.
    std::vector<std::pair<std::string, Module*>> namedModules();
    std::vector<std::pair<std::string, const Module*>> namedModules() const;
    // The modules of the tree that have no child module (the receiver itself when it has none).
    std::vector<std::pair<std::string, Module*>> leafModules();
    std::vector<std::pair<std::string, const Module*>> leafModules() const;

    // ---- Changing the tree. ----

    // Replaces the parameters named by the keys. With verification, the checks run before anything is
    // changed, so a failed update leaves the tree as it was; the errors name the key. Parameters that no
    // key names keep their values. Keys that name no parameter are ignored unless noUnusedKeys is set.
    void update(const ArrayMap& parameters, VerifyUpdate verify = VerifyUpdate::none);
    void update(const NamedArrays& parameters, VerifyUpdate verify = VerifyUpdate::none);

    // Called by a verified update (allModelKeysSet) for the module's parameter `parameter` that received
    // no value; `path` is its full key and `modulePath` the module's path. The default throws
    // ModuleError::missingKey; a module may return instead to keep the parameter's current value.
    virtual void updateMissing(const std::string& parameter, VerifyUpdate verify, const std::string& path,
                               const std::string& modulePath);

    // Puts modules at paths relative to the receiver ("self_attn.q_proj", "layers.3"), without checking
    // parameters. Each path must name a child slot whose field can hold the module (ModuleError
    // otherwise; nothing is changed then). A null module makes an optional child absent.
    void updateModules(const std::vector<std::pair<std::string, std::shared_ptr<Module>>>& modules);

    // Freezing is per module: frozen parameters are left out of trainableParameters(). Keys are the
    // module's own parameter keys (default: all of them); with `strict`, a key that names no parameter of
    // the module throws ModuleError::unknownParameter. With `recursive`, every child's (overridable)
    // freeze/unfreeze is called with the same arguments, so layers that keep some parameters trainable
    // can say so by overriding.
    virtual void freeze(bool recursive = true, const std::optional<std::vector<std::string>>& keys = std::nullopt,
                        bool strict = false);
    virtual void unfreeze(bool recursive = true, const std::optional<std::vector<std::string>>& keys = std::nullopt,
                          bool strict = false);
    bool isFrozen(const std::string& key) const;

    // ---- Counting. ----

    // The parameter count of the tree: the sum of leafParameterCount() over its leaves.
    int64_t numParameters() const;
    // What a leaf contributes to numParameters(): by default the element count of its parameters.
    // Quantized layers count their full-precision size instead.
    virtual int64_t leafParameterCount() const;

protected:
    Module();

    // Registration, in field order, from the constructor of the module that owns the fields. Keys are
    // non-empty, contain no "." and do not start with "_"; each key is registered once per module. The
    // module must not be moved afterwards (modules are held by shared_ptr and are not copyable).
    void registerParameter(std::string key, Array& field);
    void registerParameter(std::string key, std::optional<Array>& field);  // absent while empty
    template <class M>
    void registerModule(std::string key, std::shared_ptr<M>& field);  // absent while null
    template <class M>
    void registerModules(std::string key, std::vector<std::shared_ptr<M>>& field);

private:
    struct Entry;
    struct Location;

    void addEntry(Entry entry);
    void addChildSlot(std::string key, std::unique_ptr<detail::ChildSlot> slot);
    template <class F>
    void forEachParameter(const std::string& prefix, F&& f) const;
    void collectLocations(const std::string& prefix, std::vector<Location>& out);
    template <class M, class F>
    static void visitModules(M& module, const std::string& path, F&& f);
    void setFrozen(bool frozen, bool recursive, const std::optional<std::vector<std::string>>& keys, bool strict);

    std::vector<Entry> entries_;
    std::set<std::string> frozen_;
};

// The child slots behind registerModule / registerModules.
namespace detail {

struct ChildSlot {
    virtual ~ChildSlot() = default;
    virtual bool isList() const = 0;
    virtual size_t size() const = 0;                                        // 1 for a single child (which may be null)
    virtual std::shared_ptr<Module> get(size_t i) const = 0;                // null when absent
    virtual bool set(size_t i, const std::shared_ptr<Module>& module) = 0;  // false: wrong module type
};

template <class M>
struct SingleChildSlot final : ChildSlot {
    explicit SingleChildSlot(std::shared_ptr<M>* f) : field(f) {}
    bool isList() const override { return false; }
    size_t size() const override { return 1; }
    std::shared_ptr<Module> get(size_t) const override { return *field; }
    bool set(size_t, const std::shared_ptr<Module>& module) override {
        if (!module) {
            field->reset();
            return true;
        }
        auto typed = std::dynamic_pointer_cast<M>(module);
        if (!typed) {
            return false;
        }
        *field = std::move(typed);
        return true;
    }
    std::shared_ptr<M>* field;
};

template <class M>
struct ListChildSlot final : ChildSlot {
    explicit ListChildSlot(std::vector<std::shared_ptr<M>>* f) : field(f) {}
    bool isList() const override { return true; }
    size_t size() const override { return field->size(); }
    std::shared_ptr<Module> get(size_t i) const override { return (*field)[i]; }
    bool set(size_t i, const std::shared_ptr<Module>& module) override {
        auto typed = std::dynamic_pointer_cast<M>(module);
        if (!typed) {
            return false;  // list elements are never null
        }
        (*field)[i] = std::move(typed);
        return true;
    }
    std::vector<std::shared_ptr<M>>* field;
};

}  // namespace detail

template <class M>
void Module::registerModule(std::string key, std::shared_ptr<M>& field) {
    static_assert(std::is_base_of_v<Module, M>, "children are modules");
    addChildSlot(std::move(key), std::make_unique<detail::SingleChildSlot<M>>(&field));
}

template <class M>
void Module::registerModules(std::string key, std::vector<std::shared_ptr<M>>& field) {
    static_assert(std::is_base_of_v<Module, M>, "children are modules");
    addChildSlot(std::move(key), std::make_unique<detail::ListChildSlot<M>>(&field));
}

// Evaluates every parameter of the tree (a sync point; deferred placeholders that are still in place are
// computed).
void eval(const Module& module);

}  // namespace tensor::nn

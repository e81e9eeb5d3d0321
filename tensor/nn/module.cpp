/*
 * Gives layers a tree of named parameters and child modules, and the operations that walk or
 * change it. Registration records the address of a layer's own field under a key, so writing
 * through an entry changes the array that the layer computes with. Walks join the keys with dots
 * into paths such as "layers.0.weight", and update and updateModules look fields up by the same
 * paths. Both of these resolve their targets before they write. Freezing is kept per module as a
 * set of local keys and affects which parameters trainableParameters lists.
 */
#include "tensor/nn/module.h"

#include <algorithm>
#include <charconv>
#include <map>

#include "support/error.h"
#include "tensor/eval.h"

namespace tensor::nn {

namespace {

std::string joinPath(const std::string& prefix, const std::string& key) {
    // The root has an empty prefix, so paths carry no leading dot.
    return prefix.empty() ? key : prefix + "." + key;
}

std::string quoted(const std::string& s) { return "'" + s + "'"; }

}  // namespace

// The three kinds that arise from matching new values against the module's parameters are reported
// as corrupt data, the others as invalid input.
ModuleError::ModuleError(Kind kind, std::string key, const std::string& message)
    : brevon::Error(kind == Kind::unusedKey || kind == Kind::missingKey || kind == Kind::shapeMismatch
                        ? brevon::ErrorKind::corruptData
                        : brevon::ErrorKind::invalidInput,
                    message),
      kind_(kind),
      key_(std::move(key)) {}

// One registered field: a parameter (required or optional) or a child slot.
struct Module::Entry {
    std::string key;
    // The registration functions set exactly one of these three members, and the walks tell a
    // parameter from a child slot by which one it is. The two raw pointers refer to fields of the
    // layer and do not own them.
    Array* array = nullptr;
    std::optional<Array>* optionalArray = nullptr;
    std::unique_ptr<detail::ChildSlot> child;

    const Array* parameter() const {
        if (array) {
            return array;
        }
        // An optional parameter without a value counts as no parameter, so listings, updates and
        // counts pass over it until the layer itself fills it.
        if (optionalArray && optionalArray->has_value()) {
            return &**optionalArray;
        }
        return nullptr;
    }
};

// A present parameter of the tree, found by path.
struct Module::Location {
    std::string path;
    // Path of the module that owns the parameter, empty for the root.
    std::string modulePath;
    Module* owner;
    Entry* entry;
};

Module::Module() = default;
Module::~Module() = default;

void Module::addEntry(Entry entry) {
    const std::string& key = entry.key;
    // Dots separate the parts of a path, so a key containing one could not be found again by
    // splitting. Breaking these rules is a programming error, hence std::logic_error rather than a
    // ModuleError.
    if (key.empty() || key.find('.') != std::string::npos || key.front() == '_') {
        throw std::logic_error("module key " + quoted(key) +
                               " must be non-empty, contain no '.' and not start with '_'");
    }
    for (const Entry& e : entries_) {
        if (e.key == key) {
            throw std::logic_error("module key " + quoted(key) + " registered twice");
        }
    }
    // The reference key points into entry, so it must not be used after this move.
    entries_.push_back(std::move(entry));
}

void Module::registerParameter(std::string key, Array& field) {
    Entry e;
    e.key = std::move(key);
    e.array = &field;
    addEntry(std::move(e));
}

void Module::registerParameter(std::string key, std::optional<Array>& field) {
    Entry e;
    e.key = std::move(key);
    e.optionalArray = &field;
    addEntry(std::move(e));
}

void Module::addChildSlot(std::string key, std::unique_ptr<detail::ChildSlot> slot) {
    Entry e;
    e.key = std::move(key);
    e.child = std::move(slot);
    addEntry(std::move(e));
}

// ---- Traversal ----------------------------------------------------------------------------------------

template <class F>
void Module::forEachParameter(const std::string& prefix, F&& f) const {
    // Walks depth first in registration order. A list slot "layers" whose element 0 has a "weight"
    // yields "layers.0.weight", while a single slot "attn" yields "attn.weight" with no index.
    for (const Entry& e : entries_) {
        if (const Array* a = e.parameter()) {
            f(*this, e.key, joinPath(prefix, e.key), *a);
        } else if (e.child) {
            const std::string base = joinPath(prefix, e.key);
            for (size_t i = 0; i < e.child->size(); ++i) {
                // An empty slot is skipped, but the elements after it keep their own index in the
                // path.
                if (auto c = e.child->get(i)) {
                    c->forEachParameter(e.child->isList() ? joinPath(base, std::to_string(i)) : base, f);
                }
            }
        }
    }
}

NamedArrays Module::parameters() const {
    NamedArrays out;
    forEachParameter("", [&](const Module&, const std::string&, const std::string& path, const Array& a) {
        out.emplace_back(path, a);
    });
    return out;
}

NamedArrays Module::trainableParameters() const {
    NamedArrays out;
    forEachParameter("", [&](const Module& m, const std::string& key, const std::string& path, const Array& a) {
        // Frozen keys are local to the module that owns the parameter, so the test uses m and the
        // bare key, not the root and the full path.
        if (!m.frozen_.contains(key)) {
            out.emplace_back(path, a);
        }
    });
    return out;
}

ArrayMap Module::flattened() const {
    ArrayMap out;
    // parameters() returns a temporary list, so its paths and arrays can be moved out.
    for (auto& [path, a] : parameters()) {
        out.emplace(std::move(path), std::move(a));
    }
    return out;
}

std::vector<std::string> Module::localParameterNames() const {
    std::vector<std::string> out;
    for (const Entry& e : entries_) {
        if (e.parameter()) {
            out.push_back(e.key);
        }
    }
    return out;
}

// Lists direct children only, with absent ones left out. Elements of a list appear under keys such
// as "layers.0", which callers can join to a prefix like a plain key.
std::vector<std::pair<std::string, std::shared_ptr<Module>>> Module::children() const {
    std::vector<std::pair<std::string, std::shared_ptr<Module>>> out;
    for (const Entry& e : entries_) {
        if (!e.child) {
            continue;
        }
        for (size_t i = 0; i < e.child->size(); ++i) {
            if (auto c = e.child->get(i)) {
                out.emplace_back(e.child->isList() ? joinPath(e.key, std::to_string(i)) : e.key, std::move(c));
            }
        }
    }
    return out;
}

// One template serves both the const and the mutable listing. It visits a module before its
// children, so the root comes first, under the empty path.
template <class M, class F>
void Module::visitModules(M& module, const std::string& path, F&& f) {
    f(path, module);
    for (auto& [key, child] : module.children()) {
        // children() hands out mutable modules even from a const parent; the cast to M& restores
        // const for the const listing.
        visitModules(static_cast<M&>(*child), joinPath(path, key), f);
    }
}

std::vector<std::pair<std::string, Module*>> Module::namedModules() {
    std::vector<std::pair<std::string, Module*>> out;
    visitModules(*this, "", [&](const std::string& path, Module& m) { out.emplace_back(path, &m); });
    return out;
}

std::vector<std::pair<std::string, const Module*>> Module::namedModules() const {
    std::vector<std::pair<std::string, const Module*>> out;
    visitModules(*this, "", [&](const std::string& path, const Module& m) { out.emplace_back(path, &m); });
    return out;
}

std::vector<std::pair<std::string, Module*>> Module::leafModules() {
    std::vector<std::pair<std::string, Module*>> out;
    for (auto& [path, m] : namedModules()) {
        // A module whose child slots are all absent also counts as a leaf.
        if (m->children().empty()) {
            out.emplace_back(path, m);
        }
    }
    return out;
}

std::vector<std::pair<std::string, const Module*>> Module::leafModules() const {
    std::vector<std::pair<std::string, const Module*>> out;
    for (auto& [path, m] : namedModules()) {
        if (m->children().empty()) {
            out.emplace_back(path, m);
        }
    }
    return out;
}

// ---- Update -------------------------------------------------------------------------------------------

void Module::collectLocations(const std::string& prefix, std::vector<Location>& out) {
    // Same order and paths as forEachParameter, but it records where each parameter lives. The
    // stored Entry pointers point into entries_, so they hold only while no further entry is
    // registered.
    for (Entry& e : entries_) {
        if (e.parameter()) {
            out.push_back(Location{joinPath(prefix, e.key), prefix, this, &e});
        } else if (e.child) {
            const std::string base = joinPath(prefix, e.key);
            for (size_t i = 0; i < e.child->size(); ++i) {
                if (auto c = e.child->get(i)) {
                    c->collectLocations(e.child->isList() ? joinPath(base, std::to_string(i)) : base, out);
                }
            }
        }
    }
}

void Module::update(const NamedArrays& parameters, VerifyUpdate verify) {
    ArrayMap map;
    for (const auto& [key, value] : parameters) {
        // If a key occurs twice in the list, the last value wins.
        map.insert_or_assign(key, value);
    }
    update(map, verify);
}

void Module::update(const ArrayMap& parameters, VerifyUpdate verify) {
    std::vector<Location> locations;
    // The list must be complete before byPath takes addresses of its elements, since growing the
    // vector would move them.
    collectLocations("", locations);
    std::unordered_map<std::string, const Location*> byPath;
    for (const Location& l : locations) {
        byPath.emplace(l.path, &l);
    }

    // Keys in sorted order, so that the key an error names does not depend on hashing.
    std::vector<const std::pair<const std::string, Array>*> sorted;
    sorted.reserve(parameters.size());
    for (const auto& kv : parameters) {
        sorted.push_back(&kv);
    }
    std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->first < b->first; });

    // This check does not depend on the flags and also covers keys that match no parameter. Like
    // the checks after it, it comes before the first assignment, so an error thrown here leaves
    // the parameters as they were.
    for (const auto* kv : sorted) {
        if (!kv->second.valid()) {
            throw brevon::Error(brevon::ErrorKind::internal,
                                "update: the value for " + quoted(kv->first) + " is an empty array handle");
        }
    }
    if (hasFlag(verify, VerifyUpdate::noUnusedKeys)) {
        for (const auto* kv : sorted) {
            // An optional parameter that is absent has no location, so a value for a missing
            // "bias" counts as unused here.
            if (!byPath.contains(kv->first)) {
                throw ModuleError(ModuleError::Kind::unusedKey, kv->first,
                                  "unused key " + quoted(kv->first) + ": it names no parameter of the module");
            }
        }
    }
    if (hasFlag(verify, VerifyUpdate::allModelKeysSet)) {
        // Goes through the parameters in registration order, so the first missing one in the tree
        // is the one reported. The call goes to the module that owns the parameter, with both its
        // local key and its full path.
        for (const Location& l : locations) {
            if (!parameters.contains(l.path)) {
                l.owner->updateMissing(l.entry->key, verify, l.path, l.modulePath);
            }
        }
    }
    if (hasFlag(verify, VerifyUpdate::shapeMismatch)) {
        for (const auto* kv : sorted) {
            auto it = byPath.find(kv->first);
            // Reached only when unused keys are tolerated; such a key has no shape to compare
            // with.
            if (it == byPath.end()) {
                continue;
            }
            const Shape& expected = it->second->entry->parameter()->shape();
            if (kv->second.shape() != expected) {
                throw ModuleError(ModuleError::Kind::shapeMismatch, kv->first,
                                  "parameter " + quoted(kv->first) + " has shape " + shapeToString(expected) +
                                      ", the new value has shape " + shapeToString(kv->second.shape()));
            }
        }
    }
    // Assigns the values. Without the noUnusedKeys flag, keys that match nothing are ignored, and
    // parameters that received no value keep their present array.
    for (const auto* kv : sorted) {
        auto it = byPath.find(kv->first);
        if (it == byPath.end()) {
            continue;
        }
        Entry& e = *it->second->entry;
        // A location exists only for a present parameter, so if array is null then optionalArray
        // is set.
        if (e.array) {
            *e.array = kv->second;
        } else {
            *e.optionalArray = kv->second;
        }
    }
}

// Throws at the first missing parameter, which stops the update before a value is assigned.
void Module::updateMissing(const std::string&, VerifyUpdate, const std::string& path, const std::string&) {
    throw ModuleError(ModuleError::Kind::missingKey, path,
                      "key " + quoted(path) + " not found: the parameter received no value");
}

// ---- updateModules ------------------------------------------------------------------------------------

namespace {

bool parseIndex(const std::string& s, size_t& out) {
    // Leading zeros are refused so that each index has one spelling: "0" and "10" pass, "01" and
    // the empty string do not.
    if (s.empty() || (s.size() > 1 && s.front() == '0')) {
        return false;
    }
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    // The whole text must be consumed, which rejects "3x"; a number too large for size_t sets an
    // error code and fails as well.
    return ec == std::errc() && end == s.data() + s.size();
}

// Gives one part more than there are dots: "layers.0.attn" becomes three parts. An empty path
// gives a single empty part, which no registered key can equal.
std::vector<std::string> splitPath(const std::string& path) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (true) {
        size_t dot = path.find('.', start);
        parts.push_back(path.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
        if (dot == std::string::npos) {
            break;
        }
        start = dot + 1;
    }
    return parts;
}

}  // namespace

void Module::updateModules(const std::vector<std::pair<std::string, std::shared_ptr<Module>>>& modules) {
    struct Target {
        // The slot belongs to an entry in the tree and the module pointer refers to the caller's
        // list, so a Target is good only during this call.
        detail::ChildSlot* slot;
        size_t index;
        const std::shared_ptr<Module>* module;
    };
    auto badPath = [](const std::string& path, const std::string& why) {
        return ModuleError(ModuleError::Kind::badModulePath, path,
                           "module path " + quoted(path) + " names no child module slot: " + why);
    };

    // Resolve every path first, so that a bad one changes nothing.
    std::vector<Target> targets;
    // Paths are resolved against the tree as it stands before the call. One that leads through a
    // module replaced by the same call therefore ends in the old module, not in the new one.
    for (const auto& [path, module] : modules) {
        const std::vector<std::string> parts = splitPath(path);
        Module* node = this;
        Target target{nullptr, 0, &module};
        size_t i = 0;
        // For "layers.3.mlp", the first round matches the list "layers", reads index 3 and moves i
        // to 2; the second round matches "mlp", reaches the end and records that slot.
        while (i < parts.size()) {
            Entry* entry = nullptr;
            for (Entry& e : node->entries_) {
                if (e.key == parts[i]) {
                    entry = &e;
                }
            }
            if (!entry || !entry->child) {
                throw badPath(path, quoted(parts[i]) + " is not a child key");
            }
            size_t index = 0;
            if (entry->child->isList()) {
                // The bounds of parts are tested first, so a path that stops at the list itself,
                // such as "layers", is reported instead of reading past the end.
                if (i + 1 >= parts.size() || !parseIndex(parts[i + 1], index) || index >= entry->child->size()) {
                    throw badPath(path, "list " + quoted(parts[i]) + " needs an index below " +
                                            std::to_string(entry->child->size()));
                }
                ++i;
            }
            ++i;
            if (i == parts.size()) {
                target.slot = entry->child.get();
                target.index = index;
                break;
            }
            std::shared_ptr<Module> next = entry->child->get(index);
            // Only slots on the way must hold a module. The last slot may be empty, which lets a
            // call fill an absent child.
            if (!next) {
                throw badPath(path, quoted(parts[i - 1]) + " is absent");
            }
            node = next.get();
        }
        // A null module empties a single slot, but a list element must stay filled.
        if (target.slot->isList() && !module) {
            throw ModuleError(ModuleError::Kind::moduleTypeMismatch, path,
                              "module path " + quoted(path) + " is a list element and cannot be made absent");
        }
        targets.push_back(target);
    }
    // Fields are typed, so whether a module fits is known only when it is set: on a misfit, the slots
    // set so far get their previous modules back.
    std::vector<std::shared_ptr<Module>> previous;
    previous.reserve(targets.size());
    for (size_t t = 0; t < targets.size(); ++t) {
        const Target& target = targets[t];
        // The old module is saved before set is tried, so previous[r] belongs to targets[r]
        // throughout the rollback.
        previous.push_back(target.slot->get(target.index));
        if (!target.slot->set(target.index, *target.module)) {
            // Counts down from t - 1 to 0. If a slot was named twice, its earliest saved module is
            // put back last, which restores the state before the call.
            for (size_t r = t; r-- > 0;) {
                targets[r].slot->set(targets[r].index, previous[r]);
            }
            throw ModuleError(
                ModuleError::Kind::moduleTypeMismatch, modules[t].first,
                "module path " + quoted(modules[t].first) + ": the new module is not of the type that the field holds");
        }
    }
}

// ---- Freezing -----------------------------------------------------------------------------------------

void Module::setFrozen(bool frozen, bool recursive, const std::optional<std::vector<std::string>>& keys, bool strict) {
    // Without keys, the parameters present in this module are taken, so an absent optional one is
    // not marked.
    std::vector<std::string> names = keys ? *keys : localParameterNames();
    std::vector<std::string> local = localParameterNames();
    for (const std::string& k : names) {
        const bool known = std::find(local.begin(), local.end(), k) != local.end();
        if (!known) {
            // Without strict, a name that this module lacks is passed over, which lets one list of
            // keys serve a tree of differing layers.
            if (strict) {
                throw ModuleError(ModuleError::Kind::unknownParameter, k,
                                  "module has no parameter " + quoted(k) + " to " + (frozen ? "freeze" : "unfreeze"));
            }
            continue;
        }
        if (frozen) {
            frozen_.insert(k);
        } else {
            frozen_.erase(k);
        }
    }
    if (recursive) {
        // The keys go down unchanged and are matched against each child's own names. With keys and
        // strict both given, a child that lacks one of them throws.
        for (auto& [path, child] : children()) {
            if (frozen) {
                child->freeze(true, keys, strict);
            } else {
                child->unfreeze(true, keys, strict);
            }
        }
    }
}

void Module::freeze(bool recursive, const std::optional<std::vector<std::string>>& keys, bool strict) {
    setFrozen(true, recursive, keys, strict);
}

void Module::unfreeze(bool recursive, const std::optional<std::vector<std::string>>& keys, bool strict) {
    setFrozen(false, recursive, keys, strict);
}

bool Module::isFrozen(const std::string& key) const { return frozen_.contains(key); }

// ---- Counting -----------------------------------------------------------------------------------------

int64_t Module::leafParameterCount() const {
    // Counts elements of this module's own parameters, frozen ones included, and does not descend
    // into children.
    int64_t n = 0;
    for (const Entry& e : entries_) {
        if (const Array* a = e.parameter()) {
            n += static_cast<int64_t>(a->size());
        }
    }
    return n;
}

int64_t Module::numParameters() const {
    int64_t n = 0;
    // Adds up modules without children only, so a parameter held directly by a module that also
    // has children is not part of the sum.
    for (const auto& [path, m] : leafModules()) {
        n += m->leafParameterCount();
    }
    return n;
}

void eval(const Module& module) {
    // Gathers the parameters of the whole tree so that they are evaluated in one call rather than
    // one at a time.
    std::vector<Array> arrays;
    for (auto& [path, a] : module.parameters()) {
        arrays.push_back(std::move(a));
    }
    tensor::eval(arrays);
}

}  // namespace tensor::nn

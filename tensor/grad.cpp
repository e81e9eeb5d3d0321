/*
 * Runs a function under a recording tape, then replays the kept records backwards to turn output
 * cotangents into input gradients. The entry points share one path: pick the sources, run the
 * function with the recorder on, seed a cotangent map keyed by array identity, and call
 * Tape::backward. That walk looks up a rule per op name, and the rules come from a table built on
 * first use. The small helpers at the end are shared with the rules themselves. A tape serves one
 * backward pass, because the walk empties its records.
 */
#include "tensor/grad.h"

#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "tensor/internal/grad_rules.h"
#include "tensor/op_record.h"
#include "tensor/ops.h"

namespace tensor {

namespace {

using detail::ArrayImpl;

// Keeps the records that depend on a differentiated input. The arrays of kept records stay alive with
// the tape, so an identity (the implementation pointer) is never reused while it is tracked.
class Tape final : public OpRecorder {
public:
    // The sources are the roots of tracking; whatever is computed from them joins the set in
    // record().
    explicit Tape(const std::vector<Array>& sources) {
        for (const Array& a : sources) tracked_.insert(a.impl().get());
    }

    // Tracking spreads forward: one tracked input is enough to keep the record and track its
    // output. This works because ops arrive in execution order, so an input's producer has been
    // seen before its consumer.
    void record(OpRecord r) override {
        if (!isFloating(r.output.dtype())) return;  // integer and boolean results carry no gradient
        bool onPath = false;
        for (const Array& in : r.inputs) {
            if (in.valid() && tracked_.count(in.impl().get()) != 0) {
                onPath = true;
                break;
            }
        }
        // Leaving the output of stopGradient out of the set makes later ops see it as a constant.
        if (!onPath || r.op == "stopGradient") return;
        tracked_.insert(r.output.impl().get());
        records_.push_back(std::move(r));
    }

    bool isTracked(const Array& a) const { return a.valid() && tracked_.count(a.impl().get()) != 0; }

    // Walks the records backwards from the seeded cotangents; returns the cotangent of each source.
    std::vector<Array> backward(std::unordered_map<const ArrayImpl*, Array> cotangents,
                                const std::vector<Array>& sources) {
        // Reverse execution order means that when a record is reached, each later op that used its
        // output has already added its share, so the cotangent found here is complete.
        for (auto it = records_.rbegin(); it != records_.rend(); ++it) {
            OpRecord& r = *it;
            auto found = cotangents.find(r.output.impl().get());
            // No cotangent arrived, so this output does not influence the seeded ones; the record
            // is dropped without needing a rule.
            if (found == cotangents.end()) {
                r = OpRecord{};
                continue;
            }
            Array g = std::move(found->second);
            cotangents.erase(found);
            std::vector<bool> needed(r.inputs.size());
            bool any = false;
            for (size_t i = 0; i < r.inputs.size(); ++i) {
                // A source of integer type is in the tracked set too, so the dtype is tested again
                // here.
                needed[i] = isTracked(r.inputs[i]) && isFloating(r.inputs[i].dtype());
                any = any || needed[i];
            }
            if (any) {
                const detail::GradRule* rule = detail::findGradRule(r.op);
                if (rule == nullptr) {
                    throw GradError("no gradient is defined for op '" + std::string(r.op) +
                                    "', which lies on a differentiated path");
                }
                std::vector<std::optional<Array>> grads = (*rule)(r, g, needed);
                // A rule may return fewer entries than there are inputs, or leave entries empty,
                // as the indexing rules do for their indices.
                for (size_t i = 0; i < r.inputs.size() && i < grads.size(); ++i) {
                    if (!needed[i] || !grads[i]) continue;
                    accumulate(cotangents, r.inputs[i], *grads[i], r.op);
                }
            }
            r = OpRecord{};  // release the activations as soon as they are used
        }
        std::vector<Array> out;
        out.reserve(sources.size());
        // Sources are looked up, not moved out, so an argument listed twice gets its gradient both
        // times.
        for (const Array& s : sources) {
            auto found = cotangents.find(s.impl().get());
            out.push_back(found != cotangents.end() ? found->second : zeros(s.shape(), s.dtype()));
        }
        return out;
    }

    // Adds one contribution to the target's cotangent. The shape must match exactly, so rules undo
    // broadcasting themselves, but the dtype is converted here and rules may work in another
    // precision.
    static void accumulate(std::unordered_map<const ArrayImpl*, Array>& cotangents, const Array& target,
                           const Array& contribution, std::string_view op) {
        if (contribution.shape() != target.shape()) {
            throw GradError("the gradient rule of '" + std::string(op) + "' gave shape " +
                            shapeToString(contribution.shape()) + " for an input of shape " +
                            shapeToString(target.shape()));
        }
        Array c = contribution.dtype() == target.dtype() ? contribution : astype(contribution, target.dtype());
        // The first contribution becomes the entry and later ones are added: for y = x * x, x
        // receives g * x twice, which gives 2 * g * x.
        auto [slot, inserted] = cotangents.try_emplace(target.impl().get(), c);
        if (!inserted) slot->second = add(slot->second, c);
    }

private:
    std::unordered_set<const ArrayImpl*> tracked_;
    std::vector<OpRecord> records_;
};

// Collects the chosen arguments in argnums order, rejecting negative or too large numbers and
// empty arrays before the function runs.
std::vector<Array> selected(const std::vector<Array>& args, const std::vector<int>& argnums) {
    std::vector<Array> out;
    for (int i : argnums) {
        if (i < 0 || static_cast<size_t>(i) >= args.size()) {
            throw GradError("argument number " + std::to_string(i) + " is out of range for " +
                            std::to_string(args.size()) + " arguments");
        }
        if (!args[static_cast<size_t>(i)].valid()) throw GradError("argument " + std::to_string(i) + " is empty");
        out.push_back(args[static_cast<size_t>(i)]);
    }
    return out;
}

std::vector<Array> run(const ArrayFunction& f, const std::vector<Array>& args, Tape& tape) {
    std::vector<Array> outputs;
    {
        // The recorder is active only in this scope, so the ops that seed and run the backward
        // pass stay off the tape.
        ScopedOpRecorder on(tape);
        outputs = f(args);
    }
    return outputs;
}

}  // namespace

std::pair<std::vector<Array>, std::vector<Array>> valueAndGrad(const ArrayFunction& f, const std::vector<Array>& args,
                                                               const std::vector<int>& argnums) {
    const std::vector<Array> sources = selected(args, argnums);
    Tape tape(sources);
    std::vector<Array> outputs = run(f, args, tape);
    if (outputs.empty() || !outputs[0].valid()) throw GradError("the differentiated function returned no value");
    std::unordered_map<const detail::ArrayImpl*, Array> seed;
    // A seed of ones yields the gradient of the sum of the elements. Without a path from the
    // sources the seed stays empty and the backward pass returns zeros.
    if (tape.isTracked(outputs[0]) && isFloating(outputs[0].dtype())) {
        seed.emplace(outputs[0].impl().get(), ones(outputs[0].shape(), outputs[0].dtype()));
    }
    std::vector<Array> grads = tape.backward(std::move(seed), sources);
    return {std::move(outputs), std::move(grads)};
}

std::vector<Array> grad(const ArrayFunction& f, const std::vector<Array>& args, const std::vector<int>& argnums) {
    return valueAndGrad(f, args, argnums).second;
}

std::pair<std::vector<Array>, std::vector<Array>> vjp(const ArrayFunction& f, const std::vector<Array>& primals,
                                                      const std::vector<Array>& cotangents) {
    std::vector<int> all(primals.size());
    for (size_t i = 0; i < all.size(); ++i) all[i] = static_cast<int>(i);
    const std::vector<Array> sources = selected(primals, all);
    Tape tape(sources);
    std::vector<Array> outputs = run(f, primals, tape);
    if (outputs.size() != cotangents.size()) {
        throw GradError("vjp: " + std::to_string(cotangents.size()) + " cotangents for " +
                        std::to_string(outputs.size()) + " outputs");
    }
    std::unordered_map<const detail::ArrayImpl*, Array> seed;
    for (size_t i = 0; i < outputs.size(); ++i) {
        if (cotangents[i].shape() != outputs[i].shape()) {
            throw GradError("vjp: cotangent " + std::to_string(i) + " has shape " +
                            shapeToString(cotangents[i].shape()) + ", the output " + shapeToString(outputs[i].shape()));
        }
        if (!tape.isTracked(outputs[i]) || !isFloating(outputs[i].dtype())) continue;
        Array c = astype(cotangents[i], outputs[i].dtype());
        // The same array may be returned as several outputs; its cotangents are then summed, since
        // they share one key.
        auto [slot, inserted] = seed.try_emplace(outputs[i].impl().get(), c);
        if (!inserted) slot->second = add(slot->second, c);
    }
    std::vector<Array> grads = tape.backward(std::move(seed), sources);
    return {std::move(outputs), std::move(grads)};
}

bool hasGradRule(std::string_view op) { return detail::findGradRule(op) != nullptr; }

namespace detail {

const GradRule* findGradRule(std::string_view op) {
    // Built once, on the first lookup, with initialization synchronized by the language. The table
    // is const afterwards, so returned pointers stay valid.
    static const GradRules rules = [] {
        GradRules r;
        addCoreGradRules(r);
        addFastGradRules(r);
        return r;
    }();
    auto it = rules.find(op);
    return it == rules.end() ? nullptr : &it->second;
}

[[noreturn]] void noGradient(std::string_view op, const std::string& input) {
    throw GradError("no gradient is defined for op '" + std::string(op) + "' with respect to " + input);
}

// Sums g over the axes that broadcasting added or stretched. For g of shape [4, 3, 5] and a target
// of [3, 1], extra is 1, axes 0 and 2 are summed to [1, 3, 1], and the reshape drops the leading
// axis.
Array unbroadcast(const Array& g, const Shape& shape) {
    if (g.shape() == shape) return g;
    const int extra = g.ndim() - static_cast<int>(shape.size());
    Axes axes;
    for (int i = 0; i < g.ndim(); ++i) {
        if (i < extra || (shape[static_cast<size_t>(i - extra)] == 1 && g.shape(i) != 1)) axes.push_back(i);
    }
    Array s = axes.empty() ? g : sum(g, axes, true);
    return reshape(s, shape);
}

// Keeps float32 and float64 as they are and casts other dtypes to float32.
Array widened(const Array& a) {
    return a.dtype() == Dtype::float32 || a.dtype() == Dtype::float64 ? a : astype(a, Dtype::float32);
}

}  // namespace detail
}  // namespace tensor

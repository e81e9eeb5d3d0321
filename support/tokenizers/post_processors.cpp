/*
 * Builds post-processors from a JSON definition and uses them to merge one or two encoded
 * sequences into a single Encoding. makePostProcessor picks the class by "type" and resolves
 * special token ids up front, so process() just appends id runs to an output. The append helpers
 * write ids and type ids together, which keeps the two vectors parallel. joinEncodings is the
 * plain merge, shared by the pass-through processor and by sequences in which no part did any
 * framing.
 */
#include "support/tokenizers/post_processors.h"

#include <string>
#include <unordered_map>

#include "support/tokenizers/tokenizer_error.h"

namespace brevon::tokenizers {
namespace {

using Json = nlohmann::json;

[[noreturn]] void invalid(const std::string& message) {
    throw TokenizerError(TokenizerError::Kind::invalidTokenizer, message);
}

// Adds as many type ids as ids, so vectors that were equally long before the call stay so.
void append(Encoding& out, const std::vector<TokenId>& ids, std::uint32_t typeId) {
    out.ids.insert(out.ids.end(), ids.begin(), ids.end());
    out.typeIds.insert(out.typeIds.end(), ids.size(), typeId);
}

// The part's own typeIds are ignored; the whole run gets the one typeId given here.
void append(Encoding& out, const Encoding& part, std::uint32_t typeId) { append(out, part.ids, typeId); }

class NoOp final : public PostProcessor {
public:
    Encoding process(Encoding first, const Encoding* second) const override {
        return joinEncodings(std::move(first), second);
    }
    // Lets SequenceProcessor skip this object, whose process() would otherwise use up the second
    // sequence in a plain join.
    bool passesThrough() const override { return true; }
};

class TemplateProcessing final : public PostProcessor {
public:
    explicit TemplateProcessing(const Json& definition) {
        // Needed just while the templates are read: readTemplate copies the ids into its items, so
        // nothing refers to this map after construction.
        std::unordered_map<std::string, std::vector<TokenId>> specials;
        if (auto it = definition.find("special_tokens"); it != definition.end() && it->is_object()) {
            for (const auto& [name, entry] : it->items()) {
                if (!entry.is_object() || !entry.contains("ids") || !entry["ids"].is_array()) {
                    invalid("TemplateProcessing special token '" + name + "' has no \"ids\"");
                }
                specials[name] = entry["ids"].get<std::vector<TokenId>>();
            }
        }
        single_ = readTemplate(definition, "single", specials);
        pair_ = readTemplate(definition, "pair", specials);
    }

    // Walks the chosen template in order, and the output holds just what it lists. With a pair
    // template of special 1, A, special 2, B (type 1), special 2 (type 1), first {7, 8} and second
    // {9} give ids 1 7 8 2 9 2 and types 0 0 0 0 1 1.
    Encoding process(Encoding first, const Encoding* second) const override {
        const auto& items = second ? pair_ : single_;
        Encoding out;
        for (const auto& item : items) {
            if (item.sequence == 0) {
                append(out, first, item.typeId);
            } else if (item.sequence == 1) {
                // A single template may still name B; with no second sequence that item adds
                // nothing.
                if (second) append(out, *second, item.typeId);
            } else {
                append(out, item.ids, item.typeId);
            }
        }
        return out;
    }

private:
    // ids is filled for special tokens alone and may hold several ids for one token; the sequences
    // themselves arrive with each process() call.
    struct Item {
        int sequence = -1;  // 0: A, 1: B, -1: special token
        std::vector<TokenId> ids;
        std::uint32_t typeId = 0;
    };
    std::vector<Item> single_, pair_;

    static std::vector<Item> readTemplate(const Json& definition, const char* key,
                                          const std::unordered_map<std::string, std::vector<TokenId>>& specials) {
        std::vector<Item> items;
        auto it = definition.find(key);
        // A missing or null template is accepted and gives an empty item list.
        if (it == definition.end() || it->is_null()) return items;
        if (!it->is_array()) invalid(std::string("TemplateProcessing \"") + key + "\" is not a list");
        for (const auto& piece : *it) {
            Item item;
            if (piece.contains("Sequence")) {
                const auto& s = piece["Sequence"];
                std::string id = s.value("id", "A");
                // An id other than "B", or none, selects the first sequence.
                item.sequence = id == "B" ? 1 : 0;
                item.typeId = s.value("type_id", 0u);
            } else if (piece.contains("SpecialToken")) {
                const auto& s = piece["SpecialToken"];
                std::string id = s.value("id", "");
                auto found = specials.find(id);
                // An undeclared token is caught while loading, so process() needs no lookup or
                // error path.
                if (found == specials.end()) invalid("TemplateProcessing uses undeclared special token '" + id + "'");
                item.ids = found->second;
                item.typeId = s.value("type_id", 0u);
            } else {
                invalid(std::string("TemplateProcessing \"") + key + "\" holds an unknown piece");
            }
            items.push_back(std::move(item));
        }
        return items;
    }
};

// BERT ([CLS] A [SEP] B [SEP]) and RoBERTa (<s> A </s></s> B </s>) framing.
class Framing final : public PostProcessor {
public:
    Framing(TokenId cls, TokenId sep, bool roberta) : cls_(cls), sep_(sep), roberta_(roberta) {}
    // With cls 0, sep 2, first {10} and second {20, 21}, the BERT form gives ids 0 10 2 20 21 2
    // with types 0 0 0 1 1 1. The RoBERTa form gives 0 10 2 2 20 21 2, with type 0 throughout.
    Encoding process(Encoding first, const Encoding* second) const override {
        Encoding out;
        // The braces make a one-element id list, not a vector of cls_ zeros.
        append(out, {cls_}, 0);
        append(out, first, 0);
        append(out, {sep_}, 0);
        if (second) {
            std::uint32_t type = roberta_ ? 0 : 1;
            if (roberta_) append(out, {sep_}, type);
            append(out, *second, type);
            append(out, {sep_}, type);
        }
        return out;
    }

private:
    TokenId cls_, sep_;
    bool roberta_;
};

class SequenceProcessor final : public PostProcessor {
public:
    explicit SequenceProcessor(std::vector<std::unique_ptr<PostProcessor>> parts) : parts_(std::move(parts)) {}
    Encoding process(Encoding first, const Encoding* second) const override {
        // The first framing part joins the pair; later ones frame its result.
        bool joined = false;
        Encoding current = std::move(first);
        for (const auto& part : parts_) {
            // Skipped parts must not set joined, or a framing part after them would get null and
            // never see the second sequence.
            if (part->passesThrough()) continue;
            // Once a part has merged the pair, later ones receive null, so the second sequence is
            // not added twice and a later template processor uses its "single" template.
            current = part->process(std::move(current), joined ? nullptr : second);
            joined = true;
        }
        // If no part framed anything, including an empty list, the pair still has to be merged
        // here.
        return joined ? current : joinEncodings(std::move(current), second);
    }

private:
    std::vector<std::unique_ptr<PostProcessor>> parts_;
};

TokenId framingId(const Json& definition, const char* key) {
    auto it = definition.find(key);
    // The size test precedes the [1] access, which needs that element to exist. The token text in
    // element 0 is not looked at: ["[SEP]", 102] yields 102.
    if (it == definition.end() || !it->is_array() || it->size() != 2 || !(*it)[1].is_number_integer()) {
        invalid(std::string("post-processor field \"") + key + "\" is not [token, id]");
    }
    return (*it)[1].get<TokenId>();
}

}  // namespace

Encoding joinEncodings(Encoding first, const Encoding* second) {
    // Input may arrive with ids alone. Filling in zeros first keeps the vectors aligned, since
    // append adds type ids for the second part only: {5, 6} without types plus {7} gives types 0 0
    // 1. Type ids that already match in length are kept.
    if (first.typeIds.size() != first.ids.size()) first.typeIds.assign(first.ids.size(), 0);
    if (second) append(first, *second, 1);
    return first;
}

std::unique_ptr<PostProcessor> makePostProcessor(const Json& definition) {
    if (definition.is_null()) return nullptr;
    if (!definition.is_object() || !definition.contains("type") || !definition["type"].is_string()) {
        invalid("post-processor is not an object with a \"type\"");
    }
    const std::string type = definition["type"].get<std::string>();
    // Yields a real object and not null, which is reserved for a JSON null definition.
    if (type == "ByteLevel") return std::make_unique<NoOp>();
    if (type == "TemplateProcessing") return std::make_unique<TemplateProcessing>(definition);
    if (type == "BertProcessing")
        return std::make_unique<Framing>(framingId(definition, "cls"), framingId(definition, "sep"), false);
    if (type == "RobertaProcessing") {
        return std::make_unique<Framing>(framingId(definition, "cls"), framingId(definition, "sep"), true);
    }
    if (type == "Sequence") {
        if (!definition.contains("processors") || !definition["processors"].is_array()) {
            invalid("Sequence post-processor has no \"processors\" list");
        }
        std::vector<std::unique_ptr<PostProcessor>> parts;
        for (const auto& part : definition["processors"]) {
            // Null parts are left out because SequenceProcessor calls its parts without a null
            // check.
            if (auto p = makePostProcessor(part)) parts.push_back(std::move(p));
        }
        return std::make_unique<SequenceProcessor>(std::move(parts));
    }
    invalid("unknown post-processor type \"" + type + "\"");
}

}  // namespace brevon::tokenizers

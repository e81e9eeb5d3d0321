/*
 * Builds the model of a tokenizer file, the step that turns one word into token ids. makeModel
 * chooses among BPE, WordPiece, WordLevel and Unigram; each constructor loads a Vocabulary and
 * then resolves its unknown token, and where used its byte tokens and merges, against it, throwing
 * TokenizerError on a malformed definition. tokenize appends ids to the caller's vector and never
 * clears it. It is const and keeps its working state in locals, so after construction a model only
 * reads its tables. A word with no matching piece ends as the unknown id, as byte tokens or as
 * nothing, depending on the model and its settings.
 */
#include "support/tokenizers/models.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <queue>
#include <unordered_map>

#include "support/tokenizers/internal/token_id_table.h"
#include "support/tokenizers/tokenizer_error.h"
#include "support/tokenizers/unicode.h"

namespace brevon::tokenizers {
namespace {

using Json = nlohmann::json;

[[noreturn]] void invalid(const std::string& message) {
    throw TokenizerError(TokenizerError::Kind::invalidTokenizer, message);
}

struct StringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// Token text <-> id, with ids that need not be dense.
class Vocabulary {
public:
    // The first entry wins both ways: a repeated token keeps its first id, and an id given to two
    // tokens is named by the first of them, though both texts still find it.
    void add(std::string token, TokenId id) {
        if (id < 0) invalid("vocabulary id " + std::to_string(id) + " of '" + token + "' is negative");
        auto [it, inserted] = ids_.emplace(std::move(token), id);
        if (!inserted) return;
        // The table stores the address of the map's key. Keys of an unordered_map stay put when it
        // rehashes, so the pointers hold as long as no entry is erased. A copied Vocabulary would
        // still point into the original's keys.
        if (!tokens_.get(id)) tokens_.set(id, &it->first);
    }
    std::optional<TokenId> find(std::string_view token) const {
        auto it = ids_.find(token);
        if (it == ids_.end()) return std::nullopt;
        return it->second;
    }
    const std::string* token(TokenId id) const { return tokens_.get(id); }
    std::size_t size() const { return ids_.size(); }
    // Must come before the first add: expect moves the line between the table's vector and its
    // map, and an id already filed in the map would be hidden once the vector grew past it.
    void reserve(std::size_t n) {
        ids_.reserve(n);
        tokens_.expect(n);
    }

private:
    std::unordered_map<std::string, TokenId, StringHash, std::equal_to<>> ids_;
    internal::TokenIdTable<const std::string*> tokens_{nullptr};
};

std::optional<std::string> optionalString(const Json& definition, const char* key) {
    auto it = definition.find(key);
    if (it == definition.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) invalid(std::string("model field \"") + key + "\" is not a string");
    return it->get<std::string>();
}

bool optionalBool(const Json& definition, const char* key, bool fallback) {
    auto it = definition.find(key);
    if (it == definition.end() || it->is_null()) return fallback;
    if (!it->is_boolean()) invalid(std::string("model field \"") + key + "\" is not a boolean");
    return it->get<bool>();
}

void readVocabObject(const Json& definition, Vocabulary& vocab) {
    auto it = definition.find("vocab");
    if (it == definition.end() || !it->is_object()) invalid("model has no \"vocab\" object");
    vocab.reserve(it->size());
    // A Json object iterates in the order of its keys, not of the file, so when two tokens share
    // an id the one that sorts first names it.
    for (const auto& [token, id] : it->items()) {
        if (!id.is_number_integer()) invalid("vocabulary entry '" + token + "' has no integer id");
        const std::optional<TokenId> value = internal::tokenIdOf(id);
        if (!value) invalid("vocabulary id " + id.dump() + " of '" + token + "' is not a token id");
        vocab.add(token, *value);
    }
}

// Writes two upper-case digits, "<0x0A>" for 10. The vocabulary lookup is exact, so an entry
// spelled "<0x0a>" is not found.
std::string byteToken(unsigned char b) {
    char buffer[8];
    std::snprintf(buffer, sizeof buffer, "<0x%02X>", b);
    return buffer;
}

// ---------------------------------------------------------------------------------------------------------
// BPE: symbols of a word merge pairwise, lowest merge rank first (leftmost on ties), through a heap over a
// linked list of symbols, so a word of n characters costs O(n log n).
class BpeModel final : public Model {
public:
    // The vocabulary is read first because the later steps look tokens up in it, and prefix_ must
    // be set before readMerges, which strips it when joining two tokens.
    explicit BpeModel(const Json& definition) {
        readVocabObject(definition, vocab_);
        unk_ = optionalString(definition, "unk_token").value_or("");
        prefix_ = optionalString(definition, "continuing_subword_prefix").value_or("");
        suffix_ = optionalString(definition, "end_of_word_suffix").value_or("");
        fuseUnk_ = optionalBool(definition, "fuse_unk", false);
        byteFallback_ = optionalBool(definition, "byte_fallback", false);
        ignoreMerges_ = optionalBool(definition, "ignore_merges", false);
        // An unknown token that the vocabulary lacks is no error here: unkId_ stays empty and
        // characters without a piece are dropped.
        if (!unk_.empty()) unkId_ = vocab_.find(unk_);
        if (byteFallback_) {
            for (int b = 0; b < 256; ++b) {
                auto id = vocab_.find(byteToken(static_cast<unsigned char>(b)));
                byteIds_[static_cast<std::size_t>(b)] = id ? *id : -1;
            }
        }
        readMerges(definition);
    }

    void tokenize(std::string_view word, std::vector<TokenId>& out) const override {
        if (word.empty()) return;
        // This setting only adds a shortcut for a word that is itself a token; any other word
        // still goes through the merges below.
        if (ignoreMerges_) {
            if (auto id = vocab_.find(word)) {
                out.push_back(*id);
                return;
            }
        }
        std::vector<Symbol> symbols;
        symbols.reserve(word.size());
        initialSymbols(word, symbols);
        merge(symbols);
        for (const auto& s : symbols) {
            if (s.alive) out.push_back(s.id);
        }
    }

    std::optional<TokenId> tokenToId(std::string_view token) const override { return vocab_.find(token); }
    const std::string* idToToken(TokenId id) const override { return vocab_.token(id); }
    std::size_t vocabSize() const override { return vocab_.size(); }
    std::string_view unknownToken() const override { return unk_; }

private:
    // Node of a doubly linked list held in a vector: prev and next are indices, -1 at the ends. A
    // merge reuses the left symbol's slot and marks the right one dead, so slots never move and
    // index order stays text order, which tokenize relies on when it collects the living symbols.
    struct Symbol {
        TokenId id;
        int prev;
        int next;
        bool alive;
    };
    struct MergeInfo {
        std::int32_t rank;
        TokenId newId;
    };
    struct Candidate {
        std::int32_t rank;
        int pos;
        TokenId newId;
        // With std::greater this makes the priority queue a min-heap: rank 3 at position 1 comes
        // out before rank 3 at position 5, but after rank 2 at position 9.
        bool operator>(const Candidate& o) const { return rank != o.rank ? rank > o.rank : pos > o.pos; }
    };

    Vocabulary vocab_;
    std::unordered_map<std::uint64_t, MergeInfo> merges_;
    std::string unk_, prefix_, suffix_;
    std::optional<TokenId> unkId_;
    bool fuseUnk_ = false, byteFallback_ = false, ignoreMerges_ = false;
    std::array<TokenId, 256> byteIds_{};

    // Packs an ordered pair into one integer: (1, 2) gives 0x0000000100000002, and (2, 1) is a
    // different key.
    static std::uint64_t key(TokenId a, TokenId b) {
        return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(a)) << 32) | static_cast<std::uint32_t>(b);
    }

    void readMerges(const Json& definition) {
        auto it = definition.find("merges");
        if (it == definition.end() || it->is_null()) return;
        if (!it->is_array()) invalid("model field \"merges\" is not a list");
        merges_.reserve(it->size());
        std::int32_t rank = 0;
        for (const auto& m : *it) {
            std::string a, b;
            if (m.is_string()) {
                const auto& s = m.get_ref<const std::string&>();
                // The search starts at index 1 so that the first token may itself be a space. An
                // empty text finds nothing and is refused.
                auto space = s.find(' ', 1);
                if (space == std::string::npos) invalid("merge \"" + s + "\" is not two tokens separated by a space");
                a = s.substr(0, space);
                b = s.substr(space + 1);
            } else if (m.is_array() && m.size() == 2 && m[0].is_string() && m[1].is_string()) {
                a = m[0].get<std::string>();
                b = m[1].get<std::string>();
            } else {
                invalid("merge #" + std::to_string(rank) + " is neither \"a b\" nor [a, b]");
            }
            auto ida = vocab_.find(a);
            auto idb = vocab_.find(b);
            std::string joined = a + b;
            // The right token's continuation prefix is not part of the joined text: with "##",
            // "un" and "##able" give "unable", while "##a" and "##b" give "##ab".
            if (!prefix_.empty() && b.compare(0, prefix_.size(), prefix_) == 0) {
                joined = a + b.substr(prefix_.size());
            }
            auto idm = vocab_.find(joined);
            if (!ida || !idb || !idm) {
                invalid("merge \"" + a + " " + b + "\" uses a token missing from the vocabulary");
            }
            // emplace keeps the first of two equal pairs. The rank still advances, so a rank is
            // the entry's index in the list.
            merges_.emplace(key(*ida, *idb), MergeInfo{rank, *idm});
            ++rank;
        }
    }

    void push(std::vector<Symbol>& symbols, TokenId id) const {
        int index = static_cast<int>(symbols.size());
        symbols.push_back(Symbol{id, index - 1, -1, true});
        if (index > 0) symbols[static_cast<std::size_t>(index - 1)].next = index;
    }

    // Looks each character up together with its affixes: with suffix "</w>", "low" gives "l", "o",
    // "w</w>"; with prefix "##" the second would be "##o". A one-character word takes the suffix
    // but not the prefix.
    void initialSymbols(std::string_view word, std::vector<Symbol>& symbols) const {
        std::size_t pos = 0;
        bool lastWasUnk = false;
        std::string piece;
        while (pos < word.size()) {
            std::size_t start = pos;
            std::size_t len =
                std::min(unicode::sequenceLength(static_cast<unsigned char>(word[pos])), word.size() - pos);
            pos += len;
            piece.clear();
            if (start > 0) piece += prefix_;
            piece.append(word.substr(start, len));
            if (pos == word.size()) piece += suffix_;
            if (auto id = vocab_.find(piece)) {
                push(symbols, *id);
                lastWasUnk = false;
                continue;
            }
            // Fallback is all or nothing: if one byte of the character has no token, the whole
            // character goes on to the unknown token. Bytes are looked up without prefix or
            // suffix.
            if (byteFallback_) {
                bool all = true;
                for (std::size_t i = start; i < pos; ++i) {
                    if (byteIds_[static_cast<unsigned char>(word[i])] < 0) all = false;
                }
                if (all) {
                    for (std::size_t i = start; i < pos; ++i)
                        push(symbols, byteIds_[static_cast<unsigned char>(word[i])]);
                    lastWasUnk = false;
                    continue;
                }
            }
            if (!unkId_) continue;  // no unknown token: the character is dropped
            // A run of unknown characters gives one symbol here; a found piece or byte tokens in
            // between start a new run.
            if (fuseUnk_ && lastWasUnk) continue;
            push(symbols, *unkId_);
            lastWasUnk = true;
        }
    }

    // Seeds the heap with each adjacent pair that has a merge, then applies candidates in heap
    // order. With merges "a b" (rank 0) and "ab c" (rank 1), "abc" first turns slot 0 into "ab"
    // linked to slot 2, then pushes that new pair and turns slot 0 into "abc", leaving slots 1 and
    // 2 dead. n symbols allow n - 1 merges, each adding at most two candidates, so the heap takes
    // in at most 3(n - 1).
    void merge(std::vector<Symbol>& symbols) const {
        if (symbols.size() < 2) return;
        std::priority_queue<Candidate, std::vector<Candidate>, std::greater<>> heap;
        auto consider = [&](int left) {
            if (left < 0) return;
            int right = symbols[static_cast<std::size_t>(left)].next;
            if (right < 0) return;
            auto it = merges_.find(
                key(symbols[static_cast<std::size_t>(left)].id, symbols[static_cast<std::size_t>(right)].id));
            if (it != merges_.end()) heap.push(Candidate{it->second.rank, left, it->second.newId});
        };
        for (int i = 0; i + 1 < static_cast<int>(symbols.size()); ++i) consider(i);
        while (!heap.empty()) {
            Candidate top = heap.top();
            heap.pop();
            Symbol& left = symbols[static_cast<std::size_t>(top.pos)];
            // Candidates are not removed when symbols change, so each is checked on leaving the
            // heap: its left symbol may be dead or may have lost its right neighbour.
            if (!left.alive || left.next < 0) continue;
            Symbol& right = symbols[static_cast<std::size_t>(left.next)];
            // The pair is looked up again with the current ids, because either side may have grown
            // since the candidate was pushed.
            auto it = merges_.find(key(left.id, right.id));
            if (it == merges_.end() || it->second.newId != top.newId) continue;  // stale candidate
            left.id = top.newId;
            right.alive = false;
            left.next = right.next;
            if (right.next >= 0) symbols[static_cast<std::size_t>(right.next)].prev = top.pos;
            consider(left.prev);
            consider(top.pos);
        }
    }
};

// ---------------------------------------------------------------------------------------------------------
// WordPiece: greedy longest match from the left, continuation pieces carry the prefix; a word with any
// unmatched part becomes the unknown token as a whole.
class WordPieceModel final : public Model {
public:
    explicit WordPieceModel(const Json& definition) {
        readVocabObject(definition, vocab_);
        unk_ = optionalString(definition, "unk_token").value_or("[UNK]");
        prefix_ = optionalString(definition, "continuing_subword_prefix").value_or("##");
        if (auto it = definition.find("max_input_chars_per_word"); it != definition.end() && it->is_number_integer()) {
            maxChars_ = it->get<std::size_t>();
        }
        // The unknown token is mandatory for this model, which is why tokenize dereferences unkId_
        // without a check.
        unkId_ = vocab_.find(unk_);
        if (!unkId_) invalid("WordPiece unknown token '" + unk_ + "' is not in the vocabulary");
    }

    void tokenize(std::string_view word, std::vector<TokenId>& out) const override {
        if (word.empty()) return;
        std::vector<std::size_t> bounds;  // byte offsets of character starts, plus the end
        for (std::size_t pos = 0; pos < word.size();) {
            bounds.push_back(pos);
            pos += std::min(unicode::sequenceLength(static_cast<unsigned char>(word[pos])), word.size() - pos);
        }
        // At this point bounds holds only character starts, so its size is the character count:
        // with the default limit 100 characters pass and 101 give the unknown token. The limit
        // also caps the search below, which may need n(n + 1)/2 lookups, 5050 for 100 characters.
        if (bounds.size() > maxChars_) {
            out.push_back(*unkId_);
            return;
        }
        bounds.push_back(word.size());
        // Pieces are held back until the whole word has matched, since a failure halfway must add
        // only the unknown token to `out`.
        std::vector<TokenId> pieces;
        std::size_t start = 0;  // index into bounds
        std::string candidate;
        while (start + 1 < bounds.size()) {
            std::optional<TokenId> found;
            std::size_t end = bounds.size() - 1;
            // Tries the longest stretch first: with "un" and "##able", "unable" fails from
            // "unable" down to "una", takes "un", and goes on at bounds[2] with "##able".
            for (; end > start; --end) {
                candidate.clear();
                if (start > 0) candidate += prefix_;
                candidate.append(word.substr(bounds[start], bounds[end] - bounds[start]));
                if ((found = vocab_.find(candidate))) break;
            }
            if (!found) {
                out.push_back(*unkId_);
                return;
            }
            pieces.push_back(*found);
            start = end;
        }
        out.insert(out.end(), pieces.begin(), pieces.end());
    }

    std::optional<TokenId> tokenToId(std::string_view token) const override { return vocab_.find(token); }
    const std::string* idToToken(TokenId id) const override { return vocab_.token(id); }
    std::size_t vocabSize() const override { return vocab_.size(); }
    std::string_view unknownToken() const override { return unk_; }

private:
    Vocabulary vocab_;
    std::string unk_, prefix_;
    std::optional<TokenId> unkId_;
    std::size_t maxChars_ = 100;
};

// ---------------------------------------------------------------------------------------------------------
// WordLevel: the whole pre-token is one vocabulary entry, else the unknown token.
class WordLevelModel final : public Model {
public:
    explicit WordLevelModel(const Json& definition) {
        readVocabObject(definition, vocab_);
        unk_ = optionalString(definition, "unk_token").value_or("");
        if (!unk_.empty()) unkId_ = vocab_.find(unk_);
    }
    void tokenize(std::string_view word, std::vector<TokenId>& out) const override {
        if (word.empty()) return;
        if (auto id = vocab_.find(word)) {
            out.push_back(*id);
        } else if (unkId_) {
            out.push_back(*unkId_);
        }
    }
    std::optional<TokenId> tokenToId(std::string_view token) const override { return vocab_.find(token); }
    const std::string* idToToken(TokenId id) const override { return vocab_.token(id); }
    std::size_t vocabSize() const override { return vocab_.size(); }
    std::string_view unknownToken() const override { return unk_; }

private:
    Vocabulary vocab_;
    std::string unk_;
    std::optional<TokenId> unkId_;
};

// ---------------------------------------------------------------------------------------------------------
// Unigram: the segmentation with the highest total log-probability (Viterbi). A character no piece covers
// is the unknown token, scored below every piece; consecutive unknowns fuse into one.
class UnigramModel final : public Model {
public:
    explicit UnigramModel(const Json& definition) {
        auto it = definition.find("vocab");
        if (it == definition.end() || !it->is_array()) invalid("Unigram model has no \"vocab\" list");
        scores_.reserve(it->size());
        vocab_.reserve(it->size());
        double minScore = std::numeric_limits<double>::infinity();
        TokenId id = 0;
        for (const auto& entry : *it) {
            if (!entry.is_array() || entry.size() != 2 || !entry[0].is_string() || !entry[1].is_number()) {
                invalid("Unigram vocabulary entry #" + std::to_string(id) + " is not [piece, score]");
            }
            const auto& piece = entry[0].get_ref<const std::string&>();
            double score = entry[1].get<double>();
            vocab_.add(piece, id);
            // An id is the entry's place in the list, so a score is stored even for a repeated
            // piece; otherwise later ids would read the wrong score.
            scores_.push_back(score);
            minScore = std::min(minScore, score);
            maxPieceBytes_ = std::max(maxPieceBytes_, piece.size());
            ++id;
        }
        // Ten below the lowest score: a minimum of -12.5 gives -22.5. An empty vocabulary leaves
        // the minimum infinite, and 0 is used in its place.
        unkPenalty_ = (std::isfinite(minScore) ? minScore : 0.0) - 10.0;
        if (auto u = definition.find("unk_id"); u != definition.end() && u->is_number_integer()) {
            unkId_ = u->get<TokenId>();
            if (*unkId_ < 0 || static_cast<std::size_t>(*unkId_) >= scores_.size()) {
                invalid("Unigram unk_id " + std::to_string(*unkId_) + " is outside the vocabulary");
            }
            unk_ = *vocab_.token(*unkId_);
        }
        byteFallback_ = optionalBool(definition, "byte_fallback", false);
        if (byteFallback_) {
            for (int b = 0; b < 256; ++b) {
                auto bid = vocab_.find(byteToken(static_cast<unsigned char>(b)));
                byteIds_[static_cast<std::size_t>(b)] = bid ? *bid : -1;
            }
        }
    }

    // best[i] describes the best split of the first i bytes by its score and its last piece. For
    // "ab" with "a" at -2, "b" at -3 and "ab" at -4, best[1] is -2 and best[2] becomes -4 through
    // "ab"; the -5 by way of "b" does not replace it.
    void tokenize(std::string_view word, std::vector<TokenId>& out) const override {
        const std::size_t n = word.size();
        if (n == 0) return;
        struct Node {
            double score = -std::numeric_limits<double>::infinity();
            std::size_t start = 0;
            TokenId id = -1;  // -1: an unknown character
        };
        std::vector<Node> best(n + 1);
        best[0].score = 0;
        for (std::size_t start = 0; start < n;) {
            std::size_t charLen = std::min(unicode::sequenceLength(static_cast<unsigned char>(word[start])), n - start);
            if (best[start].score != -std::numeric_limits<double>::infinity()) {
                bool single = false;
                for (std::size_t end = start + 1; end <= n && end - start <= maxPieceBytes_; ++end) {
                    // Bytes of the form 10xxxxxx continue a character, so a piece may not end just
                    // before one.
                    if (end < n && (static_cast<unsigned char>(word[end]) & 0xC0) == 0x80) continue;
                    auto id = vocab_.find(word.substr(start, end - start));
                    if (!id) continue;
                    if (end == start + charLen) single = true;
                    double score = best[start].score + scores_[static_cast<std::size_t>(*id)];
                    // The strict comparison keeps the earlier start on a tie, which means the
                    // longer last piece.
                    if (score > best[end].score) best[end] = Node{score, start, *id};
                }
                // Where no one-character piece exists, the unknown step keeps the next character's
                // offset reachable, which the walk back from n depends on.
                if (!single) {
                    double score = best[start].score + unkPenalty_;
                    std::size_t end = start + charLen;
                    if (score > best[end].score) best[end] = Node{score, start, -1};
                }
            }
            start += charLen;
        }
        std::vector<std::pair<std::size_t, TokenId>> path;  // (start, id)
        for (std::size_t end = n; end > 0;) {
            path.emplace_back(best[end].start, best[end].id);
            end = best[end].start;
        }
        std::reverse(path.begin(), path.end());
        bool lastUnk = false;
        for (std::size_t i = 0; i < path.size(); ++i) {
            auto [start, id] = path[i];
            if (id >= 0) {
                out.push_back(id);
                lastUnk = false;
                continue;
            }
            // A node stores only where its piece starts, so the end is the start of the next
            // piece, or n for the last.
            std::size_t end = i + 1 < path.size() ? path[i + 1].first : n;
            if (byteFallback_) {
                bool all = true;
                for (std::size_t b = start; b < end; ++b)
                    all = all && byteIds_[static_cast<unsigned char>(word[b])] >= 0;
                if (all) {
                    for (std::size_t b = start; b < end; ++b)
                        out.push_back(byteIds_[static_cast<unsigned char>(word[b])]);
                    lastUnk = false;
                    continue;
                }
            }
            if (!unkId_) continue;
            // Fusing is not optional here, unlike fuse_unk in BPE; a piece or byte tokens in
            // between end the run.
            if (!lastUnk) out.push_back(*unkId_);
            lastUnk = true;
        }
    }

    std::optional<TokenId> tokenToId(std::string_view token) const override { return vocab_.find(token); }
    const std::string* idToToken(TokenId id) const override { return vocab_.token(id); }
    std::size_t vocabSize() const override { return vocab_.size(); }
    std::string_view unknownToken() const override { return unk_; }

private:
    Vocabulary vocab_;
    std::vector<double> scores_;
    std::size_t maxPieceBytes_ = 0;
    double unkPenalty_ = -10.0;
    std::optional<TokenId> unkId_;
    std::string unk_;
    bool byteFallback_ = false;
    std::array<TokenId, 256> byteIds_{};
};

}  // namespace

// When "type" is absent or not a text, the shape decides: "merges" means BPE, a "vocab" list means
// Unigram. WordPiece and WordLevel both keep their vocabulary in an object, so they have to be
// named.
std::unique_ptr<Model> makeModel(const Json& definition) {
    if (!definition.is_object()) invalid("\"model\" is not an object");
    std::string type;
    if (auto it = definition.find("type"); it != definition.end() && it->is_string()) {
        type = it->get<std::string>();
    } else if (definition.contains("merges")) {
        type = "BPE";
    } else if (definition.contains("vocab") && definition["vocab"].is_array()) {
        type = "Unigram";
    } else {
        invalid("model has no \"type\"");
    }
    if (type == "BPE") return std::make_unique<BpeModel>(definition);
    if (type == "WordPiece") return std::make_unique<WordPieceModel>(definition);
    if (type == "WordLevel") return std::make_unique<WordLevelModel>(definition);
    if (type == "Unigram") return std::make_unique<UnigramModel>(definition);
    invalid("unknown model type \"" + type + "\"");
}

}  // namespace brevon::tokenizers

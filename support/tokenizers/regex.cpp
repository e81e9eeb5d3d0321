#include "support/tokenizers/regex.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include "support/tokenizers/tokenizer_error.h"

namespace brevon::tokenizers {

struct Regex::Code {
    pcre2_code* code = nullptr;
    bool jit = false;
    ~Code() {
        if (code) pcre2_code_free(code);
    }
};

namespace {

struct MatchResources {
    pcre2_match_data* data = nullptr;
    pcre2_match_context* context = nullptr;
    pcre2_jit_stack* stack = nullptr;
    explicit MatchResources(const pcre2_code* code) {
        data = pcre2_match_data_create_from_pattern(code, nullptr);
        context = pcre2_match_context_create(nullptr);
        stack = pcre2_jit_stack_create(32 * 1024, 8 * 1024 * 1024, nullptr);
        if (context && stack) pcre2_jit_stack_assign(context, nullptr, stack);
    }
    ~MatchResources() {
        if (stack) pcre2_jit_stack_free(stack);
        if (context) pcre2_match_context_free(context);
        if (data) pcre2_match_data_free(data);
    }
    MatchResources(const MatchResources&) = delete;
    MatchResources& operator=(const MatchResources&) = delete;
};

}  // namespace

Regex::Regex(std::string_view pattern) : pattern_(pattern), code_(std::make_unique<Code>()) {
    int error = 0;
    PCRE2_SIZE offset = 0;
    code_->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF, &error, &offset, nullptr);
    if (!code_->code) {
        PCRE2_UCHAR message[256];
        pcre2_get_error_message(error, message, sizeof message);
        throw TokenizerError(TokenizerError::Kind::invalidTokenizer,
                             "regular expression '" + pattern_ + "' does not compile at offset " +
                                 std::to_string(offset) + ": " + reinterpret_cast<const char*>(message));
    }
    code_->jit = pcre2_jit_compile(code_->code, PCRE2_JIT_COMPLETE) == 0;
}

Regex::~Regex() = default;

std::vector<std::pair<std::size_t, std::size_t>> Regex::findAll(std::string_view text) const {
    std::vector<std::pair<std::size_t, std::size_t>> out;
    MatchResources resources(code_->code);
    if (!resources.data) return out;
    const auto* subject = reinterpret_cast<PCRE2_SPTR>(text.data());
    std::size_t start = 0;
    while (start <= text.size()) {
        int rc = pcre2_match(code_->code, subject, text.size(), start, 0, resources.data, resources.context);
        if (rc < 0) break;  // no more matches (or a match limit: the rest stays unmatched)
        PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(resources.data);
        std::size_t b = ovector[0];
        std::size_t e = ovector[1];
        if (e > b) {
            out.emplace_back(b, e);
            start = e;
        } else {
            // Empty match: step over one whole character.
            start = b + 1;
            while (start < text.size() && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) ++start;
        }
    }
    return out;
}

std::vector<std::pair<std::size_t, std::size_t>> Pattern::findAll(std::string_view text) const {
    if (regex) return regex->findAll(text);
    std::vector<std::pair<std::size_t, std::size_t>> out;
    if (literal.empty()) return out;
    for (std::size_t pos = text.find(literal); pos != std::string_view::npos; pos = text.find(literal, pos)) {
        out.emplace_back(pos, pos + literal.size());
        pos += literal.size();
    }
    return out;
}

std::string Pattern::replaceAll(std::string_view text, std::string_view content) const {
    std::string out;
    out.reserve(text.size());
    std::size_t last = 0;
    for (auto [b, e] : findAll(text)) {
        out.append(text.substr(last, b - last));
        out.append(content);
        last = e;
    }
    out.append(text.substr(last));
    return out;
}

Pattern readPattern(const nlohmann::json& definition, std::string_view owner) {
    Pattern pattern;
    auto it = definition.find("pattern");
    if (it != definition.end() && it->is_object()) {
        if (auto s = it->find("String"); s != it->end() && s->is_string()) {
            pattern.literal = s->get<std::string>();
            return pattern;
        }
        if (auto r = it->find("Regex"); r != it->end() && r->is_string()) {
            pattern.regex = std::make_shared<const Regex>(r->get<std::string>());
            return pattern;
        }
    }
    throw TokenizerError(TokenizerError::Kind::invalidTokenizer,
                         std::string(owner) + " has no \"pattern\" with \"String\" or \"Regex\"");
}

}  // namespace brevon::tokenizers

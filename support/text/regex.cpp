/*
 * Wraps PCRE2 compilation and matching behind Regex. The constructor compiles the pattern once,
 * and both matching methods then only read that compiled code. Everything a match writes to lives
 * in a MatchResources local to the call, which is what lets threads share one Regex. Failure to
 * compile throws, while failure during matching shows up as no match or a shorter list.
 */
#include "support/text/regex.h"

// Must come before pcre2.h: it makes the unsuffixed PCRE2 names refer to the 8-bit library, which
// suits byte strings.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cstdint>

#include "support/handles.h"

namespace brevon::text {

namespace {

using Pcre2CodePtr = CHandle<pcre2_code, pcre2_code_free>;
using Pcre2MatchDataPtr = CHandle<pcre2_match_data, pcre2_match_data_free>;
using Pcre2MatchContextPtr = CHandle<pcre2_match_context, pcre2_match_context_free>;
using Pcre2JitStackPtr = CHandle<pcre2_jit_stack, pcre2_jit_stack_free>;

// What one matching run needs besides the pattern: the match data and a JIT stack of its own.
struct MatchResources {
    // Sized from the pattern, so it has room for every capture group.
    Pcre2MatchDataPtr data;
    Pcre2MatchContextPtr context;
    Pcre2JitStackPtr stack;

    // The JIT stack starts at 32 KiB and can grow to 8 MiB, which lets patterns with deep
    // backtracking finish.
    explicit MatchResources(const pcre2_code* code)
        : data(pcre2_match_data_create_from_pattern(code, nullptr)),
          context(pcre2_match_context_create(nullptr)),
          stack(pcre2_jit_stack_create(32 * 1024, 8 * 1024 * 1024, nullptr)) {
        // With a null callback, PCRE2 takes the last argument as the stack itself. If either
        // allocation failed, matching still runs on PCRE2's default stack.
        if (context && stack) pcre2_jit_stack_assign(context.get(), nullptr, stack.get());
    }
};

std::string errorMessage(int code) {
    PCRE2_UCHAR message[256];
    // A message too long for the buffer is cut but still zero-terminated, so it can be read as a C
    // string.
    pcre2_get_error_message(code, message, sizeof message);
    return reinterpret_cast<const char*>(message);
}

}  // namespace

RegexError::RegexError(const std::string& pattern, std::size_t offset, const std::string& reason)
    : Error(ErrorKind::invalidInput, "regular expression '" + pattern + "' does not compile at offset " +
                                         std::to_string(offset) + ": " + reason) {}

// Holds the PCRE2 handle out of the header's sight, so users of Regex do not need pcre2.h.
struct Regex::Code {
    Pcre2CodePtr code;
};

Regex::Regex(std::string_view pattern, RegexOptions options) : pattern_(pattern), code_(std::make_unique<Code>()) {
    // PCRE2_MATCH_INVALID_UTF lets a subject with broken bytes be searched; without it such a
    // subject would make the match fail with an error.
    std::uint32_t flags = PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF;
    if (options.dotAll) flags |= PCRE2_DOTALL;
    int error = 0;
    PCRE2_SIZE offset = 0;
    code_->code.reset(
        pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), flags, &error, &offset, nullptr));
    if (!code_->code) throw RegexError(pattern_, offset, errorMessage(error));
    pcre2_jit_compile(code_->code.get(), PCRE2_JIT_COMPLETE);  // without JIT the interpreter matches the same
}

// Defined here because destroying the unique_ptr needs the complete Code type, which the header
// only declares.
Regex::~Regex() = default;

std::optional<Regex::Match> Regex::search(std::string_view subject, std::size_t start) const {
    // A start equal to the size is allowed, since a pattern may match emptily at the end.
    if (start > subject.size()) return std::nullopt;
    MatchResources resources(code_->code.get());
    if (!resources.data) return std::nullopt;
    // The whole subject is passed along with the offset, not a substring, so lookbehinds, \b and ^
    // still see what precedes start.
    const int rc = pcre2_match(code_->code.get(), reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), start,
                               0, resources.data.get(), resources.context.get());
    if (rc <= 0) return std::nullopt;
    const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(resources.data.get());
    const std::uint32_t pairs = pcre2_get_ovector_count(resources.data.get());
    Match match(pairs);
    // rc is one more than the highest group that matched. For (a)|(b)|(c) on "b", rc is 3 and
    // pairs is 4: group 1 is unset, group 2 is filled and group 3 is never read. Skipped groups
    // keep matched as false.
    for (std::uint32_t i = 0; i < pairs && i < static_cast<std::uint32_t>(rc); ++i) {
        if (ovector[2 * i] == PCRE2_UNSET) continue;
        match[i] = Group{ovector[2 * i], ovector[2 * i + 1], true};
    }
    return match;
}

std::vector<std::pair<std::size_t, std::size_t>> Regex::findAll(std::string_view subject) const {
    std::vector<std::pair<std::size_t, std::size_t>> out;
    MatchResources resources(code_->code.get());
    if (!resources.data) return out;
    const auto* bytes = reinterpret_cast<PCRE2_SPTR>(subject.data());
    std::size_t start = 0;
    while (start <= subject.size()) {
        const int rc = pcre2_match(code_->code.get(), bytes, subject.size(), start, 0, resources.data.get(),
                                   resources.context.get());
        if (rc < 0) break;  // no more matches (or a match limit: the rest stays unmatched)
        const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(resources.data.get());
        const std::size_t begin = ovector[0];
        const std::size_t end = ovector[1];
        // An empty match must still advance start, or the loop would never end. With a* on "baa",
        // the empty match at 0 moves start to 1, then [1, 3) is recorded.
        if (end > begin) {
            out.emplace_back(begin, end);
            start = end;
        } else {
            // An empty match: step over one whole character.
            start = begin + 1;
            while (start < subject.size() && (static_cast<unsigned char>(subject[start]) & 0xC0) == 0x80) ++start;
        }
    }
    return out;
}

}  // namespace brevon::text

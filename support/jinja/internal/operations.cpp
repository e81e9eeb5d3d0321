// Value operations shared by the interpreter and the filters, tests and methods.
#include "support/jinja/internal/operations.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "support/jinja/internal/builtins.h"
#include "support/jinja/template.h"
#include "support/text/case.h"
#include "support/text/utf8.h"

namespace brevon::jinja::internal {

// Carries out the language's operations on dynamically typed values: text helpers, item and
// attribute access, comparison, membership and arithmetic. A function picks its case by the kinds
// of its operands and either returns a result or throws through `fail`, so callers have no error
// value to test. Text is decoded to code points where positions or character classes matter, and
// searched as bytes where whole substrings are matched. No state is kept between calls.
[[noreturn]] void fail(const std::string& message, int line) { throw TemplateError(message, line); }

std::int64_t integerOp(char kind, std::int64_t a, std::int64_t b, const char* op, int line) {
    std::int64_t r = 0;
    // The builtins wrap around and report whether the result fitted, where plain signed overflow
    // would be undefined. 9223372036854775807 + 1 therefore fails instead of turning negative. A
    // `kind` other than '+' and '-' multiplies.
    const bool overflowed = kind == '+'   ? __builtin_add_overflow(a, b, &r)
                            : kind == '-' ? __builtin_sub_overflow(a, b, &r)
                                          : __builtin_mul_overflow(a, b, &r);
    if (overflowed) fail(std::string("integer overflow in ") + op, line);
    return r;
}

void checkTextSize(std::size_t size, int line) {
    if (size > kMaxTextSize) {
        fail("template text longer than " + std::to_string(kMaxTextSize) + " bytes", line);
    }
}

std::vector<char32_t> codePoints(const std::string& s) { return text::decodeLossy(s); }

std::string fromCodePoints(const std::vector<char32_t>& cps, std::size_t b, std::size_t e) {
    return text::encodeUTF8(cps, b, e);
}

bool isPySpace(char32_t c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f' || c == 0x85 || c == 0xA0 ||
           c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000 || (c >= 0x1C && c <= 0x1F);
}

// Moves both ends inwards over the code points. `chars` is a set, not a prefix or suffix:
// "xyabcyx" stripped of "xy" leaves "abc". An empty `chars` removes nothing, while null or a
// non-string means white space.
std::string strip(const std::string& s, const Value* chars, bool left, bool right) {
    auto cps = codePoints(s);
    std::vector<char32_t> set;
    bool useSet = chars && chars->isString();
    if (useSet) set = codePoints(chars->string);
    auto drop = [&](char32_t c) { return useSet ? std::find(set.begin(), set.end(), c) != set.end() : isPySpace(c); };
    std::size_t b = 0, e = cps.size();
    if (left)
        while (b < e && drop(cps[b])) ++b;
    if (right)
        while (e > b && drop(cps[e - 1])) --e;
    return fromCodePoints(cps, b, e);
}

// In title mode a letter is raised when the character before it is not a letter, so "it's" becomes
// "It'S", as in Python. With `onlyFirst` just index 0 is raised and the rest lowered: "hELLO
// wORLD" gives "Hello world".
std::string titleCase(const std::string& s, bool onlyFirst) {
    auto cps = codePoints(s);
    std::string out;
    bool start = true;
    for (std::size_t i = 0; i < cps.size(); ++i) {
        const char32_t c = cps[i];
        const bool upper = onlyFirst ? i == 0 : start;
        text::appendUTF8(out, upper ? text::uppercase(c) : text::lowercase(c));
        if (!onlyFirst) start = !text::isLetter(c);
    }
    return out;
}

std::string replaceString(const std::string& s, const std::string& from, const std::string& to, std::int64_t count,
                          int line) {
    std::string out;
    // Needs a loop of its own: find matches an empty text at once and the search below would
    // advance by zero, never ending.
    if (from.empty()) {
        // Python inserts `to` between characters (and at both ends).
        auto cps = codePoints(s);
        std::int64_t done = 0;
        // One step past the last character makes room for the insertion at the end: "ab" with "-"
        // gives "-a-b-", and with a count of 2 "-a-b".
        for (std::size_t i = 0; i <= cps.size(); ++i) {
            if (count < 0 || done < count) {
                out += to;
                ++done;
                checkTextSize(out.size(), line);
            }
            if (i < cps.size()) out += fromCodePoints(cps, i, i + 1);
        }
        return out;
    }
    std::size_t last = 0;
    std::int64_t done = 0;
    // The search goes on in `s` behind the match, so inserted text is not searched again and
    // matches do not overlap: replacing "aa" by "b" in "aaa" gives "ba".
    for (std::size_t pos = s.find(from); pos != std::string::npos && (count < 0 || done < count);
         pos = s.find(from, pos + from.size())) {
        out.append(s, last, pos - last);
        out += to;
        last = pos + from.size();
        ++done;
        checkTextSize(out.size(), line);
    }
    out.append(s, last);
    return out;
}

Value splitString(const std::string& s, const Value* sep, std::int64_t maxSplit, int line) {
    Array parts;
    // Here a run of white space is one break and makes no empty parts, so blank text gives an
    // empty list. With a separator, empty text gives a list of one empty string.
    if (!sep || sep->isNone()) {
        auto cps = codePoints(s);
        std::size_t i = 0;
        std::int64_t splits = 0;
        while (i < cps.size()) {
            while (i < cps.size() && isPySpace(cps[i])) ++i;
            if (i >= cps.size()) break;
            if (maxSplit >= 0 && splits >= maxSplit) {
                std::size_t e = cps.size();
                while (e > i && isPySpace(cps[e - 1])) --e;
                parts.push_back(Value::of(fromCodePoints(cps, i, e)));
                break;
            }
            std::size_t j = i;
            while (j < cps.size() && !isPySpace(cps[j])) ++j;
            parts.push_back(Value::of(fromCodePoints(cps, i, j)));
            ++splits;
            i = j;
        }
        return Value::of(std::move(parts));
    }
    if (!sep->isString()) fail("split separator must be a string", line);
    if (sep->string.empty()) fail("empty separator", line);
    std::size_t last = 0;
    std::int64_t splits = 0;
    // Neighbouring separators leave an empty part: "a,,b" at "," gives "a", "" and "b", and with a
    // `maxSplit` of 1 "a" and ",b".
    for (std::size_t pos = s.find(sep->string); pos != std::string::npos && (maxSplit < 0 || splits < maxSplit);
         pos = s.find(sep->string, last)) {
        parts.push_back(Value::of(s.substr(last, pos - last)));
        last = pos + sep->string.size();
        ++splits;
    }
    parts.push_back(Value::of(s.substr(last)));
    return Value::of(std::move(parts));
}

// Booleans count as 1 and 0, and a fraction is cut towards zero: -2.9 gives -2. Strings fail even
// when they hold digits; `what` names the value in the message.
std::int64_t toInt(const Value& v, int line, const char* what) {
    if (v.kind == Value::Kind::integer) return v.integer;
    if (v.kind == Value::Kind::boolean) return v.boolean ? 1 : 0;
    if (v.kind == Value::Kind::floating) return static_cast<std::int64_t>(v.floating);
    fail(std::string(what) + " must be an integer, not " + kindName(v.kind), line);
}

// Returns a separate list, so a loop over it keeps its length if the source changes meanwhile.
// Undefined gives no elements, while none, numbers and functions fail.
Array iterate(const Value& v, int line) {
    switch (v.kind) {
        case Value::Kind::undefined:
            return {};
        case Value::Kind::array:
            return *v.array;
        case Value::Kind::object: {
            Array keys;
            for (const auto& [k, e] : v.object->items) keys.push_back(Value::of(k));
            return keys;
        }
        case Value::Kind::string: {
            Array chars;
            auto cps = codePoints(v.string);
            for (std::size_t i = 0; i < cps.size(); ++i) chars.push_back(Value::of(fromCodePoints(cps, i, i + 1)));
            return chars;
        }
        default:
            fail(std::string("cannot iterate over ") + kindName(v.kind), line);
    }
}

// Booleans rank as numbers, so true equals 1. Lists are decided by their first unequal pair, else
// by length: [1, 2] comes before [1, 2, 0]. A string against a number fails.
int compareValues(const Value& a, const Value& b, int line) {
    if ((a.isNumber() || a.kind == Value::Kind::boolean) && (b.isNumber() || b.kind == Value::Kind::boolean)) {
        // Integers are not compared as doubles, which hold 53 bits: 9007199254740993 and
        // 9007199254740992 would come out equal.
        if (a.kind == Value::Kind::integer && b.kind == Value::Kind::integer) {
            return a.integer < b.integer ? -1 : a.integer > b.integer ? 1 : 0;
        }
        double x = a.asDouble(), y = b.asDouble();
        return x < y ? -1 : x > y ? 1 : 0;
    }
    if (a.isString() && b.isString()) return a.string < b.string ? -1 : a.string > b.string ? 1 : 0;
    if (a.isArray() && b.isArray()) {
        for (std::size_t i = 0; i < a.array->size() && i < b.array->size(); ++i) {
            int c = compareValues((*a.array)[i], (*b.array)[i], line);
            if (c != 0) return c;
        }
        return a.array->size() < b.array->size() ? -1 : a.array->size() > b.array->size() ? 1 : 0;
    }
    fail(std::string("cannot compare ") + kindName(a.kind) + " with " + kindName(b.kind), line);
}

// Takes one part at a time, each result being the object of the next: "items.0.name" is a member,
// a list index and a member again. A missing step leaves undefined and the walk goes on from there
// without failing.
Value attributePath(const Value& v, const std::string& path) {
    Value current = v;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t dot = path.find('.', start);
        std::string part = path.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        // Digits are an index on a list only; on a map "0" is a member name. The empty part is
        // ruled out first because all_of holds for it and stoul would throw.
        if (current.isArray() && !part.empty() && std::all_of(part.begin(), part.end(), ::isdigit)) {
            std::size_t index = std::stoul(part);
            current = index < current.array->size() ? (*current.array)[index] : Value();
        } else {
            current = getAttribute(current, part);
        }
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    return current;
}

Value getItem(const Value& object, const Value& key, int line) {
    if (object.isObject()) {
        if (key.isString()) {
            const Value* v = object.object->find(key.string);
            return v ? *v : Value();
        }
        // Maps are keyed by text, and DictExpr stores other keys under their display text. The
        // same conversion here lets {1: 'a'}[1] find "1".
        return Value::of(toDisplayString(key)).isString() && object.object->find(toDisplayString(key))
                   ? *object.object->find(toDisplayString(key))
                   : Value();
    }
    if (object.isArray() || object.isString()) {
        if (key.kind != Value::Kind::integer && key.kind != Value::Kind::boolean) {
            if (key.isString() && object.isArray()) return Value();
            if (key.isString()) return Value();
            fail(std::string("indices must be integers, not ") + kindName(key.kind), line);
        }
        std::int64_t index = toInt(key, line, "index");
        if (object.isArray()) {
            auto n = static_cast<std::int64_t>(object.array->size());
            // Negative indexes count from the end: with n = 3, -1 becomes 2, while -4 becomes -1
            // and so yields undefined.
            if (index < 0) index += n;
            if (index < 0 || index >= n) return Value();
            return (*object.array)[static_cast<std::size_t>(index)];
        }
        auto cps = codePoints(object.string);
        auto n = static_cast<std::int64_t>(cps.size());
        if (index < 0) index += n;
        if (index < 0 || index >= n) return Value();
        return Value::of(fromCodePoints(cps, static_cast<std::size_t>(index), static_cast<std::size_t>(index) + 1));
    }
    return Value();
}

// A map's own key hides a method of the same name. getItem, in contrast, does not look for
// methods.
Value getAttribute(const Value& object, const std::string& name) {
    if (object.isObject()) {
        if (const Value* v = object.object->find(name)) return *v;
    }
    return method(object, name);
}

// An empty string is found in any string. An undefined container holds nothing and gives false,
// whereas none or a number as container fails.
bool contains(const Value& container, const Value& item, int line) {
    if (container.isString()) {
        if (!item.isString()) fail("'in <string>' needs a string on the left", line);
        return container.string.find(item.string) != std::string::npos;
    }
    if (container.isArray()) {
        for (const auto& e : *container.array) {
            if (valuesEqual(e, item)) return true;
        }
        return false;
    }
    if (container.isObject()) return item.isString() && container.object->find(item.string) != nullptr;
    if (container.isUndefined()) return false;
    fail(std::string("argument of type ") + kindName(container.kind) + " is not iterable", line);
}

// The order of cases matters: the string and list forms return first, and what remains must be
// numbers or booleans, or it fails naming both kinds. Only then is integer or floating arithmetic
// chosen.
Value arithmetic(const std::string& op, const Value& a, const Value& b, int line) {
    bool numbers = (a.isNumber() || a.kind == Value::Kind::boolean) && (b.isNumber() || b.kind == Value::Kind::boolean);
    if (op == "+") {
        if (a.isString() && b.isString()) {
            checkTextSize(a.string.size() + b.string.size(), line);
            return Value::of(a.string + b.string);
        }
        if (a.isArray() && b.isArray()) {
            Array out = *a.array;
            out.insert(out.end(), b.array->begin(), b.array->end());
            return Value::of(std::move(out));
        }
    }
    if (op == "*" &&
        ((a.isString() && b.kind == Value::Kind::integer) || (b.isString() && a.kind == Value::Kind::integer))) {
        const std::string& s = a.isString() ? a.string : b.string;
        std::int64_t n = a.isString() ? b.integer : a.integer;
        std::string out;
        for (std::int64_t i = 0; i < n && out.size() < 10'000'000; ++i) out += s;
        return Value::of(std::move(out));
    }
    if (op == "%" && a.isString()) {
        // printf-style formatting with %s, %d and %%.
        Array values = b.isArray() ? *b.array : Array{b};
        std::string out;
        std::size_t next = 0;
        // Going byte by byte cannot split a character, as '%' never occurs inside a multi-byte
        // UTF-8 sequence. Values left over are ignored: "%s=%d" with ['a', 3, 4] gives "a=3".
        for (std::size_t i = 0; i < a.string.size(); ++i) {
            char c = a.string[i];
            if (c != '%' || i + 1 >= a.string.size()) {
                out.push_back(c);
                continue;
            }
            char f = a.string[++i];
            if (f == '%') {
                out.push_back('%');
                continue;
            }
            if (next >= values.size()) fail("not enough arguments for format string", line);
            const Value& v = values[next++];
            if (f == 'd' || f == 'i') {
                out += std::to_string(toInt(v, line, "%d argument"));
            } else if (f == 'r') {
                out += toReprString(v);
            } else {
                out += toDisplayString(v);
            }
        }
        return Value::of(std::move(out));
    }
    if (!numbers) {
        fail(std::string("unsupported operand types for ") + op + ": " + kindName(a.kind) + " and " + kindName(b.kind),
             line);
    }
    // Booleans count as integers, so true + true is 2; a single float operand makes the operation
    // floating.
    bool integers = a.kind != Value::Kind::floating && b.kind != Value::Kind::floating;
    auto ai = toInt(a, line, "operand");
    auto bi = toInt(b, line, "operand");
    double ad = a.asDouble(), bd = b.asDouble();
    if (op == "+") return integers ? Value::of(integerOp('+', ai, bi, "+", line)) : Value::of(ad + bd);
    if (op == "-") return integers ? Value::of(integerOp('-', ai, bi, "-", line)) : Value::of(ad - bd);
    if (op == "*") return integers ? Value::of(integerOp('*', ai, bi, "*", line)) : Value::of(ad * bd);
    if (op == "/") {
        if (bd == 0) fail("division by zero", line);
        return Value::of(ad / bd);
    }
    if (op == "//") {
        if (bd == 0) fail("division by zero", line);
        if (integers) {
            // The one quotient that does not fit: the most negative integer by -1.
            if (bi == -1 && ai == std::numeric_limits<std::int64_t>::min()) fail("integer overflow in //", line);
            std::int64_t q = ai / bi;
            // C++ cuts towards zero but the language rounds down: -7 // 2 gives q = -3 with
            // remainder -1, the signs differ, and q becomes -4.
            if ((ai % bi != 0) && ((ai < 0) != (bi < 0))) --q;
            return Value::of(q);
        }
        return Value::of(std::floor(ad / bd));
    }
    if (op == "%") {
        if (bd == 0) fail("modulo by zero", line);
        if (integers) {
            if (bi == -1) return Value::of(std::int64_t{0});  // also of the most negative integer
            std::int64_t r = ai % bi;
            // The remainder takes the divisor's sign, in step with `//`: for -7 % 3, r is -1 and
            // becomes 2.
            if (r != 0 && ((r < 0) != (bi < 0))) r += bi;
            return Value::of(r);
        }
        double m = std::fmod(ad, bd);
        if (m != 0 && ((m < 0) != (bd < 0))) m += bd;
        return Value::of(m);
    }
    if (op == "**") {
        if (integers && bi >= 0) {
            // By squaring: a base of 2 or more leaves 64 bits within 63 steps, and -1, 0 and 1 keep their sign
            // rule for any exponent.
            std::int64_t p = 1, base = ai;
            for (std::int64_t e = bi; e > 0; e >>= 1) {
                if (e & 1) p = integerOp('*', p, base, "**", line);
                // No square on the last round, where it would go unused and could overflow
                // needlessly: 2 ** 32 ends with a base of 4294967296, whose square does not fit.
                if (e > 1) base = integerOp('*', base, base, "**", line);
            }
            return Value::of(p);
        }
        // Reached with a float operand or a negative exponent: 2 ** -1 is 0.5.
        return Value::of(std::pow(ad, bd));
    }
    fail("unknown operator " + op, line);
}

}  // namespace brevon::jinja::internal

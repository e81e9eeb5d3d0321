#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "support/jinja/value.h"

// Value operations of the template language, shared by the interpreter and the filter, test and method
// tables. Failures throw TemplateError naming `line` (0 when the caller adds the line).
namespace brevon::jinja::internal {

// The length of the output and of any text built by concatenation, replace, join or indent, so that a
// template cannot grow without end (the step bound is Options::maxSteps). A prompt is limited by the
// model's window long before.
inline constexpr std::size_t kMaxTextSize = std::size_t{32} << 20;

[[noreturn]] void fail(const std::string& message, int line);
// Fails once a text being built passes kMaxTextSize.
void checkTextSize(std::size_t size, int line);

// Code points of `s` (a bad byte becomes U+FFFD), and the UTF-8 of cps[b, e).
std::vector<char32_t> codePoints(const std::string& s);
std::string fromCodePoints(const std::vector<char32_t>& cps, std::size_t b, std::size_t e);
// Python's str.isspace.
bool isPySpace(char32_t c);
// Python's strip/lstrip/rstrip: white space, or the characters of `chars` when it is a string.
std::string strip(const std::string& s, const Value* chars, bool left, bool right);
// Python's title (every word) or capitalize (`onlyFirst`).
std::string titleCase(const std::string& s, bool onlyFirst);
// Python's replace; `count` < 0 replaces every occurrence.
std::string replaceString(const std::string& s, const std::string& from, const std::string& to, std::int64_t count,
                          int line);
// Python's split: on runs of white space without `sep`; `maxSplit` < 0 splits everywhere.
Value splitString(const std::string& s, const Value* sep, std::int64_t maxSplit, int line);

std::int64_t toInt(const Value& v, int line, const char* what);
// a + b, a - b or a * b (`kind` '+', '-' or '*') of 64-bit integers (the language's integers are unbounded,
// ours are not): fails naming `op` where the result does not fit.
std::int64_t integerOp(char kind, std::int64_t a, std::int64_t b, const char* op, int line);
// Elements a for loop or a filter iterates: list items, map keys, string characters.
Array iterate(const Value& v, int line);
// -1, 0 or 1 for numbers, strings and lists (element by element); fails for other kinds.
int compareValues(const Value& a, const Value& b, int line);
// `in`: a substring, a list element or a map key.
bool contains(const Value& container, const Value& item, int line);
// + - * / // % ** on numbers, + on strings and lists, * of a string, % formatting of a string.
Value arithmetic(const std::string& op, const Value& a, const Value& b, int line);

// A map member, else a bound method of the value; undefined when there is neither.
Value getAttribute(const Value& object, const std::string& name);
// Attribute paths like "function.name" for map(attribute=), selectattr and sort.
Value attributePath(const Value& v, const std::string& path);
// object[key]: undefined for a missing key or an index out of range.
Value getItem(const Value& object, const Value& key, int line);

}  // namespace brevon::jinja::internal

#pragma once

#include <string>
#include <string_view>

// Character classes and canonical equivalence. Bytes that are not UTF-8 belong to no class.
namespace brevon::text {

// Letters, marks and numbers (general categories L*, M*, N*).
bool isAlphanumeric(char32_t codePoint);

// Punctuation (general categories Pc, Pd, Ps, Pe, Pi, Pf, Po).
bool isPunctuation(char32_t codePoint);

// The Unicode Uppercase property: category Lu and the Other_Uppercase letters (Roman numerals, circled and
// squared Latin capitals).
bool hasUppercaseProperty(char32_t codePoint);

// Whether one user-perceived character is upper case: a single code point with the Uppercase property, or
// several that upper-casing leaves unchanged and lower-casing changes.
bool isUppercaseCharacter(std::string_view character);

// Without punctuation (as isPunctuation) at both ends.
std::string_view trimPunctuation(std::string_view text);

// The canonical composition (NFC) of the text; bytes that are not UTF-8 are kept as they are.
std::string canonicalComposition(std::string_view text);

// Whether the two texts are canonically equivalent (equal after canonical composition).
bool canonicallyEquivalent(std::string_view a, std::string_view b);

}  // namespace brevon::text

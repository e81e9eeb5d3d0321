/*
 * Parses NAME=VALUE text with one index that moves through the whole input. parseEnvironmentFile
 * handles comments and names line by line, then hands the index to readValue, which may consume
 * several lines and leaves it at the start of the next assignment. A syntax error anywhere
 * discards the whole result, which readEnvironmentFile turns into an empty map.
 */
#include "BrevonServer/platform/environment_file.h"

#include <fstream>
#include <sstream>

namespace brevon::app {

namespace {

// The line break is left out, so skipping blanks before a value cannot run into the next line.
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }
bool isNameStart(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool isNameChar(char c) { return isNameStart(c) || (c >= '0' && c <= '9'); }

bool validName(std::string_view name) {
    if (name.empty() || !isNameStart(name.front())) return false;
    for (char c : name) {
        if (!isNameChar(c)) return false;
    }
    return true;
}

std::string_view trimBlanks(std::string_view text) {
    while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
    while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
    return text;
}

// Reads one value starting at `i` up to the end of its (possibly continued) line; `i` ends after the line
// break. Nothing when a quote is left open at the end of the text.
std::optional<std::string> readValue(std::string_view text, std::size_t& i) {
    std::string value;
    std::size_t keep = 0;  // length of `value` without trailing unquoted blanks
    while (i < text.size() && isBlank(text[i]) && text[i] != '\n') ++i;
    while (i < text.size()) {
        const char c = text[i];
        if (c == '\n') {
            ++i;
            break;
        }
        if (c == '\\') {
            // A lone backslash at the very end of the text is dropped.
            if (i + 1 >= text.size()) {
                ++i;
                break;
            }
            // Before a line break both characters vanish, so "ab\" followed by "cd" on the next
            // line gives "abcd". Any other character is taken as it is, and moving `keep` past it
            // protects an escaped trailing blank.
            if (text[i + 1] != '\n') value += text[i + 1];
            i += 2;
            keep = value.size();
            continue;
        }
        if (c == '\'') {
            const std::size_t end = text.find('\'', i + 1);
            // The search covers the rest of the text, not just the line, so a quoted value may
            // contain line breaks.
            if (end == std::string_view::npos) return std::nullopt;
            value.append(text.substr(i + 1, end - i - 1));
            i = end + 1;
            keep = value.size();
            continue;
        }
        if (c == '"') {
            ++i;
            bool closed = false;
            while (i < text.size()) {
                const char q = text[i];
                if (q == '"') {
                    closed = true;
                    ++i;
                    break;
                }
                // A backslash before any other character falls through and is stored itself, so
                // "\n" in double quotes stays two characters.
                if (q == '\\' && i + 1 < text.size()) {
                    const char next = text[i + 1];
                    if (next == '\n') {
                        i += 2;
                        continue;
                    }
                    if (next == '"' || next == '\\' || next == '`' || next == '$') {
                        value += next;
                        i += 2;
                        continue;
                    }
                }
                value += q;
                ++i;
            }
            if (!closed) return std::nullopt;
            keep = value.size();
            continue;
        }
        // Blanks are added provisionally and count only once something else follows. For `a b`
        // with two trailing blanks, `value` reaches length 5 while `keep` stops at 3, and the
        // final resize leaves "a b".
        value += c;
        ++i;
        if (!isBlank(c)) keep = value.size();
    }
    value.resize(keep);
    return value;
}

}  // namespace

std::optional<std::vector<std::pair<std::string, std::string>>> parseEnvironmentFile(std::string_view text) {
    std::vector<std::pair<std::string, std::string>> assignments;
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t lineEnd = text.find('\n', i);
        if (lineEnd == std::string_view::npos) lineEnd = text.size();
        // This view of the line only serves to spot empty lines and comments; the value is read
        // from the full text because it may continue past lineEnd.
        const std::string_view line = trimBlanks(text.substr(i, lineEnd - i));
        if (line.empty() || line.front() == '#' || line.front() == ';') {
            i = lineEnd + 1;
            continue;
        }
        const std::size_t equals = text.find('=', i);
        // An equals sign beyond lineEnd belongs to a later line, so this line has none.
        if (equals == std::string_view::npos || equals > lineEnd) return std::nullopt;
        const std::string_view name = trimBlanks(text.substr(i, equals - i));
        if (!validName(name)) return std::nullopt;
        i = equals + 1;
        std::optional<std::string> value = readValue(text, i);
        if (!value) return std::nullopt;
        assignments.emplace_back(std::string(name), std::move(*value));
    }
    return assignments;
}

std::map<std::string, std::string> readEnvironmentFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    std::ostringstream bytes;
    bytes << in.rdbuf();
    if (in.bad()) return {};
    std::map<std::string, std::string> variables;
    if (auto assignments = parseEnvironmentFile(bytes.str())) {
        // Assigning in file order lets the last one win: A=1 followed by A=2 gives 2.
        for (auto& [name, value] : *assignments) variables[name] = std::move(value);
    }
    return variables;
}

}  // namespace brevon::app

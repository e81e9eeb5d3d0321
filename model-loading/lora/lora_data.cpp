/*
 * Turns a data file into a list of training texts. The directory overload only settles which file
 * to use and hands it to the path overload, which picks the format by extension. Both formats
 * share the same steps: the whole file is read, checked as UTF-8 and split into lines before any
 * line is interpreted, so a bad byte anywhere rejects the file.
 */
#include "model-loading/lora/lora_data.h"

#include <stdexcept>
#include <string_view>

#include "model-loading/lora/internal/url_path.h"
#include "support/files/files.h"
#include "support/json/json.h"

namespace brevon::loading {

namespace {

// The length of the newline character at `at`, or 0.
size_t newlineAt(std::string_view text, size_t at) {
    // Requires `at` to be inside the text. The longer newlines are matched by their UTF-8 bytes,
    // and the returned length lets the caller step over the whole character.
    const auto c = static_cast<unsigned char>(text[at]);
    if (c >= 0x0A && c <= 0x0D) return 1;
    const std::string_view rest = text.substr(at);
    if (rest.starts_with("\xC2\x85")) return 2;
    if (rest.starts_with("\xE2\x80\xA8") || rest.starts_with("\xE2\x80\xA9")) return 3;
    return 0;
}

// For "a\r\nb" the result is "a", "" and "b". Text after the last newline is always added, so a
// final newline, or an empty text, yields an empty last line; both callers drop empty lines. The
// lines are owned strings because the text passed in is a temporary.
std::vector<std::string> splitLines(std::string_view text) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t i = 0; i < text.size();) {
        const size_t n = newlineAt(text, i);
        if (n == 0) {
            ++i;
            continue;
        }
        lines.emplace_back(text.substr(start, i - start));
        i += n;
        start = i;
    }
    lines.emplace_back(text.substr(start));
    return lines;
}

bool validUtf8(std::string_view s) {
    for (size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        // The lead byte gives the sequence length: 0xE2 shifted right by 4 is 14, so three bytes.
        // Zero marks a byte that cannot start a character, such as a stray continuation byte.
        size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        // The length check must precede the reads at i + k. Lead bytes 0xC0 and 0xC1 would encode
        // ASCII in two bytes, and those above 0xF4 lie beyond U+10FFFF.
        if (n == 0 || i + n > s.size() || (n == 2 && c < 0xC2) || (n == 4 && c > 0xF4)) return false;
        for (size_t k = 1; k < n; ++k) {
            if ((static_cast<unsigned char>(s[i + k]) >> 6) != 2) return false;
        }
        // The second byte rules out overlong forms (after 0xE0 and 0xF0), surrogates (after 0xED)
        // and values above U+10FFFF (after 0xF4).
        if (n == 3) {
            const auto c1 = static_cast<unsigned char>(s[i + 1]);
            if ((c == 0xE0 && c1 < 0xA0) || (c == 0xED && c1 >= 0xA0)) return false;
        }
        if (n == 4) {
            const auto c1 = static_cast<unsigned char>(s[i + 1]);
            if ((c == 0xF0 && c1 < 0x90) || (c == 0xF4 && c1 >= 0x90)) return false;
        }
        i += n;
    }
    return true;
}

std::string readText(const std::filesystem::path& path) {
    std::string text = files::readFile(path);
    if (!validUtf8(text)) {
        throw Error(ErrorKind::invalidInput, "The data file '" + path.string() + "' is not valid UTF-8 text");
    }
    return text;
}

}  // namespace

LoRADataError LoRADataError::fileNotFound(const std::filesystem::path& directory, const std::string& name) {
    return LoRADataError(Kind::fileNotFound, directory, name,
                         "Could not find data file '" + name + "' in directory '" + detail::urlPath(directory) + "'.");
}

std::vector<std::string> loadLoRAData(const std::filesystem::path& directory, const std::string& name) {
    // The order gives "jsonl" precedence: once that file exists, the "txt" file is not tried, even
    // if reading the first one fails or yields no texts.
    for (const char* extension : {"jsonl", "txt"}) {
        const std::filesystem::path candidate = directory / (name + "." + extension);
        if (files::entryExists(candidate)) return loadLoRAData(candidate);
    }
    throw LoRADataError::fileNotFound(directory, name);
}

std::vector<std::string> loadLoRAData(const std::filesystem::path& path) {
    const std::string extension = path.extension().string();
    std::vector<std::string> texts;
    if (extension == ".jsonl") {
        for (const std::string& line : splitLines(readText(path))) {
            // The brace must be the very first character, so an indented object is skipped without
            // an error, as is any other line. An object without "text" adds nothing.
            if (line.empty() || line.front() != '{') continue;
            const json::Json object = json::parse(line, path.string());
            if (auto text = json::optional<std::string>(object, "text")) texts.push_back(std::move(*text));
        }
    } else if (extension == ".txt") {
        for (std::string& line : splitLines(readText(path))) {
            if (!line.empty()) texts.push_back(std::move(line));
        }
    } else {
        throw std::runtime_error("Unable to load data file, unknown type: " + path.string());
    }
    return texts;
}

}  // namespace brevon::loading

/*
 * Parses JSON text into Json values and writes them back as pretty, compact, sorted or
 * slash-escaped text. Parsing turns the library's exceptions into a DecodeError carrying the
 * caller's name for the source, and the detail helpers serve required and optional with member
 * lookup and errors that name the key. The writers all go through dump, where needsCopy decides
 * whether a value can be printed as it stands or canonical must first build a sorted copy. A NaN
 * or infinity ends in an EncodeError on either path.
 */
#include "support/json/json.h"

#include <algorithm>
#include <charconv>
#include <utility>

namespace brevon::json {

namespace {

// nlohmann's messages start with "[json.exception.parse_error.101] "; the tag means nothing to a reader.
std::string withoutExceptionTag(const char* message) {
    std::string_view text(message);
    if (text.starts_with("[json.exception.")) {
        const auto end = text.find("] ");
        if (end != std::string_view::npos) text.remove_prefix(end + 2);
    }
    return std::string(text);
}

// A copy with the members of every object in byte order of their keys; also refuses non-finite numbers,
// which JSON cannot represent.
Json canonical(const Json& value, bool sortKeys) {
    switch (value.type()) {
        case Json::value_t::object: {
            // Sorting moves pointers into the source value, so no subtree is copied until its
            // place is known. The result keeps insertion order, so the order of the emplace calls
            // is the printed order: members b, a come out as a, b.
            std::vector<std::pair<const std::string*, const Json*>> members;
            members.reserve(value.size());
            for (auto it = value.begin(); it != value.end(); ++it) members.emplace_back(&it.key(), &it.value());
            if (sortKeys) {
                std::sort(members.begin(), members.end(),
                          [](const auto& a, const auto& b) { return *a.first < *b.first; });
            }
            Json result = Json::object();
            for (const auto& [key, member] : members) result.emplace(*key, canonical(*member, sortKeys));
            return result;
        }
        case Json::value_t::array: {
            Json result = Json::array();
            for (const auto& element : value) result.push_back(canonical(element, sortKeys));
            return result;
        }
        case Json::value_t::number_float:
            if (!std::isfinite(value.get<double>())) {
                throw EncodeError("cannot write the non-finite number " + value.dump() + " as JSON");
            }
            return value;
        default:
            return value;
    }
}

// Tells dump whether a sorted copy is required. An object with two or more members counts even if
// its keys are already in order. The walk stops at the first such object, so a non-finite number
// further on is left for canonical to refuse; without sortKeys the result is never true and the
// whole tree is checked here.
bool needsCopy(const Json& value, bool sortKeys) {
    switch (value.type()) {
        case Json::value_t::object:
            if (sortKeys && value.size() > 1) return true;
            for (const auto& member : value) {
                if (needsCopy(member, sortKeys)) return true;
            }
            return false;
        case Json::value_t::array:
            for (const auto& element : value) {
                if (needsCopy(element, sortKeys)) return true;
            }
            return false;
        case Json::value_t::number_float:
            if (!std::isfinite(value.get<double>())) {
                throw EncodeError("cannot write the non-finite number " + value.dump() + " as JSON");
            }
            return false;
        default:
            return false;
    }
}

// Invalid UTF-8 in a string is written as U+FFFD rather than failing the whole write.
std::string dump(const Json& value, int indent, bool sortKeys) {
    if (needsCopy(value, sortKeys)) {
        return canonical(value, sortKeys).dump(indent, ' ', false, Json::error_handler_t::replace);
    }
    return value.dump(indent, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

Json parse(std::string_view text, std::string_view what) {
    // Returning true keeps the parsed value. A DecodeError thrown here is not a Json::exception,
    // so it passes the catch below with its own message.
    const Json::parser_callback_t limitDepth = [what](int depth, Json::parse_event_t, Json&) {
        if (depth > kMaxDepth) {
            throw DecodeError(std::string(what) + ": JSON nested deeper than " + std::to_string(kMaxDepth) + " levels");
        }
        return true;
    };
    try {
        return Json::parse(text.begin(), text.end(), limitDepth);
    } catch (const Json::exception& error) {
        throw DecodeError(std::string(what) + ": invalid JSON: " + withoutExceptionTag(error.what()));
    }
}

std::string describeType(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null:
            return "null";
        case Json::value_t::object:
            return "an object";
        case Json::value_t::array:
            return "an array";
        case Json::value_t::string:
            return "a string";
        case Json::value_t::boolean:
            return "a boolean";
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
            return "an integer";
        case Json::value_t::number_float:
            return "a number";
        default:
            return "an unsupported value";
    }
}

namespace detail {

void throwExpected(std::string_view key, std::string_view expected) {
    throw DecodeError("key '" + std::string(key) + "': expected " + std::string(expected));
}

void throwOutOfRange(std::string_view key, const Json& value, const std::string& range) {
    throw DecodeError("key '" + std::string(key) + "': " + value.dump() + " is out of range (" + range + ")");
}

// Gives a pointer into `object`, usable only while that object lives unchanged, or nullptr when
// the key is absent. A member holding JSON null still gives a pointer, which is why required and
// optional test for both.
const Json* member(const Json& object, std::string_view key) {
    if (!object.is_object()) {
        throw DecodeError("key '" + std::string(key) + "': expected an object around it, found " +
                          describeType(object));
    }
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

}  // namespace detail

Json jsonFloat(float value) {
    // The shortest decimal text that reads back as this float, stored as the double of that text, which
    // the writer prints in its own shortest form: the same digits.
    if (!std::isfinite(value)) return Json(static_cast<double>(value));
    // The shortest text of a float needs at most 15 characters, as in -1.17549435e-38, so the
    // conversion cannot run out of room. 0.7f gives the text 0.7, which is then read as the double
    // 0.7.
    char buffer[32];
    const auto written = std::to_chars(buffer, buffer + sizeof buffer, value);
    double wide = 0;
    std::from_chars(buffer, written.ptr, wide);
    return Json(wide);
}

std::string writePretty(const Json& value) { return dump(value, 2, true); }

std::string writeCompact(const Json& value) { return dump(value, -1, false); }

std::string writeCompactSorted(const Json& value) { return dump(value, -1, true); }

std::string writeCompactEscapingSlashes(const Json& value) {
    // Outside strings a JSON text never holds "/", so escaping it in the output escapes it in strings only.
    const std::string plain = writeCompact(value);
    std::string result;
    // Escaping adds one byte per slash, so this is the exact final size: "a/b" with its quotes
    // grows from 5 bytes to 6.
    result.reserve(plain.size() + static_cast<std::size_t>(std::count(plain.begin(), plain.end(), '/')));
    for (const char c : plain) {
        if (c == '/') result += '\\';
        result += c;
    }
    return result;
}

std::string JSONEncoder::encode(const Json& value) const { return writePretty(value); }

JSONEncoder makeJSONEncoder() { return JSONEncoder(); }

}  // namespace brevon::json

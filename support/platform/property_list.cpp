#include "support/platform/property_list.h"

#include <expat.h>

#include <climits>

#include "support/files/files.h"
#include "support/handles.h"

namespace brevon::platform {

namespace {

using XMLParserPtr = CHandle<XML_ParserStruct, XML_ParserFree>;

// Walks the elements: depth 1 is <plist>, depth 2 its value, depth 3 the members of a top-level <dict>.
struct Reader {
    XML_Parser parser = nullptr;
    int depth = 0;
    bool valid = true;
    bool sawTopValue = false;
    bool collecting = false;  // inside a <key> or <string> of the top-level dictionary
    std::string text;
    std::optional<std::string> pendingKey;
    std::map<std::string, std::string> strings;

    void fail() {
        valid = false;
        XML_StopParser(parser, XML_FALSE);
    }

    void start(std::string_view name) {
        ++depth;
        if (depth == 1) {
            if (name != "plist") fail();
        } else if (depth == 2) {
            if (sawTopValue || name != "dict") fail();
            sawTopValue = true;
        } else if (depth == 3) {
            if (name == "key") {
                if (pendingKey) fail();  // two keys in a row
                collecting = true;
            } else {
                if (!pendingKey) fail();  // a value without its key
                collecting = name == "string";
                if (!collecting) pendingKey.reset();
            }
            text.clear();
        }
    }

    void end(std::string_view name) {
        if (depth == 3) {
            if (name == "key") {
                pendingKey = text;
            } else if (name == "string" && pendingKey) {
                strings[*pendingKey] = text;
                pendingKey.reset();
            }
            collecting = false;
        }
        --depth;
    }
};

void XMLCALL onStart(void* data, const XML_Char* name, const XML_Char**) { static_cast<Reader*>(data)->start(name); }
void XMLCALL onEnd(void* data, const XML_Char* name) { static_cast<Reader*>(data)->end(name); }
void XMLCALL onText(void* data, const XML_Char* text, int length) {
    auto* reader = static_cast<Reader*>(data);
    if (reader->collecting) reader->text.append(text, static_cast<std::size_t>(length));
}

// An entity the parser cannot expand (declared, if at all, in an external DTD that is never read) would leave a
// value cut short: the list counts as malformed.
void XMLCALL onSkippedEntity(void* data, const XML_Char*, int) { static_cast<Reader*>(data)->fail(); }

}  // namespace

std::optional<std::map<std::string, std::string>> parsePropertyListStrings(std::string_view text) {
    if (text.size() > static_cast<std::size_t>(INT_MAX)) return std::nullopt;
    XMLParserPtr parser(XML_ParserCreate("UTF-8"));
    if (!parser) return std::nullopt;
    Reader reader;
    reader.parser = parser.get();
    XML_SetUserData(parser.get(), &reader);
    XML_SetElementHandler(parser.get(), onStart, onEnd);
    XML_SetCharacterDataHandler(parser.get(), onText);
    XML_SetSkippedEntityHandler(parser.get(), onSkippedEntity);
    const XML_Status status = XML_Parse(parser.get(), text.data(), static_cast<int>(text.size()), XML_TRUE);
    if (status != XML_STATUS_OK || !reader.valid || !reader.sawTopValue || reader.pendingKey) return std::nullopt;
    return std::move(reader.strings);
}

std::optional<std::map<std::string, std::string>> readPropertyListStrings(const std::filesystem::path& path) {
    std::string content;
    try {
        content = files::readFile(path);
    } catch (const files::FileError&) {
        return std::nullopt;
    }
    return parsePropertyListStrings(content);
}

}  // namespace brevon::platform

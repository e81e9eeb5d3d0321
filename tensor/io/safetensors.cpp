/*
 * Reads and writes a map of named arrays as one file: an 8-byte little-endian header length, a
 * JSON header, then the raw array bytes. Loading maps the file, checks the length and the JSON,
 * then takes the entries one at a time, checking dtype, shape and offsets before the entry's bytes
 * are touched. Arrays borrow the mapped bytes where alignment allows and otherwise get buffers of
 * their own. Overlaps are looked for last, when all ranges are known. Saving lays out offsets and
 * header first, then writes a temporary file and renames it over the target. Failed checks on
 * either path throw SafetensorsError with the path in the message.
 */
#include "tensor/io/safetensors.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <vector>

#include "support/files/files.h"
#include "support/files/mapped_file.h"
#include "tensor/internal/array_impl.h"
#include "tensor/ops.h"

namespace tensor::io {
namespace {

// The header is JSON text and arrives from an untrusted file; it is bounded before it is parsed.
constexpr uint64_t kMaxHeaderBytes = uint64_t{100} << 20;

[[noreturn]] void fileError(const std::string& path, const std::string& what) {
    throw SafetensorsError("safetensors file '" + path + "': " + what);
}

[[noreturn]] void tensorError(const std::string& path, const std::string& name, const std::string& what) {
    throw SafetensorsError("safetensors file '" + path + "', tensor '" + name + "': " + what);
}

// The comparison is exact and looks at the last extension only: "a.SAFETENSORS" is refused, and so
// is a file named just ".safetensors", which has no extension to the filesystem library.
void checkExtension(const std::string& path) {
    if (std::filesystem::path(path).extension() != ".safetensors") {
        fileError(path, "the file name must end in \".safetensors\"");
    }
}

// How the bytes in the file relate to the array's dtype: plain bytes are used as they are, the two
// 8-bit float forms are decoded element by element into bfloat16.
enum class Stored { plain, f8e4m3, f8e5m2 };

struct DtypeEntry {
    const char* name;
    Dtype dtype;
    Stored stored;
};

constexpr DtypeEntry kDtypes[] = {
    {"BOOL", Dtype::bool_, Stored::plain},        {"U8", Dtype::uint8, Stored::plain},
    {"U16", Dtype::uint16, Stored::plain},        {"U32", Dtype::uint32, Stored::plain},
    {"U64", Dtype::uint64, Stored::plain},        {"I8", Dtype::int8, Stored::plain},
    {"I16", Dtype::int16, Stored::plain},         {"I32", Dtype::int32, Stored::plain},
    {"I64", Dtype::int64, Stored::plain},         {"F16", Dtype::float16, Stored::plain},
    {"BF16", Dtype::bfloat16, Stored::plain},     {"F32", Dtype::float32, Stored::plain},
    {"F64", Dtype::float64, Stored::plain},       {"F8_E4M3", Dtype::bfloat16, Stored::f8e4m3},
    {"F8_E5M2", Dtype::bfloat16, Stored::f8e5m2},
};

// Only plain entries match, because the F8 rows share bfloat16 with BF16. A tensor loaded from
// F8_E4M3 is therefore saved as BF16, at two bytes an element.
const char* storedName(Dtype d) {
    for (const auto& e : kDtypes) {
        if (e.dtype == d && e.stored == Stored::plain) return e.name;
    }
    return "?";
}

// E4M3 (finite variant: no infinities, 0x7f/0xff are NaN) and E5M2 (the top byte of a binary16).
float decodeE4M3(uint8_t b) {
    const float sign = (b & 0x80) ? -1.0f : 1.0f;
    const int e = (b >> 3) & 0xf;
    const int m = b & 0x7;
    // The sign is ignored here, so 0x7f and 0xff both give NaN. Other codes with the top exponent
    // are ordinary numbers: 0x7e has e = 15 and m = 6, giving 1.75 * 2^8 = 448.
    if (e == 0xf && m == 0x7) return std::numeric_limits<float>::quiet_NaN();
    // Subnormals have no implicit leading one and keep the exponent of e = 1: 0x01 gives 1/8 *
    // 2^-6 = 2^-9, and m = 0 gives a signed zero.
    if (e == 0) return sign * std::ldexp(static_cast<float>(m) / 8.0f, -6);
    // The exponent bias is 7: 0x38 has e = 7 and m = 0, which is 1.0.
    return sign * std::ldexp(1.0f + static_cast<float>(m) / 8.0f, e - 7);
}

// The low byte becomes zero mantissa bits, so 0x3c turns into 0x3c00, which is 1.0 in binary16.
float decodeE5M2(uint8_t b) { return halfBitsToFloat(static_cast<uint16_t>(b << 8)); }

}  // namespace

Safetensors loadSafetensors(const std::string& path, StreamOrDevice) {
    checkExtension(path);
    struct stat st {};
    // A failing stat is let through on purpose of the condition: opening the file below then
    // reports the error with its errno text.
    if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) fileError(path, "not a regular file");
    std::shared_ptr<const brevon::files::MappedFile> mapping;
    try {
        mapping = std::make_shared<const brevon::files::MappedFile>(path);
    } catch (const brevon::files::FileError& error) {
        fileError(path, std::string("cannot open: ") + std::strerror(error.errorNumber()));
    }
    const uint64_t fileSize = mapping->size();
    if (fileSize < 8) fileError(path, "too short for a header length (" + std::to_string(fileSize) + " bytes)");
    const uint8_t* bytes = mapping->data();

    uint64_t headerLength = 0;
    // Starts at the last byte because the length is little-endian: bytes 10 01 followed by zeros
    // give 0x0110 = 272. Assembling it by shifts works on any host byte order.
    for (int i = 7; i >= 0; --i) headerLength = (headerLength << 8) | bytes[i];
    // The subtraction cannot wrap, as the file is known to hold at least 8 bytes. Adding 8 to
    // headerLength instead could overflow for a huge length and let it pass.
    if (headerLength > fileSize - 8 || headerLength > kMaxHeaderBytes) {
        fileError(path, "header length " + std::to_string(headerLength) + " exceeds the file size " +
                            std::to_string(fileSize));
    }
    const std::string_view headerText(reinterpret_cast<const char*>(bytes + 8), static_cast<size_t>(headerLength));
    const uint8_t* data = bytes + 8 + headerLength;
    const uint64_t dataSize = fileSize - 8 - headerLength;

    // Duplicate top-level names are refused (a JSON parser would silently keep the last).
    std::set<std::string> seen;
    std::string duplicate;
    nlohmann::json header;
    try {
        header = nlohmann::json::parse(
            headerText,
            [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
                // Depth 1 is the keys of the outermost object. Keys inside entries, such as
                // "dtype", come deeper and naturally repeat from one tensor to the next.
                if (event == nlohmann::json::parse_event_t::key && depth == 1 && parsed.is_string()) {
                    if (!seen.insert(parsed.get<std::string>()).second && duplicate.empty()) {
                        duplicate = parsed.get<std::string>();
                    }
                }
                // Returning true keeps the value in the parsed result; the callback only observes.
                // The duplicate is reported after parsing.
                return true;
            },
            true, false);
    } catch (const nlohmann::json::exception& e) {
        fileError(path, std::string("header is not valid JSON: ") + e.what());
    }
    if (!header.is_object()) fileError(path, "header is not a JSON object");
    if (!duplicate.empty()) tensorError(path, duplicate, "appears more than once in the header");

    Safetensors result;
    struct Range {
        uint64_t begin, end;
        std::string name;
    };
    std::vector<Range> ranges;
    for (auto it = header.begin(); it != header.end(); ++it) {
        const std::string& name = it.key();
        const nlohmann::json& entry = it.value();
        if (name == "__metadata__") {
            if (!entry.is_object()) fileError(path, "\"__metadata__\" is not an object");
            for (auto m = entry.begin(); m != entry.end(); ++m) {
                if (!m.value().is_string()) fileError(path, "metadata value '" + m.key() + "' is not a string");
                result.metadata[m.key()] = m.value().get<std::string>();
            }
            continue;
        }
        if (!entry.is_object()) tensorError(path, name, "entry is not an object");
        auto dt = entry.find("dtype");
        auto sh = entry.find("shape");
        auto off = entry.find("data_offsets");
        if (dt == entry.end() || !dt->is_string()) tensorError(path, name, "missing or non-string \"dtype\"");
        if (sh == entry.end() || !sh->is_array()) tensorError(path, name, "missing or non-array \"shape\"");
        if (off == entry.end() || !off->is_array() || off->size() != 2) {
            tensorError(path, name, "\"data_offsets\" must be an array of two integers");
        }
        const DtypeEntry* kind = nullptr;
        for (const auto& e : kDtypes) {
            if (dt->get<std::string>() == e.name) kind = &e;
        }
        if (!kind) tensorError(path, name, "unknown dtype \"" + dt->get<std::string>() + "\"");
        Shape shape;
        uint64_t count = 1;
        // The product of the non-zero extents: an empty tensor's strides still come from its other extents.
        uint64_t span = 1;
        for (const auto& d : *sh) {
            // The unsigned test turns away negative numbers and fractions, and the upper limit
            // keeps the cast to int32_t below from changing the value.
            if (!d.is_number_unsigned() ||
                d.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) {
                tensorError(path, name, "shape entries must be non-negative integers");
            }
            const uint64_t extent = d.get<uint64_t>();
            shape.push_back(static_cast<int32_t>(extent));
            count *= extent;
            // Checked after each factor, so count is at most fileSize whenever the next extent
            // multiplies it. An empty shape list leaves count at 1, a scalar.
            if (count > fileSize) tensorError(path, name, "shape " + shapeToString(shape) + " exceeds the file");
            // For shape [0, 2147483647, 2147483647, 4] count stays 0, but span reaches about
            // 4.6e18 and then 1.8e19, above the int64_t maximum, so the shape is refused before
            // strides are computed from it.
            if (extent > 0 && (__builtin_mul_overflow(span, extent, &span) ||
                               span > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))) {
                tensorError(path, name, "shape " + shapeToString(shape) + " is too large for an array");
            }
        }
        for (const auto& o : *off) {
            if (!o.is_number_unsigned()) tensorError(path, name, "\"data_offsets\" must be non-negative integers");
        }
        const uint64_t begin = (*off)[0].get<uint64_t>(), end = (*off)[1].get<uint64_t>();
        // Offsets count from the first byte after the header. With begin <= end established, the
        // size subtractions below cannot wrap.
        if (begin > end || end > dataSize) {
            tensorError(path, name,
                        "data offsets [" + std::to_string(begin) + ", " + std::to_string(end) +
                            "] are out of range for " + std::to_string(dataSize) + " data bytes");
        }
        // The 8-bit floats take one byte in the file although their array dtype, bfloat16, takes
        // two.
        const uint64_t storedItem = kind->stored == Stored::plain ? itemSize(kind->dtype) : 1;
        // The size must match exactly: F32 with shape [2, 3] needs 6 * 4 = 24 bytes.
        if (end - begin != count * storedItem) {
            tensorError(path, name,
                        "shape " + shapeToString(shape) + " of " + kind->name + " needs " +
                            std::to_string(count * storedItem) + " bytes, the offsets give " +
                            std::to_string(end - begin));
        }
        // Empty tensors stay out of the overlap check: [4, 4) holds no bytes, yet after [0, 8) it
        // would compare as an overlap.
        if (end > begin) ranges.push_back({begin, end, name});
        const uint8_t* src = data + begin;
        Array array;
        if (kind->stored != Stored::plain) {
            std::vector<uint16_t> bits(count);
            for (uint64_t i = 0; i < count; ++i) {
                const float v = kind->stored == Stored::f8e4m3 ? decodeE4M3(src[i]) : decodeE5M2(src[i]);
                // Nothing is lost in this step: bfloat16 has more mantissa bits and a wider
                // exponent range than either 8-bit format.
                bits[i] = floatToBfloatBits(v);
            }
            array = Array(bits.data(), shape, Dtype::bfloat16);
        } else if (reinterpret_cast<uintptr_t>(src) % itemSize(kind->dtype) != 0) {
            array = Array(src, shape, kind->dtype);  // misaligned: copy
        } else {
            auto impl = std::make_shared<detail::ArrayImpl>();
            impl->shape = shape;
            impl->size = count;
            impl->strides = detail::rowMajorStrides(shape);
            impl->dtype = kind->dtype;
            // The shared mapping goes along with the borrowed bytes, which belong to it; this
            // function's own reference ends on return.
            impl->storage = detail::Storage::borrow(const_cast<uint8_t*>(src), end - begin, mapping, mapping->mapped());
            array = Array(std::move(impl));
        }
        // The array takes the bytes unconverted, and a C++ bool may hold only 0 or 1, so each byte
        // is checked.
        if (kind->dtype == Dtype::bool_ && kind->stored == Stored::plain) {
            for (uint64_t i = 0; i < count; ++i) {
                if (src[i] > 1) tensorError(path, name, "bool values must be 0 or 1");
            }
        }
        result.arrays.emplace(name, std::move(array));
    }
    std::sort(ranges.begin(), ranges.end(), [](const Range& a, const Range& b) { return a.begin < b.begin; });
    // Comparing neighbours is enough: the ranges are non-empty and sorted by begin, so if no pair
    // overlaps the ends rise too. [0, 8) and [8, 12) pass, [0, 8) and [4, 12) do not. Gaps are
    // accepted.
    for (size_t i = 1; i < ranges.size(); ++i) {
        if (ranges[i].begin < ranges[i - 1].end) {
            tensorError(path, ranges[i].name, "data overlaps tensor '" + ranges[i - 1].name + "'");
        }
    }
    return result;
}

void saveSafetensors(const std::string& path, const ArrayMap& arrays, const Metadata& metadata) {
    checkExtension(path);
    std::vector<std::string> names;
    for (const auto& [name, a] : arrays) {
        if (!a.valid()) tensorError(path, name, "empty array handle");
        // Stricter than loading, which accepts tensors with no elements.
        if (a.size() == 0) tensorError(path, name, "cannot save an array with no elements");
        names.push_back(name);
    }
    // Sorted names make the layout independent of the map's iteration order; the ordered JSON
    // object then keeps them in insertion order, after the metadata.
    std::sort(names.begin(), names.end());
    nlohmann::ordered_json header = nlohmann::ordered_json::object();
    if (!metadata.empty()) {
        std::map<std::string, std::string> sorted(metadata.begin(), metadata.end());
        header["__metadata__"] = sorted;
    }
    // Holds the contiguous arrays until the header is written. Their order must stay that of the
    // offsets: arrays of 24 and 8 bytes get [0, 24] and [24, 32].
    std::vector<Array> dense;
    uint64_t offset = 0;
    for (const std::string& name : names) {
        Array a = contiguous(arrays.at(name));
        nlohmann::ordered_json entry;
        entry["dtype"] = storedName(a.dtype());
        entry["shape"] = a.shape();
        entry["data_offsets"] = {offset, offset + a.nbytes()};
        offset += a.nbytes();
        header[name] = std::move(entry);
        dense.push_back(std::move(a));
    }
    // The trailing spaces are legal JSON whitespace and bring the data to a multiple of 8 in the
    // file: 61 characters become 64, and data starts at 72. An array after one of odd byte size
    // can still be misaligned; loading copies it.
    std::string text = header.dump();
    while ((text.size() + 8) % 8 != 0) text.push_back(' ');

    // Written beside the target so that the rename stays within one directory, and an existing
    // file at path is untouched until the new one is complete.
    const std::string tmp = path + ".tmp";
    std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(tmp.c_str(), "wb"), &std::fclose);
    if (!f) fileError(path, std::string("cannot create: ") + std::strerror(errno));
    uint8_t len[8];
    for (int i = 0; i < 8; ++i) len[i] = static_cast<uint8_t>(static_cast<uint64_t>(text.size()) >> (8 * i));
    bool ok = std::fwrite(len, 1, 8, f.get()) == 8 && std::fwrite(text.data(), 1, text.size(), f.get()) == text.size();
    for (const Array& a : dense) {
        ok = ok && std::fwrite(a.rawData(), 1, a.nbytes(), f.get()) == a.nbytes();
    }
    // The data is flushed to the system and then synced to disk before the rename, so the final
    // name is not given to contents still waiting to be written.
    ok = ok && std::fflush(f.get()) == 0 && ::fsync(fileno(f.get())) == 0;
    // fclose stands first so that it runs even after a failed write, and its own failure counts
    // too. release() keeps the unique_ptr from closing the file a second time.
    ok = std::fclose(f.release()) == 0 && ok;
    if (!ok) {
        std::remove(tmp.c_str());
        fileError(path, std::string("write failed: ") + std::strerror(errno));
    }
    if (std::rename(tmp.c_str(), path.c_str()) != 0) {
        std::remove(tmp.c_str());
        fileError(path, std::string("cannot rename into place: ") + std::strerror(errno));
    }
}

}  // namespace tensor::io

#include "BrevonComposition/retrieval/text_store.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "support/files/mapped_file.h"
#include "support/text/utf8.h"

namespace brevon::retrieval {
namespace {

const char* caseName(TextStore::StoreError::Kind kind) {
    switch (kind) {
        case TextStore::StoreError::Kind::truncated:
            return "truncated";
        case TextStore::StoreError::Kind::idOutOfRange:
            return "idOutOfRange";
        case TextStore::StoreError::Kind::decompressionFailed:
            return "decompressionFailed";
    }
    return "?";
}

ErrorKind errorKindOf(TextStore::StoreError::Kind kind) {
    return kind == TextStore::StoreError::Kind::idOutOfRange ? ErrorKind::notFound : ErrorKind::corruptData;
}

// Decodes one raw DEFLATE stream into `out` in a single call; the buffer is never grown, so a longer text is
// cut at its size. Returns the number of bytes written, 0 for a data error or no output.
std::size_t inflateRaw(const std::uint8_t* input, std::size_t inputSize, std::string& out) {
    z_stream stream{};
    if (inflateInit2(&stream, -15) != Z_OK) return 0;
    // zlib counts in 32-bit units; a chunk beyond that is cut like any text longer than its buffer.
    stream.next_in = const_cast<Bytef*>(input);
    stream.avail_in = static_cast<uInt>(std::min<std::size_t>(inputSize, UINT32_MAX));
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(std::min<std::size_t>(out.size(), UINT32_MAX));
    const int status = inflate(&stream, Z_FINISH);
    const std::size_t written = out.size() - stream.avail_out;
    inflateEnd(&stream);
    if (status == Z_DATA_ERROR || status == Z_NEED_DICT || status == Z_MEM_ERROR || status == Z_STREAM_ERROR) {
        return 0;
    }
    return written;
}

}  // namespace

TextStore::StoreError::StoreError(Kind kind) : Error(errorKindOf(kind), caseName(kind)), kind_(kind) {}

TextStore::TextStore(const std::filesystem::path& textPath, const std::filesystem::path& offsetsPath)
    : textData_(std::make_unique<files::MappedFile>(textPath)) {
    const files::MappedFile offsetsFile(offsetsPath);
    const std::size_t size = offsetsFile.size();
    if (size % 8 != 0 || size < 16) throw StoreError(StoreError::Kind::truncated);
    offsets_.resize(size / 8);
    for (std::size_t i = 0; i < offsets_.size(); ++i) {
        std::uint8_t bytes[8];
        std::memcpy(bytes, offsetsFile.data() + 8 * i, 8);
        std::uint64_t value = 0;
        for (int b = 7; b >= 0; --b) value = (value << 8) | bytes[b];
        offsets_[i] = value;
    }
}

TextStore::~TextStore() = default;

std::optional<std::string> TextStore::read(std::uint32_t chunkId) const {
    const std::lock_guard lock(mutex_);
    if (static_cast<std::int64_t>(chunkId) >= count()) return std::nullopt;
    const std::uint64_t start = offsets_[chunkId];
    const std::uint64_t end = offsets_[chunkId + 1];
    if (end <= start) return std::nullopt;
    // An offset beyond the signed 64-bit range is never inside "text.bin": it fails this test too.
    if (end > textData_->size()) return std::nullopt;
    const auto length = static_cast<std::size_t>(end - start);
    std::string buffer(std::max<std::size_t>(8 * length, 1024), '\0');
    const std::size_t written = inflateRaw(textData_->data() + start, length, buffer);
    if (written == 0) throw StoreError(StoreError::Kind::decompressionFailed);
    buffer.resize(written);
    if (!text::isValidUTF8(buffer)) return std::nullopt;
    return buffer;
}

}  // namespace brevon::retrieval

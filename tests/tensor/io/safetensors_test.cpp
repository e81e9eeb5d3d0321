/*
 * Exercises saveSafetensors and loadSafetensors against each other, against byte strings built by
 * hand and against a file that Python writes. Round trips go through a fresh TempDir and compare
 * metadata, dtype, shape and values. Malformed inputs are assembled from an eight-byte length, a
 * JSON header and raw data, and must raise SafetensorsError with a message that names the file and
 * the cause. The Python case does not use the C++ writer, so a mistake that writer and reader
 * share cannot hide there.
 */
#include "tensor/io/safetensors.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "tensor/ops.h"
#include "tests/testing/test_support.h"

namespace tensor::io {
namespace {

using brevon::testing::TempDir;

// Shifts out the lowest byte first, so the result does not depend on the host's byte order: 1000
// (0x3E8) becomes E8 03 and six zero bytes.
std::string le64(uint64_t v) {
    std::string s(8, '\0');
    for (int i = 0; i < 8; ++i) s[i] = static_cast<char>(v >> (8 * i));
    return s;
}

// Opening truncates the file, so the corrupt cases can reuse one path without bytes of a longer
// earlier case staying behind.
void writeBytes(const std::filesystem::path& p, const std::string& bytes) {
    std::ofstream out(p, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The length counts the header alone, and the header's data_offsets count from the first byte of
// data: with the two-byte header "{}" the data would begin at byte 10.
std::string fileWithHeader(const std::string& header, const std::string& data) {
    return le64(header.size()) + header + data;
}

TEST(SafetensorsTest, EveryDtypeRoundTripsWithMetadata) {
    TempDir dir;
    ArrayMap arrays;
    const Dtype dtypes[] = {bool_, uint8, uint16,  uint32,   uint64,  int8,   int16,
                            int32, int64, float16, bfloat16, float32, float64};
    for (Dtype d : dtypes) {
        // Zeros and ones are exact in every dtype listed, bool included, so the comparison through
        // double below needs no tolerance.
        arrays[std::string(dtypeName(d))] = Array({1.0f, 0.0f, 1.0f, 1.0f, 0.0f, 1.0f}, {2, 3}).astype(d) * Array(1, d);
    }
    // The file has to hold the logical order 1.5, 4, -2, 5, 3.25, 6 under shape {3, 2}; copying
    // the buffer as it lies would fail the value comparison.
    arrays["3.1"] = transpose(Array({1.5f, -2.0f, 3.25f, 4.0f, 5.0f, 6.0f}, {2, 3}));  // non-contiguous view
    const Metadata meta{{"format", "mlx"}, {"step", "3"}};
    const std::string path = (dir / "all.safetensors").string();
    saveSafetensors(path, arrays, meta);
    Safetensors loaded = loadSafetensors(path);
    EXPECT_EQ(loaded.metadata, meta);
    // Equal counts plus a lookup of every saved name show that loading neither drops nor adds an
    // array.
    ASSERT_EQ(loaded.arrays.size(), arrays.size());
    for (const auto& [name, a] : arrays) {
        SCOPED_TRACE(name);
        const Array& b = loaded.arrays.at(name);
        EXPECT_EQ(b.dtype(), a.dtype());
        EXPECT_EQ(b.shape(), a.shape());
        EXPECT_EQ(b.toVector<double>(), a.toVector<double>());
    }
}

TEST(SafetensorsTest, MetadataOnlyFilesLoadAndAbsentMetadataIsEmpty) {
    TempDir dir;
    const std::string empty = (dir / "empty.safetensors").string();
    saveSafetensors(empty, {}, {{"k", "v"}});
    Safetensors a = loadSafetensors(empty);
    EXPECT_TRUE(a.arrays.empty());
    EXPECT_EQ(a.metadata.at("k"), "v");
    const std::string plain = (dir / "plain.safetensors").string();
    saveSafetensors(plain, {{"x", ones({2})}});
    EXPECT_TRUE(loadSafetensors(plain).metadata.empty());
}

TEST(SafetensorsTest, WriterRefusesZeroElementArraysAndWrongExtensions) {
    TempDir dir;
    EXPECT_THROW(saveSafetensors((dir / "z.safetensors").string(), {{"keys", zeros({1, 8, 0, 64})}}), SafetensorsError);
    // A refused save must not leave a file behind.
    EXPECT_FALSE(std::filesystem::exists(dir / "z.safetensors"));
    for (const char* name : {"a.st", "a.SAFETENSORS", "a.safetensors.bak", "safetensors"}) {
        SCOPED_TRACE(name);
        EXPECT_THROW(saveSafetensors((dir / name).string(), {{"x", ones({1})}}), SafetensorsError);
        // The content is well formed, so it is the name that makes the load fail.
        writeBytes(dir / name, fileWithHeader("{}", ""));
        EXPECT_THROW(loadSafetensors((dir / name).string()), SafetensorsError);
    }
    EXPECT_THROW(loadSafetensors((dir / "missing.safetensors").string()), SafetensorsError);
}

TEST(SafetensorsTest, CorruptFilesAreRejectedNamingFileAndTensor) {
    const std::string eight(8, '\0');
    struct Case {
        const char* name;
        std::string bytes;
        const char* mentions;  // besides the file name
    };
    // Two F32 values fill bytes 0 to 8 exactly. The truncated case pairs this header with four
    // bytes, and the end of the test loads it with all eight.
    const std::string good = R"({"w":{"dtype":"F32","shape":[2],"data_offsets":[0,8]}})";
    // The huge length would slip past a check that adds to it: 2^64 - 1 plus the 8 bytes of the
    // length field wraps to 7, less than the 10 bytes present. The empty tensor needs no data, so
    // its offsets agree with its shape and only the product of its other extents, near 2^93, is
    // out of range.
    const Case cases[] = {
        {"shorter than the length field", std::string(5, '\0'), "too short"},
        {"header length beyond the file", le64(1000) + "{}", "header length"},
        {"header length huge", le64(~uint64_t{0}) + "{}", "header length"},
        {"header not JSON", fileWithHeader("{not json", eight), "not valid JSON"},
        {"header not an object", fileWithHeader("[1,2]", eight), "not a JSON object"},
        {"unknown dtype", fileWithHeader(R"({"w":{"dtype":"Q4","shape":[2],"data_offsets":[0,8]}})", eight), "'w'"},
        {"offsets out of range", fileWithHeader(R"({"w":{"dtype":"F32","shape":[2],"data_offsets":[0,16]}})", eight),
         "'w'"},
        {"offsets reversed", fileWithHeader(R"({"w":{"dtype":"F32","shape":[2],"data_offsets":[8,0]}})", eight), "'w'"},
        {"shape and size disagree", fileWithHeader(R"({"w":{"dtype":"F32","shape":[3],"data_offsets":[0,8]}})", eight),
         "'w'"},
        {"negative shape", fileWithHeader(R"({"w":{"dtype":"F32","shape":[-2],"data_offsets":[0,8]}})", eight), "'w'"},
        {"empty tensor whose other extents overflow the strides",
         fileWithHeader(R"({"w":{"dtype":"F32","shape":[0,2147483647,2147483647,2147483647],"data_offsets":[0,0]}})",
                        ""),
         "too large for an array"},
        {"missing offsets", fileWithHeader(R"({"w":{"dtype":"F32","shape":[2]}})", eight), "'w'"},
        {"overlapping tensors",
         fileWithHeader(
             R"({"a":{"dtype":"F32","shape":[2],"data_offsets":[0,8]},"b":{"dtype":"F32","shape":[1],"data_offsets":[4,8]}})",
             eight),
         "overlaps"},
        {"duplicate names",
         fileWithHeader(
             R"({"w":{"dtype":"F32","shape":[2],"data_offsets":[0,8]},"w":{"dtype":"F32","shape":[2],"data_offsets":[0,8]}})",
             eight),
         "'w'"},
        {"truncated data", fileWithHeader(good, std::string(4, '\0')), "'w'"},
        {"bool out of range", fileWithHeader(R"({"b":{"dtype":"BOOL","shape":[1],"data_offsets":[0,1]}})", "\x07"),
         "'b'"},
        {"metadata not strings", fileWithHeader(R"({"__metadata__":{"a":1}})", ""), "metadata"},
    };
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = (dir / "bad.safetensors").string();
        writeBytes(path, c.bytes);
        // EXPECT_THROW would not give access to the message. An exception of another type is not
        // caught here and fails the test.
        try {
            loadSafetensors(path);
            ADD_FAILURE() << "accepted";
        } catch (const SafetensorsError& e) {
            const std::string msg = e.what();
            EXPECT_NE(msg.find(path), std::string::npos) << msg;
            EXPECT_NE(msg.find(c.mentions), std::string::npos) << msg;
        }
    }
    // A control: the same kind of hand-built file loads once its parts agree, so the rejections
    // above do not come from the fixture.
    writeBytes(dir / "ok.safetensors", fileWithHeader(good, eight));
    EXPECT_EQ(loadSafetensors((dir / "ok.safetensors").string()).arrays.at("w").toVector<float>(),
              (std::vector<float>{0, 0}));
}

TEST(SafetensorsTest, AFileWrittenByPythonsStructModuleLoads) {
    // A non-zero status, from a missing interpreter or a failed import, skips the test instead of
    // failing it.
    if (std::system("python3 -c 'import struct, json' >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "python3 is not available";
    }
    TempDir dir;
    const auto script = dir / "write.py";
    const auto out = dir / "py.safetensors";
    // The "<" in the pack formats means little-endian without padding, on any host.
    brevon::testing::writeTextFile(script, R"PY(
import json, struct, sys
tensors = [
    ("emb", "F32", [2, 2], struct.pack("<4f", 1.0, -2.5, 3.0, 0.125)),
    ("ids", "I64", [3], struct.pack("<3q", 7, -1, 1 << 40)),
    ("scale", "BF16", [2], struct.pack("<2H", 0x4208, 0xBF80)),
    ("half", "F16", [1], struct.pack("<e", 65504.0)),
    ("mask", "BOOL", [3], bytes([1, 0, 1])),
    ("fp8", "F8_E4M3", [3], bytes([0x38, 0xC0, 0x01])),
    ("packed", "U32", [1], struct.pack("<I", 0xDEADBEEF)),
]
header, data = {"__metadata__": {"format": "pt"}}, b""
for name, dtype, shape, raw in tensors:
    header[name] = {"dtype": dtype, "shape": shape, "data_offsets": [len(data), len(data) + len(raw)]}
    data += raw
text = json.dumps(header).encode()
with open(sys.argv[1], "wb") as f:
    f.write(struct.pack("<Q", len(text)) + text + data)
)PY");
    ASSERT_EQ(std::system(("python3 " + script.string() + " " + out.string()).c_str()), 0);
    Safetensors st = loadSafetensors(out.string());
    EXPECT_EQ(st.metadata.at("format"), "pt");
    EXPECT_EQ(st.arrays.at("emb").toVector<float>(), (std::vector<float>{1.0f, -2.5f, 3.0f, 0.125f}));
    EXPECT_EQ(st.arrays.at("emb").shape(), (Shape{2, 2}));
    EXPECT_EQ(st.arrays.at("ids").dtype(), int64);
    // 1 << 40 would not survive a detour through 32 bits, and -1 would not survive an unsigned
    // one.
    EXPECT_EQ(st.arrays.at("ids").toVector<int64_t>(), (std::vector<int64_t>{7, -1, int64_t{1} << 40}));
    EXPECT_EQ(st.arrays.at("scale").dtype(), bfloat16);
    EXPECT_EQ(st.arrays.at("scale").toVector<float>(), (std::vector<float>{34.0f, -1.0f}));
    EXPECT_EQ(st.arrays.at("half").item<float>(), 65504.0f);
    EXPECT_EQ(st.arrays.at("mask").toVector<bool>(), (std::vector<bool>{true, false, true}));
    // The eight-bit floats come back as bf16, whose wider exponent and mantissa hold them exactly,
    // down to the subnormal 2^-9 = 0.001953125.
    EXPECT_EQ(st.arrays.at("fp8").dtype(), bfloat16);
    EXPECT_EQ(st.arrays.at("fp8").toVector<float>(), (std::vector<float>{1.0f, -2.0f, 0.001953125f}));
    EXPECT_EQ(st.arrays.at("packed").item<uint32_t>(), 0xDEADBEEFu);
}

}  // namespace
}  // namespace tensor::io

#include "tensor/memory.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>

#include "tensor/eval.h"
#include "tensor/ops.h"
#include "tensor/random.h"

namespace tensor {
namespace {

TEST(MemoryTest, CountersTrackLiveBuffersAndThePeakUntilReset) {
    clearCache();
    const size_t base = activeMemory();
    resetPeakMemory();
    {
        Array a = zeros({1024, 1024});  // 4 MiB
        EXPECT_GE(activeMemory(), base + (4u << 20));
        EXPECT_GE(peakMemory(), activeMemory());
    }
    EXPECT_LE(activeMemory(), base + 4096);  // other tests may run in parallel processes, not threads
    EXPECT_GE(peakMemory(), base + (4u << 20));
    EXPECT_GT(cacheMemory(), 0u);  // the freed block is kept for reuse
    resetPeakMemory();
    EXPECT_LT(peakMemory(), base + (4u << 20));
    const size_t old = setCacheLimit(0);
    EXPECT_EQ(cacheMemory(), 0u);
    setCacheLimit(old);
    const size_t oldLimit = setMemoryLimit(123);
    EXPECT_EQ(memoryLimit(), 123u);
    setMemoryLimit(oldLimit);
}

// Freed blocks come back for the next buffer of their capacity, small (listed by size) and large (kept in
// a tree) alike, and a lower limit gives the largest back first.
TEST(MemoryTest, FreedBuffersAreReusedByCapacityAndTrimmedLargestFirst) {
    clearCache();
    const size_t old = setCacheLimit(size_t{1} << 30);
    for (int32_t floats : {1024, 16384, 1 << 20, 2 << 20}) {  // 4 KiB, 64 KiB, 4 MiB (the last indexed), 8 MiB
        const void* first = nullptr;
        {
            Array a = Array::uninitialized({floats}, float32);
            first = a.rawData();
        }
        EXPECT_EQ(cacheMemory(), static_cast<size_t>(floats) * 4) << floats << " floats";
        {
            Array b = Array::uninitialized({floats}, float32);
            EXPECT_EQ(b.rawData(), first) << floats << " floats: the freed block is taken again";
            EXPECT_EQ(cacheMemory(), 0u);
        }
        clearCache();
    }
    { Array small = Array::uninitialized({16384}, float32), large = Array::uninitialized({2 << 20}, float32); }
    EXPECT_EQ(cacheMemory(), (size_t{64} << 10) + (size_t{8} << 20));
    setCacheLimit(size_t{1} << 20);
    EXPECT_EQ(cacheMemory(), size_t{64} << 10) << "the 8 MiB block goes first";
    clearCache();
    EXPECT_EQ(cacheMemory(), 0u);
    setCacheLimit(old);
}

// What /proc/self/smaps says of the mapping holding `p` under `field` ("THPeligible"), empty where it has none.
std::string smapsField(const void* p, const std::string& field) {
    std::ifstream smaps("/proc/self/smaps");
    const auto at = reinterpret_cast<uintptr_t>(p);
    bool inside = false;
    for (std::string line; std::getline(smaps, line);) {
        uintptr_t begin = 0, end = 0;
        if (std::sscanf(line.c_str(), "%lx-%lx ", &begin, &end) == 2 && line.find(':') > line.find(' ')) {
            inside = begin <= at && at < end;
            continue;
        }
        if (inside && line.rfind(field + ":", 0) == 0) return line.substr(field.size() + 1);
    }
    return {};
}

// The bounds of the mapping holding `p`, if one does.
std::optional<std::pair<uintptr_t, uintptr_t>> mappingOf(const void* p) {
    std::ifstream maps("/proc/self/maps");
    const auto at = reinterpret_cast<uintptr_t>(p);
    for (std::string line; std::getline(maps, line);) {
        uintptr_t begin = 0, end = 0;
        if (std::sscanf(line.c_str(), "%lx-%lx ", &begin, &end) == 2 && begin <= at && at < end)
            return std::pair{begin, end};
    }
    return std::nullopt;
}

// Streamed storages of 2 MiB and more (copies of weights) are mappings of their own, aligned to 2 MiB and
// advised as huge pages (where the system offers them on advice), counted as array memory and unmapped when
// freed, not cached; a smaller one is an ordinary block.
TEST(MemoryTest, StreamedStoragesAreAlignedMappingsAdvisedAsHugePages) {
    clearCache();
    std::ifstream thp("/sys/kernel/mm/transparent_hugepage/enabled");
    const std::string modes((std::istreambuf_iterator<char>(thp)), {});
    for (size_t bytes : {size_t{2} << 20, (size_t{5} << 20) + 4000}) {
        const size_t before = activeMemory();
        const void* at = nullptr;
        std::optional<std::pair<uintptr_t, uintptr_t>> mapped;
        {
            const auto storage = detail::Storage::allocate(bytes, true);
            at = storage->data();
            mapped = mappingOf(at);
            EXPECT_EQ(reinterpret_cast<uintptr_t>(at) % (size_t{2} << 20), 0u) << bytes << " bytes";
            EXPECT_GE(activeMemory(), before + bytes);
            std::memset(storage->data(), 1, bytes);
            const std::string eligible = smapsField(at, "THPeligible");
            if (!eligible.empty() && modes.find("[never]") == std::string::npos) {
                EXPECT_NE(eligible.find('1'), std::string::npos) << bytes << " bytes: " << eligible;
            }
        }
        EXPECT_LE(activeMemory(), before);
        EXPECT_EQ(cacheMemory(), 0u) << bytes << " bytes";
        // Unmapped: nothing holds the address now, or another mapping of the process's threads (the system may
        // hand the freed range to the next mapping at once).
        const auto now = mappingOf(at);
        EXPECT_TRUE(!now || now != mapped) << bytes << " bytes: the freed storage is unmapped";
    }
    {
        const auto small = detail::Storage::allocate(size_t{64} << 10, true);
        EXPECT_NE(small->data(), nullptr);
    }
    EXPECT_EQ(cacheMemory(), size_t{64} << 10) << "a small streamed storage is an ordinary block";
    clearCache();
}

TEST(MemoryTest, DeferredParametersOfAnEightBillionParameterModelCostOnlyBookkeeping) {
    // Qwen3-8B shapes: 36 layers, hidden 4096, 32 query and 8 KV heads of 128, MLP 12288, vocabulary 151936.
    const size_t before = activeMemory();
    resetPeakMemory();
    std::vector<Array> params;
    auto param = [&](Shape shape) {
        const float scale = 0.02f;
        params.push_back(
            Array::deferred(shape, float32, [shape, scale] { return random::uniform(-scale, scale, shape); }));
    };
    param({151936, 4096});
    for (int layer = 0; layer < 36; ++layer) {
        param({4096, 4096});
        param({1024, 4096});
        param({1024, 4096});
        param({4096, 4096});
        param({128});
        param({128});
        param({12288, 4096});
        param({12288, 4096});
        param({4096, 12288});
        param({4096});
        param({4096});
    }
    param({4096});
    size_t elements = 0;
    for (const Array& p : params) elements += p.size();
    EXPECT_GT(elements, size_t{7'000'000'000});
    // Replacing a placeholder never computes it.
    params[1] = ones({4096, 4096}, bfloat16);
    EXPECT_LT(peakMemory() - before, size_t{64} << 20);
    EXPECT_FALSE(params[0].isMaterialized());
    // A small placeholder materialises on first read.
    Array& norm = params.back();
    eval(norm);
    EXPECT_TRUE(norm.isMaterialized());
    EXPECT_LE(max(abs(norm)).item<float>(), 0.02f);
}

TEST(MemoryTest, TheCpuReportsNoWiredDeviceAndTheSeamsAreInjectable) {
    EXPECT_EQ(deviceInfo().type, "cpu");
    EXPECT_EQ(deviceInfo().maxRecommendedWorkingSetSize, 0u);
    setDeviceReportForTesting([] { return DeviceReport{"gpu", size_t{48} << 30}; });
    EXPECT_EQ(deviceInfo().type, "gpu");
    EXPECT_EQ(deviceInfo().maxRecommendedWorkingSetSize, size_t{48} << 30);
    setDeviceReportForTesting({});
    size_t limit = 0;
    setWiredLimitSetterForTesting([&](size_t bytes) {
        if (bytes > 100) throw std::runtime_error("refused");
        std::swap(limit, bytes);
        return bytes;
    });
    EXPECT_EQ(setWiredLimit(50), 0u);
    EXPECT_THROW(setWiredLimit(500), std::runtime_error);
    EXPECT_EQ(limit, 50u);
    setWiredLimitSetterForTesting({});
    std::lock_guard outer(evaluationLock());
    std::lock_guard inner(evaluationLock());  // recursive
}

}  // namespace
}  // namespace tensor

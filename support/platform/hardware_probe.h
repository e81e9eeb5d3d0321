#pragma once

// The machine the daemon runs on: facts read from the system (no subprocesses), and the rules that turn them
// into a support level with explanations and a recommended concurrency. Facts and rules are apart so that the
// rules can be run on any facts; the companion app uses the same ones.
//
// The report keeps the keys the companion app reads, with Linux values: `macOSVersion` names the OS
// (PRETTY_NAME, else VERSION_ID, else the kernel release; the app's own probe does the same), `macOSBuild`
// the kernel release, and `isAppleSilicon` / `appleSiliconChip` say whether the CPU has what the CPU back
// end needs (x86-64 with AVX2 and FMA) and name it.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "support/json/json.h"

namespace brevon::platform {

// What the system says; absent (or 0) where it could not be read.
struct HardwareFacts {
    std::optional<std::string> osVersionID;     // VERSION_ID of /etc/os-release
    std::optional<std::string> osPrettyName;    // PRETTY_NAME of /etc/os-release
    std::optional<std::string> kernelRelease;   // uname(2) release
    std::optional<std::string> machine;         // uname(2) machine, such as "x86_64"
    std::optional<std::string> cpuModelName;    // the first "model name" of /proc/cpuinfo
    std::set<std::string> cpuFlags;             // the first "flags" of /proc/cpuinfo
    std::int64_t cpuCount = 0;                  // CPUs this process may run on
    std::int64_t totalMemoryBytes = 0;          // MemTotal of /proc/meminfo
    std::optional<std::int64_t> freeDiskBytes;  // free to unprivileged users, on the home directory's file system
    std::optional<std::string> hostname;

    bool operator==(const HardwareFacts&) const = default;
};

// Gigabytes of the report are 2^30 bytes; below this much memory the machine is underspec.
inline constexpr double kBytesPerGB = 1073741824.0;
inline constexpr double kMinimumMemoryGB = 12.0;

enum class HardwareSupportLevel { supported, underspec, unsupported };
std::string_view toString(HardwareSupportLevel level);

struct HardwareReport {
    std::string macOSVersion;
    std::string macOSBuild;
    std::string cpuBrand;
    std::int64_t cpuCores = 0;
    std::int64_t totalMemoryBytes = 0;
    double totalMemoryGB = 0;
    std::optional<std::int64_t> freeDiskBytes;
    bool isAppleSilicon = false;
    std::string hostname;
    std::optional<std::string> appleSiliconChip;
    std::string chipTier;
    HardwareSupportLevel supportLevel = HardwareSupportLevel::unsupported;
    std::vector<std::string> supportNotes;
    std::int64_t recommendedConcurrency = 1;
    std::int64_t recommendedMaxQueueDepth = 4;

    // Keys in field order; absent optionals left out.
    json::Json toJson() const;
    bool operator==(const HardwareReport&) const = default;
};

namespace HardwareProbe {

// The facts of this machine, read afresh. Never fails.
HardwareFacts facts();

// The report of this machine, probed afresh. Never fails.
HardwareReport report();

// The rules: support level and notes (CPU, memory, system, in this order), tier and recommendations.
HardwareReport report(const HardwareFacts& facts);

// Whether the CPU can run the CPU back end: machine "x86_64" with the "avx2" and "fma" flags.
bool hasSupportedCPU(const HardwareFacts& facts);

// What was found instead of a supported CPU (meaningful only without one), for the notes: the machine
// ("aarch64", "unknown") or, on x86-64, "x86-64 without AVX2 and FMA" / "... AVX2" / "... FMA".
std::string detectedCPU(const HardwareFacts& facts);

// "base" (1-4 CPUs), "pro" (5-8), "max" (9-16), "ultra" (17 or more) with a supported CPU; "unknown" without
// one or with 0 CPUs.
std::string chipTier(std::int64_t cpuCount, bool supportedCPU);

// trunc((memoryGB - 10) * 2), at least 1 and at most the tier's cap: base 3, pro 5, max 8, ultra 14,
// unknown 2.
std::int64_t recommendedConcurrency(double memoryGB, std::string_view tier);

// ---- Readers of the system files, for the facts

// KEY=value lines; values unquoted ('...' as is, "..." with \" \\ \$ \` escapes); comments and blank lines
// skipped.
std::vector<std::pair<std::string, std::string>> parseOSRelease(std::string_view text);
// The first "model name" and the first "flags" of /proc/cpuinfo text.
void parseCPUInfo(std::string_view text, HardwareFacts& facts);
// MemTotal in bytes, 0 when absent or malformed.
std::int64_t parseMemTotal(std::string_view text);

}  // namespace HardwareProbe

}  // namespace brevon::platform

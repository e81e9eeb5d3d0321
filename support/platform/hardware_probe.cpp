/*
 * Collects facts about the machine from /etc/os-release, /proc and system calls, then derives a
 * support report from them. A source that cannot be read leaves its fact absent or 0 instead of
 * failing the probe. facts() does the reading and passes file text to the parsers, while
 * report(facts) works on its argument alone. There the CPU check comes first, because the level,
 * the tier and, through the tier, the concurrency depend on it.
 */
#include "support/platform/hardware_probe.h"

#include <pwd.h>
#include <sched.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>

#include "support/files/files.h"

namespace brevon::platform {

namespace {

constexpr int kMinimumKernelMajor = 5, kMinimumKernelMinor = 10;

// The result points into the argument's storage and lasts only as long as that; text of nothing
// but blanks gives an empty view.
std::string_view trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

// Blank text counts as absent, but text that is kept keeps its outer spaces.
std::optional<std::string> nonEmpty(std::optional<std::string> value) {
    if (value && trimmed(*value).empty()) return std::nullopt;
    return value;
}

// A FileError becomes an absent value, so facts() can go on with its next source; other exceptions
// pass through.
std::optional<std::string> readSmallFile(const char* path) {
    try {
        return files::readFile(path);
    } catch (const files::FileError&) {
        return std::nullopt;
    }
}

std::int64_t usableCPUCount() {
    // The affinity mask can be wider than the static cpu_set_t on large machines; grow it until it fits.
    for (int cpus = CPU_SETSIZE; cpus <= (1 << 16); cpus *= 2) {
        cpu_set_t* set = CPU_ALLOC(cpus);
        if (set == nullptr) break;
        const std::size_t size = CPU_ALLOC_SIZE(cpus);
        CPU_ZERO_S(size, set);
        const int result = ::sched_getaffinity(0, size, set);
        const int count = result == 0 ? CPU_COUNT_S(size, set) : 0;
        // Saved before CPU_FREE, which may change errno.
        const int error = errno;
        CPU_FREE(set);
        if (result == 0 && count > 0) return count;
        // EINVAL means the kernel's mask is wider than the set, so the next round doubles it, with
        // glibc from 1024 CPUs to 2048. Any other failure, or an empty mask, leaves the loop for
        // the count below.
        if (result != 0 && error == EINVAL) continue;
        break;
    }
    // This count ignores the affinity mask, so it can exceed what the process may use. If it fails
    // too, the result is 0, for which chipTier() gives "unknown".
    const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? online : 0;
}

std::optional<std::string> homeDirectory() {
    // An empty HOME counts as unset. The passwd entry is in static storage that later calls may
    // overwrite, so its path is copied.
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return std::string(home);
    if (const passwd* entry = ::getpwuid(::getuid()); entry != nullptr && entry->pw_dir != nullptr) {
        return std::string(entry->pw_dir);
    }
    return std::nullopt;
}

std::optional<std::int64_t> freeDiskBytesOfHome() {
    const auto home = homeDirectory();
    if (!home) return std::nullopt;
    struct statvfs info {};
    if (::statvfs(home->c_str(), &info) != 0) return std::nullopt;
    // f_bavail counts blocks of f_frsize bytes: 1000 blocks of 4096 give 4096000. The product is
    // unsigned, so it is capped below before the conversion to a signed type.
    const unsigned long long bytes = static_cast<unsigned long long>(info.f_bavail) * info.f_frsize;
    if (bytes > static_cast<unsigned long long>(std::numeric_limits<std::int64_t>::max())) {
        return std::numeric_limits<std::int64_t>::max();
    }
    return static_cast<std::int64_t>(bytes);
}

std::optional<std::string> hostName() {
    char buffer[256] = {};
    // The last byte is held back and stays zero, so the buffer is terminated even if a long name
    // is cut off.
    if (::gethostname(buffer, sizeof buffer - 1) != 0) return std::nullopt;
    return nonEmpty(std::string(buffer));
}

// The leading "major.minor" of a kernel release ("6.1.0-28-amd64" gives 6 and 1).
std::optional<std::pair<int, int>> kernelVersion(std::string_view release) {
    int major = 0, minor = 0;
    const char* end = release.data() + release.size();
    // For "6.1.0-28-amd64" this reads 6 and stops at the dot; the second call reads 1 and stops at
    // the next dot. The rest is ignored, but a release without a dot after the major number gives
    // nothing.
    auto [afterMajor, majorError] = std::from_chars(release.data(), end, major);
    if (majorError != std::errc() || afterMajor == end || *afterMajor != '.') return std::nullopt;
    auto [afterMinor, minorError] = std::from_chars(afterMajor + 1, end, minor);
    if (minorError != std::errc()) return std::nullopt;
    return std::pair{major, minor};
}

std::string oneDecimal(double value) {
    char text[64];
    std::snprintf(text, sizeof text, "%.1f", value);
    return text;
}

}  // namespace

std::string_view toString(HardwareSupportLevel level) {
    switch (level) {
        case HardwareSupportLevel::supported:
            return "supported";
        case HardwareSupportLevel::underspec:
            return "underspec";
        case HardwareSupportLevel::unsupported:
            return "unsupported";
    }
    // Reached only by a value outside the enumerators, such as one made by a cast.
    return "unsupported";
}

json::Json HardwareReport::toJson() const {
    json::Json json = json::Json::object();
    json["macOSVersion"] = macOSVersion;
    json["macOSBuild"] = macOSBuild;
    json["cpuBrand"] = cpuBrand;
    json["cpuCores"] = cpuCores;
    json["totalMemoryBytes"] = totalMemoryBytes;
    json["totalMemoryGB"] = totalMemoryGB;
    json::setOptional(json, "freeDiskBytes", freeDiskBytes);
    json["isAppleSilicon"] = isAppleSilicon;
    json["hostname"] = hostname;
    json::setOptional(json, "appleSiliconChip", appleSiliconChip);
    json["chipTier"] = chipTier;
    // Written as a word, so reordering the enum does not change the JSON.
    json["supportLevel"] = std::string(toString(supportLevel));
    json["supportNotes"] = supportNotes;
    json["recommendedConcurrency"] = recommendedConcurrency;
    json["recommendedMaxQueueDepth"] = recommendedMaxQueueDepth;
    return json;
}

namespace HardwareProbe {

std::vector<std::pair<std::string, std::string>> parseOSRelease(std::string_view text) {
    std::vector<std::pair<std::string, std::string>> entries;
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view line = trimmed(text.substr(0, end));
        // The text moves on before any check of the line, so each continue below still makes
        // progress. A last line without a newline leaves the text empty and ends the loop.
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (line.empty() || line.front() == '#') continue;
        const auto equals = line.find('=');
        if (equals == std::string_view::npos || equals == 0) continue;
        std::string key(line.substr(0, equals));
        std::string_view raw = line.substr(equals + 1);
        std::string value;
        // The size test keeps a lone quote from serving as both the opening and the closing one.
        if (raw.size() >= 2 && raw.front() == '\'' && raw.back() == '\'') {
            value = raw.substr(1, raw.size() - 2);
        } else if (raw.size() >= 2 && raw.front() == '"' && raw.back() == '"') {
            raw = raw.substr(1, raw.size() - 2);
            for (std::size_t i = 0; i < raw.size(); ++i) {
                // A backslash is dropped only before a quote, backslash, dollar or backtick: a\$b
                // becomes a$b, while a\nb keeps its backslash.
                if (raw[i] == '\\' && i + 1 < raw.size() &&
                    std::string_view("\"\\$`").find(raw[i + 1]) != std::string_view::npos) {
                    ++i;
                }
                value += raw[i];
            }
        } else {
            value = raw;
        }
        entries.emplace_back(std::move(key), std::move(value));
    }
    return entries;
}

void parseCPUInfo(std::string_view text, HardwareFacts& facts) {
    bool haveFlags = false;
    // The file repeats these keys for each processor, so reading stops once both are found.
    while (!text.empty() && (!facts.cpuModelName || !haveFlags)) {
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        const std::string_view key = trimmed(line.substr(0, colon));
        const std::string_view value = trimmed(line.substr(colon + 1));
        // A blank model name leaves the field absent, so a later one can still fill it.
        if (key == "model name" && !facts.cpuModelName) {
            facts.cpuModelName = nonEmpty(std::string(value));
        } else if (key == "flags" && !haveFlags) {
            haveFlags = true;
            std::string_view rest = value;
            while (!rest.empty()) {
                const auto space = rest.find_first_of(" \t");
                // With two blanks in a row the position is 0, and no empty flag is added. For the
                // last word it is npos, which takes all that remains.
                if (space != 0) facts.cpuFlags.emplace(rest.substr(0, space));
                if (space == std::string_view::npos) break;
                rest = rest.substr(space + 1);
            }
        }
    }
}

std::int64_t parseMemTotal(std::string_view text) {
    const auto at = text.find("MemTotal:");
    // Only the first occurrence is examined, and it must begin a line.
    if (at == std::string_view::npos || (at > 0 && text[at - 1] != '\n')) return 0;
    // 9 is the length of "MemTotal:". Without a newline the computed length is huge, and substr
    // cuts it to the end of the text.
    std::string_view rest = trimmed(text.substr(at + 9, text.find('\n', at) - at - 9));
    std::int64_t kilobytes = 0;
    auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), kilobytes);
    // The number must be followed by kB and nothing else: "16384 kB" passes and becomes 16777216
    // bytes, while "16384" alone gives 0.
    if (error != std::errc() || kilobytes < 0 ||
        trimmed(std::string_view(end, rest.data() + rest.size() - end)) != "kB") {
        return 0;
    }
    // Tested before multiplying, since signed overflow is undefined.
    if (kilobytes > std::numeric_limits<std::int64_t>::max() / 1024) return 0;
    return kilobytes * 1024;
}

HardwareFacts facts() {
    HardwareFacts facts;
    if (auto osRelease = readSmallFile("/etc/os-release")) {
        // Entries come in file order, so the last of several equal keys wins, even if its blank
        // value makes the fact absent.
        for (auto& [key, value] : parseOSRelease(*osRelease)) {
            if (key == "VERSION_ID") facts.osVersionID = nonEmpty(value);
            if (key == "PRETTY_NAME") facts.osPrettyName = nonEmpty(value);
        }
    }
    struct utsname names {};
    if (::uname(&names) == 0) {
        facts.kernelRelease = nonEmpty(std::string(names.release));
        facts.machine = nonEmpty(std::string(names.machine));
    }
    if (auto cpuinfo = readSmallFile("/proc/cpuinfo")) parseCPUInfo(*cpuinfo, facts);
    facts.cpuCount = usableCPUCount();
    if (auto meminfo = readSmallFile("/proc/meminfo")) facts.totalMemoryBytes = parseMemTotal(*meminfo);
    facts.freeDiskBytes = freeDiskBytesOfHome();
    facts.hostname = hostName();
    return facts;
}

// An absent machine compares unequal to the string, so an unread one counts as unsupported.
bool hasSupportedCPU(const HardwareFacts& facts) {
    return facts.machine == "x86_64" && facts.cpuFlags.contains("avx2") && facts.cpuFlags.contains("fma");
}

std::string detectedCPU(const HardwareFacts& facts) {
    if (facts.machine != "x86_64") return facts.machine.value_or("unknown");
    const bool avx2 = facts.cpuFlags.contains("avx2"), fma = facts.cpuFlags.contains("fma");
    return std::string("x86-64 without ") + (!avx2 && !fma ? "AVX2 and FMA" : !avx2 ? "AVX2" : "FMA");
}

std::string chipTier(std::int64_t cpuCount, bool supportedCPU) {
    if (!supportedCPU || cpuCount <= 0) return "unknown";
    if (cpuCount <= 4) return "base";
    if (cpuCount <= 8) return "pro";
    if (cpuCount <= 16) return "max";
    return "ultra";
}

std::int64_t recommendedConcurrency(double memoryGB, std::string_view tier) {
    // A tier name not listed here gets the same cap as "unknown", 2.
    const std::int64_t cap = tier == "base" ? 3 : tier == "pro" ? 5 : tier == "max" ? 8 : tier == "ultra" ? 14 : 2;
    // With 12 GB this is 4, which "base" cuts to 3 and "pro" keeps. With 10.4 GB, 0.8 truncates to
    // 0 and the result is 1.
    const double scaled = std::trunc((memoryGB - 10.0) * 2.0);
    if (!(scaled >= 1.0)) return 1;  // also NaN
    // Compared as doubles first, so only a value below the cap is cast; casting one too large for
    // the integer would be undefined.
    return scaled >= static_cast<double>(cap) ? cap : static_cast<std::int64_t>(scaled);
}

HardwareReport report(const HardwareFacts& facts) {
    HardwareReport report;
    report.macOSVersion =
        facts.osPrettyName.value_or(facts.osVersionID.value_or(facts.kernelRelease.value_or("unknown")));
    report.macOSBuild = facts.kernelRelease.value_or("unknown");
    report.cpuBrand = facts.cpuModelName.value_or("unknown");
    report.cpuCores = facts.cpuCount;
    report.totalMemoryBytes = facts.totalMemoryBytes;
    report.totalMemoryGB = static_cast<double>(facts.totalMemoryBytes) / kBytesPerGB;
    report.freeDiskBytes = facts.freeDiskBytes;
    report.hostname = facts.hostname.value_or("unknown");

    const bool supportedCPU = hasSupportedCPU(facts);
    report.isAppleSilicon = supportedCPU;
    if (supportedCPU) {
        report.appleSiliconChip = report.cpuBrand;
        report.supportLevel = HardwareSupportLevel::supported;
    } else {
        report.supportLevel = HardwareSupportLevel::unsupported;
        report.supportNotes.push_back("Brevon Server requires an x86-64 CPU with AVX2 and FMA. Detected " +
                                      detectedCPU(facts) + ".");
    }

    if (report.totalMemoryGB < kMinimumMemoryGB) {
        // The level drops to underspec only from supported, so little memory cannot raise an
        // unsupported CPU. The note is added either way, also when the memory could not be read
        // and is 0.
        if (supportedCPU) report.supportLevel = HardwareSupportLevel::underspec;
        report.supportNotes.push_back("Brevon Server is recommended on machines with 16 GB RAM or more. Detected " +
                                      oneDecimal(report.totalMemoryGB) + " GB.");
    }

    const auto kernel = facts.kernelRelease ? kernelVersion(*facts.kernelRelease) : std::nullopt;
    // Pairs compare the major number first, so 5.9 is too old and 6.1 is enough. A release that is
    // absent or cannot be parsed counts as too old. This comes after the memory rule because it
    // overrides underspec.
    if (!kernel || *kernel < std::pair{kMinimumKernelMajor, kMinimumKernelMinor}) {
        report.supportLevel = HardwareSupportLevel::unsupported;
        report.supportNotes.push_back("Brevon Server requires Linux 5.10 or later. Detected Linux " +
                                      facts.kernelRelease.value_or("unknown") + ".");
    }

    report.chipTier = chipTier(facts.cpuCount, supportedCPU);
    // Needs the tier set just above, as the tier picks the cap.
    report.recommendedConcurrency = recommendedConcurrency(report.totalMemoryGB, report.chipTier);
    report.recommendedMaxQueueDepth = 4 * report.recommendedConcurrency;
    return report;
}

HardwareReport report() { return report(facts()); }

}  // namespace HardwareProbe

}  // namespace brevon::platform

/*
 * Follows machine facts through the support rules to the report and its JSON form. Most cases pass
 * hand-built facts or text to HardwareProbe, so their results don't depend on the host. The last
 * test probes the real machine and compares the outcome with commands such as uname and nproc, so
 * it needs a Linux host that provides them.
 */
#include "support/platform/hardware_probe.h"

#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>

#include "tests/testing/test_support.h"

namespace brevon::platform {
namespace {

// Two to the power of 30 bytes. The notes print "GB" but count in this unit: 8 * GiB is reported
// as 8.0 GB.
constexpr std::int64_t GiB = 1073741824;

// A baseline whose CPU and default kernel meet the requirements, so a row's result can be traced
// to the memory, CPU count or kernel it passes in.
HardwareFacts machine(std::int64_t memoryBytes, std::int64_t cpus, std::string kernel = "6.1.0-28-amd64") {
    HardwareFacts facts;
    facts.osVersionID = "12";
    facts.osPrettyName = "Debian GNU/Linux 12 (bookworm)";
    facts.kernelRelease = std::move(kernel);
    facts.machine = "x86_64";
    facts.cpuModelName = "AMD EPYC 7B13";
    facts.cpuFlags = {"fpu", "sse2", "avx", "avx2", "fma"};
    facts.cpuCount = cpus;
    facts.totalMemoryBytes = memoryBytes;
    facts.freeDiskBytes = 5 * GiB;
    facts.hostname = "build-host";
    return facts;
}

// Works on its own copy of the facts, and erasing a flag that isn't in the set does nothing.
HardwareFacts without(HardwareFacts facts, std::initializer_list<const char*> flags) {
    for (const char* flag : flags) facts.cpuFlags.erase(flag);
    return facts;
}

// Rows append the detected part and the final full stop, so notes are compared as whole strings.
const std::string kCPUNote = "Brevon Server requires an x86-64 CPU with AVX2 and FMA. Detected ";
const std::string kMemoryNote = "Brevon Server is recommended on machines with 16 GB RAM or more. Detected ";
const std::string kSystemNote = "Brevon Server requires Linux 5.10 or later. Detected Linux ";

TEST(HardwareProbeTest, RulesDecideSupportTierAndConcurrencyFromTheFacts) {
    HardwareFacts aarch64 = machine(16 * GiB, 8);
    aarch64.machine = "aarch64";
    struct Row {
        const char* name;
        HardwareFacts facts;
        HardwareSupportLevel level;
        std::vector<std::string> notes;
        std::string tier;
        std::int64_t concurrency;
    };
    using enum HardwareSupportLevel;
    // Unsupported outranks underspec, and notes keep the order CPU, memory, kernel. Kernel
    // versions must compare as numbers, since as text 5.10 would sort before 5.9. The memory note
    // recommends 16 GB, yet 12 GiB exactly already counts as supported. The tier follows the CPU
    // count, or is "unknown" when the CPU is unsupported or the count is 0. Concurrency doesn't
    // follow CPUs alone: 17 CPUs with 12 GiB give 4, while 12 CPUs with 36 GiB give 8.
    const Row rows[] = {
        {"16 GiB, 4 CPUs", machine(16 * GiB, 4), supported, {}, "base", 3},
        {"8 GiB", machine(8 * GiB, 4), underspec, {kMemoryNote + "8.0 GB."}, "base", 1},
        {"36 GiB, 12 CPUs", machine(36 * GiB, 12), supported, {}, "max", 8},
        {"192 GiB, 64 CPUs", machine(192 * GiB, 64), supported, {}, "ultra", 14},
        {"24 GiB, 6 CPUs", machine(24 * GiB, 6), supported, {}, "pro", 5},
        {"10.4 GiB",
         machine(static_cast<std::int64_t>(10.4 * GiB), 8),
         underspec,
         {kMemoryNote + "10.4 GB."},
         "pro",
         1},
        {"12 GiB exactly", machine(12 * GiB, 17), supported, {}, "ultra", 4},
        {"no AVX2",
         without(machine(16 * GiB, 8), {"avx2"}),
         unsupported,
         {kCPUNote + "x86-64 without AVX2."},
         "unknown",
         2},
        {"no FMA",
         without(machine(16 * GiB, 8), {"fma"}),
         unsupported,
         {kCPUNote + "x86-64 without FMA."},
         "unknown",
         2},
        {"neither",
         without(machine(16 * GiB, 8), {"fma", "avx2"}),
         unsupported,
         {kCPUNote + "x86-64 without AVX2 and FMA."},
         "unknown",
         2},
        {"aarch64", aarch64, unsupported, {kCPUNote + "aarch64."}, "unknown", 2},
        {"kernel 4.19 with 8 GiB",
         machine(8 * GiB, 4, "4.19.0-27-amd64"),
         unsupported,
         {kMemoryNote + "8.0 GB.", kSystemNote + "4.19.0-27-amd64."},
         "base",
         1},
        {"kernel 5.10", machine(16 * GiB, 4, "5.10.0"), supported, {}, "base", 3},
        {"kernel 5.9", machine(16 * GiB, 4, "5.9.16"), unsupported, {kSystemNote + "5.9.16."}, "base", 3},
        {"0 CPUs", machine(16 * GiB, 0), supported, {}, "unknown", 2},
        {"all facts unreadable",
         HardwareFacts{},
         unsupported,
         {kCPUNote + "unknown.", kMemoryNote + "0.0 GB.", kSystemNote + "unknown."},
         "unknown",
         1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        HardwareReport report = HardwareProbe::report(row.facts);
        EXPECT_EQ(report.supportLevel, row.level);
        EXPECT_EQ(report.supportNotes, row.notes);
        EXPECT_EQ(report.chipTier, row.tier);
        EXPECT_EQ(report.recommendedConcurrency, row.concurrency);
        EXPECT_EQ(report.recommendedMaxQueueDepth, 4 * row.concurrency);
        const bool supportedCPU = HardwareProbe::hasSupportedCPU(row.facts);
        // Despite its name, this flag is true exactly when the CPU is supported, so an x86-64
        // machine with AVX2 and FMA sets it. The chip field then repeats the CPU brand and is
        // otherwise empty.
        EXPECT_EQ(report.isAppleSilicon, supportedCPU);
        EXPECT_EQ(report.appleSiliconChip, supportedCPU ? std::optional<std::string>(report.cpuBrand) : std::nullopt);
    }
}

TEST(HardwareProbeTest, ReportKeepsEveryKeyAndFallsBackToUnknown) {
    // Comparing the dumped text fixes the key order as well as the values. The macOS keys carry
    // the Linux distribution name and kernel release. The first raw string needs the json
    // delimiter because the text (bookworm)" would end a plain one.
    json::Json known = HardwareProbe::report(machine(16 * GiB, 4)).toJson();
    EXPECT_EQ(
        known.dump(),
        R"json({"macOSVersion":"Debian GNU/Linux 12 (bookworm)","macOSBuild":"6.1.0-28-amd64",)json"
        R"("cpuBrand":"AMD EPYC 7B13","cpuCores":4,)"
        R"("totalMemoryBytes":17179869184,"totalMemoryGB":16.0,"freeDiskBytes":5368709120,)"
        R"("isAppleSilicon":true,"hostname":"build-host","appleSiliconChip":"AMD EPYC 7B13","chipTier":"base",)"
        R"("supportLevel":"supported","supportNotes":[],"recommendedConcurrency":3,"recommendedMaxQueueDepth":12})");

    // Missing strings become "unknown" and missing counts become 0, but the two optional fields
    // leave their keys out entirely.
    HardwareReport unknown = HardwareProbe::report(HardwareFacts{});
    json::Json json = unknown.toJson();
    for (const char* key : {"macOSVersion", "macOSBuild", "cpuBrand", "hostname"}) EXPECT_EQ(json[key], "unknown");
    EXPECT_EQ(json["cpuCores"], 0);
    EXPECT_EQ(json["totalMemoryBytes"], 0);
    EXPECT_FALSE(json.contains("freeDiskBytes"));
    EXPECT_FALSE(json.contains("appleSiliconChip"));

    // The version falls back from the pretty name to the version ID and then to the kernel
    // release. The copy below keeps its kernel release, which shows that the version ID wins over
    // it.
    HardwareFacts kernelOnly;
    kernelOnly.kernelRelease = "6.12.1";
    EXPECT_EQ(HardwareProbe::report(kernelOnly).macOSVersion, "6.12.1");  // no os-release
    HardwareFacts versionOnly = kernelOnly;
    versionOnly.osVersionID = "12";
    EXPECT_EQ(HardwareProbe::report(versionOnly).macOSVersion, "12");  // no PRETTY_NAME
}

TEST(HardwareProbeTest, ReadersTakeTheFieldsTheProbeNeeds) {
    // Comments and blank lines are skipped, either kind of quote is stripped, backslash escapes
    // are undone, and pairs keep their file order.
    auto osRelease = HardwareProbe::parseOSRelease(
        "# comment\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME='Debian'\nVERSION_ID=12\n\n"
        "ESCAPED=\"a \\\"b\\\" \\\\c\"\n");
    EXPECT_EQ(osRelease,
              (std::vector<std::pair<std::string, std::string>>{{"PRETTY_NAME", "Debian GNU/Linux 12 (bookworm)"},
                                                                {"NAME", "Debian"},
                                                                {"VERSION_ID", "12"},
                                                                {"ESCAPED", "a \"b\" \\c"}}));

    // Only the first processor block counts: the later "Other" and sse must neither replace nor
    // extend what was read. The double space between avx2 and fma must not yield an empty flag.
    HardwareFacts facts;
    HardwareProbe::parseCPUInfo(
        "processor\t: 0\nmodel name\t: Intel(R) Xeon(R) CPU @ 2.20GHz\nflags\t\t: fpu avx2  fma\n\n"
        "processor\t: 1\nmodel name\t: Other\nflags\t\t: sse\n",
        facts);
    EXPECT_EQ(facts.cpuModelName, "Intel(R) Xeon(R) CPU @ 2.20GHz");
    EXPECT_EQ(facts.cpuFlags, (std::set<std::string>{"fpu", "avx2", "fma"}));

    // The kB figure is multiplied by 1024 to give bytes. A missing or non-numeric entry gives 0.
    EXPECT_EQ(HardwareProbe::parseMemTotal("MemTotal:       32795104 kB\nMemFree: 1 kB\n"), 32795104ll * 1024);
    EXPECT_EQ(HardwareProbe::parseMemTotal("MemFree: 1 kB\n"), 0);
    EXPECT_EQ(HardwareProbe::parseMemTotal("MemTotal: lots kB\n"), 0);
}

std::string commandOutput(const std::string& command) {
    // If popen fails the pointer is null, so pclose isn't called, the read loop is skipped and the
    // result is an empty string.
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
    std::string output;
    char buffer[256];
    while (pipe && std::fgets(buffer, sizeof buffer, pipe.get()) != nullptr) output += buffer;
    while (!output.empty() && (output.back() == '\n' || output.back() == ' ')) output.pop_back();
    return output;
}

TEST(HardwareProbeTest, ProbesThisMachine) {
    HardwareFacts facts = HardwareProbe::facts();
    // nproc lets these two OpenMP variables change its answer, so they are removed from its
    // environment first.
    EXPECT_EQ(std::to_string(facts.cpuCount), commandOutput("env -u OMP_NUM_THREADS -u OMP_THREAD_LIMIT nproc"));
    EXPECT_EQ(facts.kernelRelease, commandOutput("uname -r"));
    EXPECT_EQ(facts.machine, commandOutput("uname -m"));
    // Dividing by 1024 turns the bytes back into the kB figure that /proc/meminfo shows.
    EXPECT_EQ(std::to_string(facts.totalMemoryBytes / 1024),
              commandOutput("awk '/^MemTotal:/ {print $2}' /proc/meminfo"));
    EXPECT_EQ(facts.hostname, commandOutput("hostname"));
    EXPECT_TRUE(facts.freeDiskBytes.has_value());
    // Other architectures may have no "model name" line in /proc/cpuinfo, so the name is required
    // only here.
    if (facts.machine == "x86_64") {
        EXPECT_TRUE(facts.cpuModelName.has_value());
    }

    HardwareReport report = HardwareProbe::report();
    EXPECT_EQ(report.macOSBuild, commandOutput("uname -r"));
    // The exact value depends on the host, so only the lower bound can be checked.
    EXPECT_GE(report.recommendedConcurrency, 1);
}

}  // namespace
}  // namespace brevon::platform

// The app's local probe: its rules on injected facts, and this machine's report taken on a worker thread.

#include "BrevonServer/core/hardware_probe.h"

#include <gtest/gtest.h>

#include <QCoroFuture>
#include <QThread>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "tests/BrevonServer/testing/run_task.h"

namespace brevon::app {
namespace {

// Feeds hand-made hardware facts to HardwareProbe::report and pins what it derives: support level,
// notes, tier, concurrency, queue depth and the exact JSON. Rows start from one supported x86-64
// machine and alter a few facts, so a different result points to a particular rule. The last test
// takes a real report in the background, awaits it in a coroutine and checks it against what shell
// commands say about the same computer.
constexpr std::int64_t GiB = 1073741824;

// The baseline passes the CPU rule because its flags include both avx2 and fma; tests erase one of
// them to break it.
platform::HardwareFacts machine(std::int64_t memoryBytes, std::int64_t cpus) {
    platform::HardwareFacts facts;
    facts.osVersionID = "12";
    facts.osPrettyName = "Debian GNU/Linux 12 (bookworm)";
    facts.kernelRelease = "6.1.0-28-amd64";
    facts.machine = "x86_64";
    facts.cpuModelName = "AMD EPYC 7B13";
    facts.cpuFlags = {"fpu", "sse2", "avx", "avx2", "fma"};
    facts.cpuCount = cpus;
    facts.totalMemoryBytes = memoryBytes;
    facts.freeDiskBytes = 5 * GiB;  // the daemon reports it; the app never does
    facts.hostname = "build-host";
    return facts;
}

const std::string kCPUNote = "Brevon Halcyra requires an x86-64 CPU with AVX2 and FMA. Detected ";
const std::string kMemoryNote = "Brevon Halcyra is recommended on computers with 16 GB RAM or more. Detected ";

TEST(LocalHardwareProbe, RulesOnInjectedFacts) {
    platform::HardwareFacts noAVX2 = machine(8 * GiB, 4);
    noAVX2.cpuFlags.erase("avx2");
    platform::HardwareFacts aarch64 = machine(16 * GiB, 8);
    aarch64.machine = "aarch64";
    platform::HardwareFacts oldKernel = machine(16 * GiB, 4);
    oldKernel.kernelRelease = "4.19.0";  // the daemon's system rule; the app has none
    struct Row {
        const char* name;
        platform::HardwareFacts facts;
        std::string level;
        std::vector<std::string> notes;
        std::string tier;
        std::int64_t concurrency;
    };
    // The level changes at 12 GiB although the note recommends 16 GB. One byte less is already
    // "underspec", yet the note prints 12.0 after rounding and the concurrency stays 3, so level
    // and concurrency have separate limits. With enough memory, 4 CPUs give 3 and 6 give 5. A
    // failed CPU rule outranks low memory, sets the tier to "unknown" and puts its note first.
    const Row rows[] = {
        {"16 GiB, 4 CPUs", machine(16 * GiB, 4), "supported", {}, "base", 3},
        {"8 GiB", machine(8 * GiB, 4), "underspec", {kMemoryNote + "8.0 GB."}, "base", 1},
        {"exactly 12.0 GiB", machine(12 * GiB, 4), "supported", {}, "base", 3},
        {"just below 12 GiB", machine(12 * GiB - 1, 4), "underspec", {kMemoryNote + "12.0 GB."}, "base", 3},
        {"14 GiB", machine(14 * GiB, 4), "supported", {}, "base", 3},
        {"24 GiB, 6 CPUs", machine(24 * GiB, 6), "supported", {}, "pro", 5},
        {"no AVX2, 8 GiB",
         noAVX2,
         "unsupported",
         {kCPUNote + "x86-64 without AVX2.", kMemoryNote + "8.0 GB."},
         "unknown",
         1},
        {"aarch64, 16 GiB", aarch64, "unsupported", {kCPUNote + "aarch64."}, "unknown", 2},
        {"Linux 4.19", oldKernel, "supported", {}, "base", 3},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const ClientHardwareReport report = HardwareProbe::report(row.facts);
        EXPECT_EQ(report.supportLevel, row.level);
        EXPECT_EQ(report.supportNotes, row.notes);
        EXPECT_EQ(report.chipTier, row.tier);
        EXPECT_EQ(report.recommendedConcurrency, row.concurrency);
        // For example, a concurrency of 3 gives a queue depth of 12.
        EXPECT_EQ(report.recommendedMaxQueueDepth, 4 * row.concurrency);
        // True for "underspec" too: the flag follows the CPU rule, not memory, and the chip name
        // is filled in only along with it.
        EXPECT_EQ(report.isAppleSilicon, row.level != "unsupported");
        EXPECT_EQ(report.appleSiliconChip,
                  report.isAppleSilicon ? std::optional<std::string>("AMD EPYC 7B13") : std::nullopt);
        EXPECT_FALSE(report.freeDiskBytes.has_value());
        // The key is left out altogether, not written as null, although the facts carry 5 GiB.
        EXPECT_FALSE(report.toJson().contains("freeDiskBytes"));
    }

    // A supported CPU with 8 GiB and many CPUs still gets 1; 20 GiB on the unknown tier is capped at 2.
    platform::HardwareFacts bigUnsupported = machine(20 * GiB, 32);
    bigUnsupported.cpuFlags.erase("fma");
    // Neither 32 CPUs nor 20 GiB lifts the cap. That memory is above the 12 GiB limit, so the CPU
    // note stands alone, and it names only the flag that is absent.
    EXPECT_EQ(HardwareProbe::report(bigUnsupported).recommendedConcurrency, 2);
    EXPECT_EQ(HardwareProbe::report(bigUnsupported).supportNotes,
              std::vector<std::string>{kCPUNote + "x86-64 without FMA."});
}

TEST(LocalHardwareProbe, FieldsAndFallbacks) {
    const ClientHardwareReport full = HardwareProbe::report(machine(16 * GiB, 4));
    // Compares the whole text, so key order and number format count: 16 GiB appears as 17179869184
    // bytes and as 16.0, with a decimal.
    EXPECT_EQ(full.toJson().dump(),
              R"json({"macOSVersion":"Debian GNU/Linux 12 (bookworm)","macOSBuild":"6.1.0-28-amd64",)json"
              R"json("cpuBrand":"AMD EPYC 7B13","cpuCores":4,"totalMemoryBytes":17179869184,"totalMemoryGB":16.0,)json"
              R"json("isAppleSilicon":true,"hostname":"build-host","appleSiliconChip":"AMD EPYC 7B13",)json"
              R"json("chipTier":"base","supportLevel":"supported","supportNotes":[],"recommendedConcurrency":3,)json"
              R"json("recommendedMaxQueueDepth":12})json");

    // No "model name", no os-release, no uname: the app's own fallbacks.
    platform::HardwareFacts bare = machine(16 * GiB, 4);
    bare.cpuModelName.reset();
    bare.osPrettyName.reset();
    bare.kernelRelease.reset();
    const ClientHardwareReport fallback = HardwareProbe::report(bare);
    // A missing CPU name becomes "unknown", while missing system names become empty strings.
    EXPECT_EQ(fallback.cpuBrand, "unknown");
    EXPECT_EQ(fallback.appleSiliconChip, "unknown");  // the CPU itself is supported
    EXPECT_EQ(fallback.macOSVersion, "");
    EXPECT_EQ(fallback.macOSBuild, "");

    // Empty facts break both rules, so both notes appear, and the concurrency stops at 1 instead
    // of falling to 0.
    const ClientHardwareReport nothing = HardwareProbe::report(platform::HardwareFacts{});
    EXPECT_EQ(nothing.supportLevel, "unsupported");
    EXPECT_EQ(nothing.supportNotes, (std::vector<std::string>{kCPUNote + "unknown.", kMemoryNote + "0.0 GB."}));
    EXPECT_EQ(nothing.chipTier, "unknown");
    EXPECT_EQ(nothing.recommendedConcurrency, 1);
    EXPECT_EQ(nothing.hostname, "unknown");
}

// Returns what the command prints, without trailing newlines and blanks; lines longer than the
// buffer are joined from pieces. The exit status is dropped, so a failed command shows up as a
// text mismatch. If popen fails, the result is empty and pclose is not called, as unique_ptr skips
// its deleter for null.
std::string commandOutput(const std::string& command) {
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
    std::string output;
    char buffer[256];
    while (pipe && std::fgets(buffer, sizeof buffer, pipe.get()) != nullptr) output += buffer;
    while (!output.empty() && (output.back() == '\n' || output.back() == ' ')) output.pop_back();
    return output;
}

// Writes through the pointer after the wait, so the caller's variable has to live until the task
// is finished.
QCoro::Task<ClientHardwareReport> probeAwaited(QThread** probedOn) {
    QFuture<ClientHardwareReport> future = HardwareProbe::reportInBackground();
    ClientHardwareReport report = co_await future;
    *probedOn = QThread::currentThread();  // resumed on the caller's thread
    co_return report;
}

TEST(LocalHardwareProbe, ThisMachineOnAWorkerThread) {
    QThread* resumedOn = nullptr;
    const ClientHardwareReport report = testing::runTask(probeAwaited(&resumedOn));
    EXPECT_EQ(resumedOn, QThread::currentThread());
    std::printf("local hardware report: %s\n", report.toJson().dump().c_str());

    // nproc obeys these two OpenMP variables, so they are removed to get the plain count.
    EXPECT_EQ(std::to_string(report.cpuCores), commandOutput("env -u OMP_NUM_THREADS -u OMP_THREAD_LIMIT nproc"));
    // /proc/meminfo gives the total in units of 1024 bytes, hence the division.
    EXPECT_EQ(std::to_string(report.totalMemoryBytes / 1024),
              commandOutput("awk '/^MemTotal:/ {print $2}' /proc/meminfo"));
    EXPECT_EQ(report.macOSBuild, commandOutput("uname -r"));
    // Sourcing the file lets the shell strip the quotes around the value.
    EXPECT_EQ(report.macOSVersion, commandOutput(". /etc/os-release && printf %s \"$PRETTY_NAME\""));
    EXPECT_FALSE(report.freeDiskBytes.has_value());
    // A second report, taken directly, must equal the first; this works because the fields hold
    // stable facts and leave out free disk space, which could change in between.
    EXPECT_EQ(report, HardwareProbe::report());
}

}  // namespace
}  // namespace brevon::app

/*
 * Turns the platform's hardware facts into a ClientHardwareReport with a support level, notes and
 * recommended limits. The overload that takes facts holds the rules and depends only on its
 * argument; the other overload reads this machine and passes the facts on, and reportInBackground
 * runs that on a worker thread.
 */
#include "BrevonServer/core/hardware_probe.h"

#include <QtConcurrent/QtConcurrentRun>
#include <cstdio>

namespace brevon::app::HardwareProbe {

namespace {

// A plain function, so the worker is started without a lambda capture near a co_await.
ClientHardwareReport probeThisMachine() { return report(); }

}  // namespace

ClientHardwareReport report(const platform::HardwareFacts& facts) {
    namespace shared = platform::HardwareProbe;
    ClientHardwareReport report;
    report.macOSVersion = facts.osPrettyName.value_or("");
    report.macOSBuild = facts.kernelRelease.value_or("");
    report.cpuBrand = facts.cpuModelName.value_or("unknown");
    report.cpuCores = facts.cpuCount;
    report.totalMemoryBytes = facts.totalMemoryBytes;
    report.totalMemoryGB = static_cast<double>(facts.totalMemoryBytes) / platform::kBytesPerGB;
    report.hostname = facts.hostname.value_or("unknown");

    const bool supportedCPU = shared::hasSupportedCPU(facts);
    // This field carries the result of the x86-64 CPU check, and appleSiliconChip the CPU's model
    // name.
    report.isAppleSilicon = supportedCPU;
    if (supportedCPU) {
        report.appleSiliconChip = report.cpuBrand;
        report.supportLevel = "supported";
    } else {
        report.supportLevel = "unsupported";
        report.supportNotes.push_back("Brevon Halcyra requires an x86-64 CPU with AVX2 and FMA. Detected " +
                                      shared::detectedCPU(facts) + ".");
    }
    if (report.totalMemoryGB < platform::kMinimumMemoryGB) {
        // Low memory lowers only a supported machine to "underspec"; an unsupported CPU keeps
        // "unsupported" and gets both notes.
        if (supportedCPU) report.supportLevel = "underspec";
        char figure[64];
        // One decimal, so 7.62 is shown as 7.6; the comparison above uses the unrounded figure.
        std::snprintf(figure, sizeof figure, "%.1f", report.totalMemoryGB);
        report.supportNotes.push_back(
            std::string("Brevon Halcyra is recommended on computers with 16 GB RAM or more. Detected ") + figure +
            " GB.");
    }

    report.chipTier = shared::chipTier(facts.cpuCount, supportedCPU);
    // Reads the memory figure and tier from the report, so both must be set before this. A
    // concurrency of 2 gives a queue depth of 8.
    report.recommendedConcurrency = shared::recommendedConcurrency(report.totalMemoryGB, report.chipTier);
    report.recommendedMaxQueueDepth = 4 * report.recommendedConcurrency;
    return report;
}

ClientHardwareReport report() { return report(platform::HardwareProbe::facts()); }

// Takes probeThisMachine because report is overloaded and its bare address would be ambiguous.
QFuture<ClientHardwareReport> reportInBackground() { return QtConcurrent::run(&probeThisMachine); }

}  // namespace brevon::app::HardwareProbe

#pragma once

// Ready-made wired-memory policies of the model package, and the measurement that tells how many bytes a
// loaded model needs for its weights, its key/value caches and its working space when it prefills a
// prompt of a given length.
//
// The capped policies (sum and budget) are bounded by their cap, else by the device's recommended working
// set when it reports one; they refuse tickets that would not fit.

#include <optional>
#include <string>
#include <vector>

#include "model-runtime/generation/chat_session.h"
#include "model-runtime/memory/wired_memory.h"

namespace brevon::memory {

// capped(baseline + sum of sizes); admits while baseline + sum + newcomer fits. Uncapped policies share one
// group, as do policies with the same cap.
class WiredSumPolicy : public WiredMemoryPolicy {
public:
    explicit WiredSumPolicy(std::optional<Bytes> cap = std::nullopt) : cap_(cap) {}
    Bytes limit(Bytes baseline, const std::vector<Bytes>& activeSizes) const override;
    bool canAdmit(Bytes baseline, const std::vector<Bytes>& activeSizes, Bytes newSize) const override;
    std::string identity() const override;
    std::optional<Bytes> cap() const { return cap_; }

private:
    std::optional<Bytes> cap_;
};

// max(baseline, largest size); one group for all.
class WiredMaxPolicy : public WiredMemoryPolicy {
public:
    Bytes limit(Bytes baseline, const std::vector<Bytes>& activeSizes) const override;
    std::string identity() const override { return "WiredMaxPolicy"; }
};

// A fixed limit (stored as given, also when negative).
class WiredFixedPolicy : public WiredMemoryPolicy {
public:
    explicit WiredFixedPolicy(Bytes limit) : bytes_(limit) {}
    Bytes limit(Bytes, const std::vector<Bytes>&) const override { return bytes_; }
    std::string identity() const override { return "WiredFixedPolicy:" + std::to_string(bytes_); }
    Bytes bytes() const { return bytes_; }

private:
    Bytes bytes_;
};

// capped(baseline + baseBytes + sum of sizes); admits while the total with the newcomer fits. The group is
// the identifier alone.
class WiredBudgetPolicy : public WiredMemoryPolicy {
public:
    WiredBudgetPolicy(Bytes baseBytes, std::optional<Bytes> cap, Uuid id);
    Bytes limit(Bytes baseline, const std::vector<Bytes>& activeSizes) const override;
    bool canAdmit(Bytes baseline, const std::vector<Bytes>& activeSizes, Bytes newSize) const override;
    std::string identity() const override { return "WiredBudgetPolicy:" + identifier_; }
    const Uuid& identifier() const { return identifier_; }
    Bytes baseBytes() const { return baseBytes_; }
    std::optional<Bytes> cap() const { return cap_; }

private:
    Uuid identifier_;
    Bytes baseBytes_;
    std::optional<Bytes> cap_;
};

struct WiredMemoryMeasurement {
    Bytes weightBytes = 0;
    Bytes kvBytes = 0;
    Bytes workspaceBytes = 0;
    Bytes peakActiveBytes = 0;
    Bytes tokenCount = 0;
    Bytes prefillStepSize = 0;

    // Negative parts count as 0.
    Bytes totalBytes() const;
};

namespace WiredMemoryUtils {

// A synthetic prompt of exactly `tokenCount` tokens: the encoding of the seed, then of the seed twice over,
// three times over, ..., cut to length (the end-of-sequence id, else the unknown id, else 0 stands in for an
// empty encoding). Empty below 1.
std::vector<generation::TokenId> syntheticPrompt(const generation::Tokenizer& tokenizer, int tokenCount,
                                                 const std::string& seedText);

// Measures a prefill of a synthetic prompt. Failures of the model pass through.
WiredMemoryMeasurement tune(const generation::ChatModelParts& context, int tokenCount,
                            const runtime::GenerateParameters& parameters, const std::string& seedText,
                            bool resetPeakMemory);
// Measures a prefill of a prepared input.
WiredMemoryMeasurement tune(const runtime::LMInput& input, const generation::ChatModelParts& context,
                            const runtime::GenerateParameters& parameters, bool resetPeakMemory);
// Prepares the input with the context's processor, then measures it.
WiredMemoryMeasurement tune(const generation::UserInput& userInput, const generation::ChatModelParts& context,
                            const runtime::GenerateParameters& parameters, bool resetPeakMemory);

}  // namespace WiredMemoryUtils

}  // namespace brevon::memory

#pragma once

// "diag-rerank": the reranker model's numeric fingerprint on one sentence (token ids, the first hidden values
// of the first and last positions, the first pooled values), for comparison with another implementation.

#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <string>
#include <vector>

#include "BrevonEval/cli/command.h"
#include "support/async/task.h"

namespace brevon::cli {

inline constexpr const char* kDefaultRerankModelDir = "../BrevonAI/KBResources/reranker";
inline constexpr const char* kDefaultRerankSentence = "The general strike of 1926 closed the textile mills.";

struct RerankFingerprint {
    std::string text;
    std::vector<std::int64_t> tokenIds;
    std::vector<float> firstHidden;  // at most 4
    std::vector<float> lastHidden;   // at most 4
    std::vector<float> pooled;       // at most 8
};

// The shortest decimal form that reads back to the same 32-bit value.
std::string shortestFloat(float value);

// Loads the model folder with the local tokenizer loader and computes the fingerprint of `text`. Throws the
// loader's and the model's errors, and an Error when the model returns no hidden states.
async::Task<RerankFingerprint> rerankFingerprint(std::filesystem::path modelDir, std::string text);

// The six output lines.
void printFingerprint(const RerankFingerprint& fingerprint, std::ostream& out);

void addDiagRerankCommand(CLI::App& root, CommandRun& run, std::ostream& out, std::ostream& err);

}  // namespace brevon::cli

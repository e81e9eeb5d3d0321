#pragma once

// The LoRA training loop: texts become shuffled, padded token batches; a masked next-token cross-entropy
// is minimised over the model's trainable parameters (after LoRAContainer::from, the adapter matrices);
// progress is reported at fixed intervals, validation texts are measured, and the trained parameters are
// written as a safetensors file that, beside a matching "adapter_config.json", is an adapter directory.
//
// Everything runs on the caller's thread; the model and the optimizer are changed in place.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "model-runtime/generation/tokenizer.h"
#include "model-runtime/language_model.h"
#include "tensor/optim/optimizers.h"

namespace brevon::loading {

using tensor::Array;

struct LoRABatch {
    Array inputs;   // int32 [B, T - 1]
    Array targets;  // int32 [B, T - 1]
    Array lengths;  // int32 [B], the token count of each text
};

// Batches of token ids. Training mode reshuffles after each pass and never ends; evaluation mode makes
// one pass in data-set order. Texts are encoded with special tokens and padded with token id 0 to the
// longest text of their batch.
class LoRABatchIterator {
public:
    // The generator shuffles the training order; by default one seeded from std::random_device.
    LoRABatchIterator(std::vector<std::string> dataset, int batchSize, const generation::Tokenizer& tokenizer,
                      bool train, std::optional<std::mt19937_64> generator = std::nullopt);

    std::optional<LoRABatch> next();

    std::vector<std::string> dataset;
    int batchSize;
    const generation::Tokenizer* tokenizer;
    bool train;
    std::vector<int> indices;  // the visiting order of dataset
    size_t index = 0;          // the position in indices of the next batch's first text

private:
    std::mt19937_64 generator_;
};

struct LoRATrain {
    LoRATrain() = delete;

    struct Parameters {
        int batchSize = 4;
        int iterations = 1000;
        int stepsPerReport = 10;
        int stepsPerEval = 100;
        int validationBatches = 10;  // 0: the whole validation list
        int saveEvery = 100;
        std::optional<std::filesystem::path> adapterURL;  // none: never written
    };

    struct Progress {
        enum class Kind { train, validation, save };
        Kind kind = Kind::train;
        int iteration = 0;  // counted from 0
        float trainingLoss = 0;
        double iterationsPerSecond = 0;
        double tokensPerSecond = 0;
        float validationLoss = 0;
        double validationTime = 0;  // seconds
        std::filesystem::path url;

        static Progress train(int iteration, float trainingLoss, double iterationsPerSecond, double tokensPerSecond);
        static Progress validation(int iteration, float validationLoss, double validationTime);
        static Progress save(int iteration, std::filesystem::path url);

        // "Iteration N: training loss …, iterations/sec …, Tokens/sec …" and its siblings, N = iteration + 1,
        // numbers in the global C++ locale.
        std::string description() const;
    };

    enum class ProgressDisposition { stop, more };

    // (loss, token count): a scalar float32 array and a scalar integer array.
    using LossFunction = std::function<std::pair<Array, Array>(runtime::LanguageModel& model, const Array& inputs,
                                                               const Array& targets, const Array& lengths)>;
    using ProgressCallback = std::function<ProgressDisposition(const Progress&)>;

    // The masked mean next-token cross-entropy of the model's logits on inputs (no cache): position t of
    // row b counts when t < lengths[b]. Throws ModelAdapterError::incompatibleModelType for a model that
    // does not accept adapters.
    static std::pair<Array, Array> loss(runtime::LanguageModel& model, const Array& inputs, const Array& targets,
                                        const Array& lengths);

    // The mean loss per token over the data set in order; batchCount 0 means every batch. An empty data
    // set gives NaN.
    static float evaluate(runtime::LanguageModel& model, const std::vector<std::string>& dataset,
                          const LossFunction& loss, const generation::Tokenizer& tokenizer, int batchSize,
                          int batchCount);

    // Runs the steps (see Parameters), calling progress synchronously between them. Refuses with
    // std::invalid_argument, before the first step, a batchSize, stepsPerReport or stepsPerEval below 1,
    // a saveEvery below 1 with adapterURL set, and an empty training list. Throws the writer's error of a
    // failed save (the steps taken stay in the model); a `stop` answer ends the call normally.
    static void train(runtime::LanguageModel& model, const std::vector<std::string>& train,
                      const std::vector<std::string>& validate, tensor::optim::Optimizer& optimizer,
                      const LossFunction& loss, const generation::Tokenizer& tokenizer, const Parameters& parameters,
                      const ProgressCallback& progress);

    // The model's trainable parameters under their dotted paths, as safetensors with empty metadata.
    static void saveLoRAWeights(const runtime::LanguageModel& model, const std::filesystem::path& url);
};

}  // namespace brevon::loading

/*
 * Trains the unfrozen parameters of a language model on texts and measures its loss. The batch
 * iterator encodes texts, pads them into one matrix and cuts it into inputs and targets shifted by
 * one token. The loss function returns a mean together with its token count; evaluate uses the
 * count to weight batches, train to report speed. Each training step updates model and optimizer,
 * then may report, validate and save, in that order, and a stop answer from the callback ends the
 * run at that point.
 */
#include "model-loading/lora/lora_train.h"

#include <algorithm>
#include <iostream>
#include <limits>
#include <locale>
#include <numeric>
#include <sstream>
#include <stdexcept>

#include "model-loading/lora/internal/url_path.h"
#include "model-loading/lora/lora_container.h"
#include "tensor/io/safetensors.h"
#include "tensor/nn/losses.h"
#include "tensor/nn/value_and_grad.h"
#include "tensor/ops.h"

namespace brevon::loading {

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

std::mt19937_64 seededGenerator() {
    std::random_device device;
    std::seed_seq seed{device(), device(), device(), device()};
    return std::mt19937_64(seed);
}

// train uses these values as divisors of % or as the batch size: a zero interval would divide by
// zero, and a zero batch size would give batches without rows.
void requireAtLeastOne(int value, const char* field) {
    if (value < 1) {
        throw std::invalid_argument(std::string("LoRATrain.Parameters.") + field + " must be at least 1, got " +
                                    std::to_string(value));
    }
}

}  // namespace

// ---- LoRABatchIterator ----

LoRABatchIterator::LoRABatchIterator(std::vector<std::string> dataset, int batchSize,
                                     const generation::Tokenizer& tokenizer, bool train,
                                     std::optional<std::mt19937_64> generator)
    : dataset(std::move(dataset)),
      batchSize(batchSize),
      tokenizer(&tokenizer),
      train(train),
      generator_(generator ? *generator : seededGenerator()) {
    // this-> is needed because the parameter of the same name hides the member and has already
    // been moved from.
    indices.resize(this->dataset.size());
    std::iota(indices.begin(), indices.end(), 0);
    if (train) std::shuffle(indices.begin(), indices.end(), generator_);
}

std::optional<LoRABatch> LoRABatchIterator::next() {
    if (index >= indices.size()) {
        // In training a used-up order is shuffled again, so each call returns a batch and train
        // can dereference it unchecked. The last batch of a pass may be short: 10 texts with
        // batchSize 4 come as 4, 4 and 2.
        if (!train) return std::nullopt;
        std::shuffle(indices.begin(), indices.end(), generator_);
        index = 0;
    }
    // A negative batchSize is clamped to 0 before the cast, which would otherwise turn it into a
    // huge count.
    const size_t end = std::min(indices.size(), index + static_cast<size_t>(std::max(batchSize, 0)));
    std::vector<std::vector<generation::TokenId>> tokens;
    size_t longest = 0;
    for (size_t i = index; i < end; ++i) {
        tokens.push_back(tokenizer->encode(dataset[static_cast<size_t>(indices[i])]));
        longest = std::max(longest, tokens.back().size());
    }
    // This only warns; longer texts go into the batch at full length.
    if (longest > 2048) {
        std::cout << "[WARNING] Some sequences are longer than 2048 tokens.\nConsider pre-splitting your data to save "
                     "memory.\n";
    }
    const auto rows = static_cast<int32_t>(tokens.size());
    const auto width = static_cast<int32_t>(longest);
    // Rows lie one after another, so token t of row r sits at r * longest + t, and the zeros not
    // overwritten are the padding.
    std::vector<int32_t> padded(static_cast<size_t>(rows) * longest, 0);
    std::vector<int32_t> lengths;
    for (size_t r = 0; r < tokens.size(); ++r) {
        for (size_t t = 0; t < tokens[r].size(); ++t) padded[r * longest + t] = static_cast<int32_t>(tokens[r][t]);
        lengths.push_back(static_cast<int32_t>(tokens[r].size()));
    }
    index = end;
    const Array batch(padded, {rows, width});
    // Inputs lose the last column and targets the first, so each target is the token after its
    // input: the row 5 6 7 8 gives 5 6 7 and 6 7 8, while its entry in lengths stays 4. At width 0
    // both slices are empty.
    const int32_t cut = std::max(width - 1, 0);
    LoRABatch out;
    out.inputs = tensor::slice(batch, {0, 0}, {rows, cut});
    out.targets = tensor::slice(batch, {0, width > 0 ? 1 : 0}, {rows, width});
    out.lengths = Array(lengths, {rows});
    return out;
}

// ---- Progress ----

LoRATrain::Progress LoRATrain::Progress::train(int iteration, float trainingLoss, double iterationsPerSecond,
                                               double tokensPerSecond) {
    Progress p;
    p.kind = Kind::train;
    p.iteration = iteration;
    p.trainingLoss = trainingLoss;
    p.iterationsPerSecond = iterationsPerSecond;
    p.tokensPerSecond = tokensPerSecond;
    return p;
}

LoRATrain::Progress LoRATrain::Progress::validation(int iteration, float validationLoss, double validationTime) {
    Progress p;
    p.kind = Kind::validation;
    p.iteration = iteration;
    p.validationLoss = validationLoss;
    p.validationTime = validationTime;
    return p;
}

LoRATrain::Progress LoRATrain::Progress::save(int iteration, std::filesystem::path url) {
    Progress p;
    p.kind = Kind::save;
    p.iteration = iteration;
    p.url = std::move(url);
    return p;
}

std::string LoRATrain::Progress::description() const {
    std::ostringstream out;
    out.imbue(std::locale());
    out << "Iteration " << iteration + 1 << ": ";
    switch (kind) {
        case Kind::train:
            out << "training loss " << trainingLoss << ", iterations/sec " << iterationsPerSecond << ", Tokens/sec "
                << tokensPerSecond;
            break;
        case Kind::validation:
            out << "validation loss " << validationLoss << ", validation time " << validationTime << "s";
            break;
        case Kind::save:
            out << "saved weights to " << detail::urlPath(url);
            break;
    }
    return out.str();
}

// ---- Loss, evaluation, training ----

std::pair<Array, Array> LoRATrain::loss(runtime::LanguageModel& model, const Array& inputs, const Array& targets,
                                        const Array& lengths) {
    if (dynamic_cast<const LoRAModel*>(&model) == nullptr) throw ModelAdapterError::incompatibleModelType();
    // Casting to float32 first keeps the sum over many positions from running in a half-precision
    // type.
    const Array logits = tensor::astype(model(inputs, {}), tensor::float32);
    const int32_t width = inputs.shape(1);
    // Position t of row b counts when t < lengths[b].
    const Array positions = tensor::reshape(tensor::arange(0, width, 1), {1, width});
    // Positions of shape [1, width] against lengths of shape [B, 1] broadcast to a [B, width]
    // mask.
    const Array mask = tensor::less(positions, tensor::reshape(tensor::astype(lengths, tensor::int32), {-1, 1}));
    const Array tokens = tensor::sum(tensor::astype(mask, tensor::int32));
    const Array perPosition = tensor::nn::losses::crossEntropy(logits, targets, -1);
    const Array total = tensor::sum(tensor::multiply(perPosition, tensor::astype(mask, tensor::float32)));
    return {tensor::divide(total, tensor::astype(tokens, tensor::float32)), tokens};
}

float LoRATrain::evaluate(runtime::LanguageModel& model, const std::vector<std::string>& dataset,
                          const LossFunction& loss, const generation::Tokenizer& tokenizer, int batchSize,
                          int batchCount) {
    LoRABatchIterator batches(dataset, batchSize, tokenizer, false);
    std::vector<float> weighted;
    int64_t total = 0;
    int seen = 0;
    while (auto batch = batches.next()) {
        auto [value, count] = loss(model, batch->inputs, batch->targets, batch->lengths);
        const auto n = count.item<int64_t>();
        // Undoing the batch mean with its token count makes each token weigh the same: 2.0 over 10
        // tokens and 4.0 over 30 give (20 + 120) / 40 = 3.5, not 3.0.
        weighted.push_back(value.item<float>() * static_cast<float>(n));
        total += n;
        if (batchCount != 0 && ++seen >= batchCount) break;
    }
    float sum = 0;
    for (float w : weighted) sum += w;
    return sum / static_cast<float>(total);
}

void LoRATrain::train(runtime::LanguageModel& model, const std::vector<std::string>& train,
                      const std::vector<std::string>& validate, tensor::optim::Optimizer& optimizer,
                      const LossFunction& loss, const generation::Tokenizer& tokenizer, const Parameters& parameters,
                      const ProgressCallback& progress) {
    requireAtLeastOne(parameters.batchSize, "batchSize");
    requireAtLeastOne(parameters.stepsPerReport, "stepsPerReport");
    requireAtLeastOne(parameters.stepsPerEval, "stepsPerEval");
    if (parameters.adapterURL) requireAtLeastOne(parameters.saveEvery, "saveEvery");
    // On an empty list the iterator's training mode would go on returning batches without rows.
    if (train.empty()) throw std::invalid_argument("LoRATrain.train: the training list is empty");

    // The module argument is unused because loss needs the LanguageModel type, which is captured
    // instead. values[0] and values[1] below rely on the order of the returned arrays.
    auto valueAndGrad = tensor::nn::valueAndGrad(model, [&](tensor::nn::Module&, const std::vector<Array>& a) {
        auto [value, count] = loss(model, a[0], a[1], a[2]);
        return std::vector<Array>{value, count};
    });

    Clock::time_point start = Clock::now();
    LoRABatchIterator batches(train, parameters.batchSize, tokenizer, true);
    std::vector<float> losses;
    int64_t tokens = 0;
    for (int iteration = 0;; ++iteration) {
        std::optional<LoRABatch> batch = batches.next();
        auto [values, gradients] = valueAndGrad({batch->inputs, batch->targets, batch->lengths});
        optimizer.update(model, gradients);
        tensor::nn::eval(model);
        tensor::eval(optimizer.stateArrays());
        losses.push_back(values[0].item<float>());
        tokens += values[1].item<int64_t>();

        if ((iteration + 1) % parameters.stepsPerReport == 0) {
            // This is a plain mean of the batch losses, not weighted by tokens as in evaluate: 1.0
            // and 3.0 give 2.0 whatever their token counts.
            float mean = 0;
            for (float l : losses) mean += l;
            mean /= static_cast<float>(losses.size());
            const double elapsed = secondsSince(start);
            const Progress report = Progress::train(iteration, mean, parameters.stepsPerReport / elapsed,
                                                    static_cast<double>(tokens) / elapsed);
            if (progress(report) == ProgressDisposition::stop) return;
            start = Clock::now();
            losses.clear();
            tokens = 0;
        }

        // The extra case gives an early figure, taken after the first update: with stepsPerEval
        // 100, validation follows steps 1, 100, 200 and so on.
        if (iteration == 0 || (iteration + 1) % parameters.stepsPerEval == 0) {
            const Clock::time_point noted = Clock::now();
            const float validationLoss =
                evaluate(model, validate, loss, tokenizer, parameters.batchSize, parameters.validationBatches);
            if (progress(Progress::validation(iteration, validationLoss, secondsSince(noted))) ==
                ProgressDisposition::stop) {
                return;
            }
            start = Clock::now();
        }

        // A stop answer to the report or validation above returns before this save. Each save goes
        // to the same path and none is added at the end: with saveEvery 100 and 250 iterations the
        // last one follows step 200.
        if (parameters.adapterURL && (iteration + 1) % parameters.saveEvery == 0) {
            saveLoRAWeights(model, *parameters.adapterURL);
            if (progress(Progress::save(iteration, *parameters.adapterURL)) == ProgressDisposition::stop) return;
            start = Clock::now();
        }

        // Tested at the end of the body, so the last step still gets its report, validation and
        // save when due, and one step runs even when iterations is 0 or less.
        if (iteration + 1 >= parameters.iterations) return;
    }
}

void LoRATrain::saveLoRAWeights(const runtime::LanguageModel& model, const std::filesystem::path& url) {
    tensor::io::ArrayMap arrays;
    // The freeze state decides what is written: frozen base weights are left out, and anything
    // else a caller unfroze goes in beside the adapters.
    for (const auto& [path, array] : model.trainableParameters()) arrays.emplace(path, array);
    tensor::io::saveSafetensors(url.string(), arrays, {});
}

}  // namespace brevon::loading

/*
 * Checks the LoRA training loop: its event order, parameter checks, saving, batching and
 * evaluation. The fixture supplies a tiny model already converted to adapter layers, a byte
 * tokenizer and five short texts. A scripted loss replaces the real one in the loop tests, so
 * expected numbers depend on step counters and not on weights. The train helper runs the loop and
 * collects progress events as short labels, along with the optimizer's step count, which the tests
 * then compare with fixed lists.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <stdexcept>

#include "model-loading/lora/lora_container.h"
#include "model-loading/lora/lora_train.h"
#include "tensor/io/safetensors.h"
#include "tensor/ops.h"
#include "tests/model-loading/tiny_model.h"
#include "tests/testing/test_support.h"

namespace brevon::loading {
namespace {

using Progress = LoRATrain::Progress;
using brevon::testing::TempDir;

// One token per byte (ids 1 to 90), no special tokens.
class ByteTokenizer : public generation::Tokenizer {
public:
    using Tokenizer::encode;
    std::vector<generation::TokenId> encode(std::string_view text, bool) const override {
        std::vector<generation::TokenId> ids;
        // Byte 'a' is 97, so its id is 1 + 97 % 90 = 8. Id 0 never comes from a text, which lets
        // the batch test tell padding from tokens.
        for (unsigned char c : text) ids.push_back(1 + c % 90);
        return ids;
    }
    std::string decode(std::span<const generation::TokenId>, bool) const override { return {}; }
    std::optional<generation::TokenId> convertTokenToId(std::string_view) const override { return std::nullopt; }
    std::optional<std::string> convertIdToToken(generation::TokenId) const override { return std::nullopt; }
    std::optional<std::string> bosToken() const override { return std::nullopt; }
    std::optional<std::string> eosToken() const override { return std::nullopt; }
    std::optional<std::string> unknownToken() const override { return std::nullopt; }
    std::vector<generation::TokenId> applyChatTemplate(const std::vector<Json>&,
                                                       const std::optional<std::vector<Json>>&,
                                                       const std::optional<Json>&) const override {
        return {};
    }
};

// The constructor converts the model in place, so the tests start with adapter arrays to train and
// save. The returned container is not needed afterwards.
struct Fixture {
    Fixture() : model(testing::TinyConfiguration{}) {
        LoRAConfiguration lora;
        lora.numLayers = 2;
        lora.loraParameters.rank = 2;
        LoRAContainer::from(model, lora);
    }
    testing::TinyModel model;
    ByteTokenizer tokenizer;
    std::vector<std::string> texts = {"abc", "defgh", "ij", "klmno", "pq"};
};

// A loss that does not read the model: 1 per step, 3 tokens; counts its calls.
struct ScriptedLoss {
    int calls = 0;
    // The returned function holds a pointer to this object, so the object must outlive every use
    // of the function. It is also why calls can be read after the loop ends.
    LoRATrain::LossFunction function() {
        return [this](runtime::LanguageModel&, const Array&, const Array&, const Array&) {
            ++calls;
            return std::pair<Array, Array>{Array(1.0f), Array(int32_t{3})};
        };
    }
};

std::string event(const Progress& p) {
    const char* kind = p.kind == Progress::Kind::train        ? "train"
                       : p.kind == Progress::Kind::validation ? "validation"
                                                              : "save";
    // Progress counts iterations from 0 while the labels count from 1, so iteration 9 of a report
    // becomes "train@10".
    return std::string(kind) + "@" + std::to_string(p.iteration + 1);
}

struct TrainRun {
    std::vector<std::string> events;
    std::vector<Progress> progress;
    int steps = 0;
};

// Runs the loop with a new optimizer and a new loss, so step counts start at 0 even when tests
// share a fixture. The weights of the fixture's model do carry over. If the loop throws, the
// collected run is lost, so a test that needs the step count after a failure must call the loop
// itself.
TrainRun train(Fixture& f, LoRATrain::Parameters parameters, std::vector<std::string> validate = {"abc"},
               std::optional<std::string> stopAt = std::nullopt) {
    ScriptedLoss loss;
    tensor::optim::SGD sgd(0.01f);
    TrainRun run;
    LoRATrain::train(f.model, f.texts, validate, sgd, loss.function(), f.tokenizer, parameters, [&](const Progress& p) {
        run.events.push_back(event(p));
        run.progress.push_back(p);
        // The event is recorded before the answer is given, so the event that stops the run is
        // still the last entry in the list.
        return stopAt && *stopAt == event(p) ? LoRATrain::ProgressDisposition::stop
                                             : LoRATrain::ProgressDisposition::more;
    });
    run.steps = sgd.step();
    return run;
}

TEST(LoRATrainLoop, EventsComeInStepOrder) {
    Fixture f;
    TempDir dir;
    LoRATrain::Parameters p;
    p.iterations = 25;
    p.stepsPerReport = 10;
    p.stepsPerEval = 10;
    p.saveEvery = 20;
    p.adapterURL = dir / "adapters.safetensors";
    struct Case {
        const char* name;
        LoRATrain::Parameters parameters;
        std::vector<std::string> want;
        int steps;
        std::optional<std::string> stopAt;
    };
    LoRATrain::Parameters noURL = p;
    noURL.adapterURL.reset();
    LoRATrain::Parameters none = p, one = p;
    none.iterations = 0;
    one.iterations = 1;
    // With 25 steps, reports fall on 10 and 20 and nothing is reported for the last five.
    // Validation also runs at step 1, and within one step the order is train, validation, save. An
    // iteration count of 0 behaves like 1. Stopping at "train@10" leaves out the validation of the
    // same step but keeps its optimizer step, hence 10.
    const std::vector<Case> cases = {
        {"25 steps",
         p,
         {"validation@1", "train@10", "validation@10", "train@20", "validation@20", "save@20"},
         25,
         std::nullopt},
        {"no adapter URL, no saves",
         noURL,
         {"validation@1", "train@10", "validation@10", "train@20", "validation@20"},
         25,
         std::nullopt},
        {"0 iterations take one step", none, {"validation@1"}, 1, std::nullopt},
        {"1 iteration takes one step", one, {"validation@1"}, 1, std::nullopt},
        {"stop at the first report", p, {"validation@1", "train@10"}, 10, "train@10"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TrainRun run = train(f, c.parameters, {"abc"}, c.stopAt);
        EXPECT_EQ(run.events, c.want);
        EXPECT_EQ(run.steps, c.steps);
    }
    TrainRun run = train(f, p);
    // Entries 1, 2 and 5 are train@10, validation@10 and save@20 in the list above. Only the start
    // of a description is compared where it goes on with measured rates or times, which differ
    // between runs.
    EXPECT_EQ(run.progress[1].description().rfind("Iteration 10: training loss 1, iterations/sec ", 0), 0u)
        << run.progress[1].description();
    EXPECT_NE(run.progress[1].description().find(", Tokens/sec "), std::string::npos);
    EXPECT_EQ(run.progress[1].trainingLoss, 1.0f);
    EXPECT_EQ(run.progress[2].description().rfind("Iteration 10: validation loss 1, validation time ", 0), 0u);
    EXPECT_EQ(run.progress[5].description(), "Iteration 20: saved weights to " + p.adapterURL->string());
    // The saved file holds the trainable parameters under their paths, with no metadata.
    auto saved = tensor::io::loadSafetensors(p.adapterURL->string());
    EXPECT_TRUE(saved.metadata.empty());
    std::set<std::string> keys, want;
    // Comparing the key sets both ways catches base weights that slip into the file as well as
    // adapter arrays that are left out.
    for (const auto& [k, a] : saved.arrays) keys.insert(k);
    for (const auto& [k, a] : f.model.trainableParameters()) want.insert(k);
    EXPECT_EQ(keys, want);
    EXPECT_TRUE(keys.count("model.layers.0.self_attn.q_proj.lora_a"));

    // An empty validation list reports NaN.
    LoRATrain::Parameters single = one;
    // The explicit empty list replaces the helper's default of one text. With one iteration the
    // validation at step 1 is the lone event, so entry 0 is the one to look at.
    TrainRun empty = train(f, single, {});
    ASSERT_EQ(empty.progress.size(), 1u);
    EXPECT_TRUE(std::isnan(empty.progress[0].validationLoss));
}

TEST(LoRATrainLoop, RefusesParametersThatCannotRunAndKeepsStepsOfAFailedSave) {
    Fixture f;
    TempDir dir;
    struct Case {
        const char* field;
        std::function<void(LoRATrain::Parameters&)> change;
    };
    const std::vector<Case> cases = {
        {"batchSize", [](LoRATrain::Parameters& p) { p.batchSize = 0; }},
        {"stepsPerReport", [](LoRATrain::Parameters& p) { p.stepsPerReport = 0; }},
        {"stepsPerEval", [](LoRATrain::Parameters& p) { p.stepsPerEval = -1; }},
        {"saveEvery",
         [&](LoRATrain::Parameters& p) {
             p.saveEvery = 0;
             // The interval for saves matters only with a URL, so both must be set to get the
             // refusal.
             p.adapterURL = dir / "a.safetensors";
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.field);
        LoRATrain::Parameters p;
        c.change(p);
        try {
            train(f, p);
            ADD_FAILURE() << "expected a refusal";
        } catch (const std::invalid_argument& e) {
            // Finding the field name in the message shows that the intended check refused the run,
            // not an earlier one.
            EXPECT_NE(std::string(e.what()).find(c.field), std::string::npos) << e.what();
        }
    }
    // saveEvery 0 without a URL is never used.
    LoRATrain::Parameters quiet;
    quiet.iterations = 2;
    quiet.saveEvery = 0;
    EXPECT_EQ(train(f, quiet).steps, 2);
    f.texts.clear();
    // The same parameters ran two steps just above, so the empty text list is what gets refused
    // here.
    EXPECT_THROW(train(f, quiet), std::invalid_argument);

    // A new fixture is needed because the texts of the first one were cleared.
    Fixture g;
    LoRATrain::Parameters failing;
    failing.iterations = 10;
    failing.saveEvery = 3;
    failing.adapterURL = dir / "missing" / "adapters.safetensors";
    ScriptedLoss loss;
    tensor::optim::SGD sgd(0.01f);
    // The directory "missing" is never created, so the first save, at step 3, fails and its error
    // ends the loop. The optimizer is local to the test so that its count can be read afterwards:
    // 3 steps of the 10 were taken, which means the step comes before the save.
    EXPECT_THROW(LoRATrain::train(g.model, g.texts, {}, sgd, loss.function(), g.tokenizer, failing,
                                  [](const Progress&) { return LoRATrain::ProgressDisposition::more; }),
                 Error);
    EXPECT_EQ(sgd.step(), 3);
}

TEST(LoRABatchIterator, BatchesPadShuffleAndCountTokens) {
    Fixture f;
    // 3 texts, batch size 4: every batch holds all three, reshuffled between batches.
    LoRABatchIterator training({"aa", "bbb", "c"}, 4, f.tokenizer, true, std::mt19937_64(7));
    std::set<std::vector<int>> orders;
    // Three texts have six orders, so twelve draws with a fixed seed give a repeatable chance to
    // see more than one.
    for (int i = 0; i < 12; ++i) {
        auto batch = training.next();
        ASSERT_TRUE(batch);
        // The longest text has 3 tokens. Inputs drop the last token and targets the first, which
        // leaves 3 - 1 = 2 columns.
        EXPECT_EQ(batch->inputs.shape(), (tensor::Shape{3, 2}));
        std::vector<int> lengths = batch->lengths.toVector<int>();
        // The multiset ignores order, so this checks that no text is lost or repeated, while the
        // set of orders records the shuffling.
        EXPECT_EQ(std::multiset<int>(lengths.begin(), lengths.end()), (std::multiset<int>{1, 2, 3}));
        orders.insert(lengths);
    }
    EXPECT_GT(orders.size(), 1u);

    // Texts of 5 and 3 tokens: [2, 4] inputs and targets, padded with 0, 7 counted tokens.
    LoRABatchIterator eval({"abcde", "fgh"}, 2, f.tokenizer, false);
    auto batch = eval.next();
    ASSERT_TRUE(batch);
    // Without the training flag the iterator ends after one pass, whereas the training one above
    // kept delivering batches.
    EXPECT_FALSE(eval.next());
    EXPECT_EQ(batch->inputs.shape(), (tensor::Shape{2, 4}));
    EXPECT_EQ(batch->targets.shape(), (tensor::Shape{2, 4}));
    EXPECT_EQ(batch->lengths.toVector<int>(), (std::vector<int>{5, 3}));
    // 'a' gives 8 and 'f' gives 13. The input rows are therefore 8 9 10 11 and 13 14 15 0, and the
    // targets are the same rows moved on by one: 9 10 11 12 and 14 15 0 0.
    const int a = 1 + 'a' % 90, f0 = 1 + 'f' % 90;
    EXPECT_EQ(batch->inputs.toVector<int>(), (std::vector<int>{a, a + 1, a + 2, a + 3, f0, f0 + 1, f0 + 2, 0}));
    EXPECT_EQ(batch->targets.toVector<int>(), (std::vector<int>{a + 1, a + 2, a + 3, a + 4, f0 + 1, f0 + 2, 0, 0}));
    auto [loss, count] = LoRATrain::loss(f.model, batch->inputs, batch->targets, batch->lengths);
    // The count agrees with the lengths limited to the row width: min(5, 4) + min(3, 4) = 7.
    EXPECT_EQ(count.item<int>(), 7);
    EXPECT_TRUE(std::isfinite(loss.item<float>()));

    // validationBatches 0 evaluates every batch; otherwise only that many.
    for (auto [count, calls] : {std::pair{0, 3}, std::pair{2, 2}}) {
        ScriptedLoss scripted;
        EXPECT_EQ(LoRATrain::evaluate(f.model, f.texts, scripted.function(), f.tokenizer, 2, count), 1.0f);
        EXPECT_EQ(scripted.calls, calls);
    }
}

}  // namespace
}  // namespace brevon::loading

// The readiness step over temporary folders standing for the standard ones: which folder wins, what a missing
// model shows and stores, the chooser, entry kinds, and the hardware card's texts from given facts.

#include "BrevonServer/ui/wizard_readiness_controller.h"

#include <gtest/gtest.h>

#include <QSettings>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "BrevonServer/core/server_state_model.h"
#include "BrevonServer/platform/platform_services.h"
#include "tests/BrevonServer/testing/event_wait.h"
#include "tests/BrevonServer/testing/run_task.h"
#include "tests/testing/test_support.h"

namespace brevon::app {
namespace {

namespace fs = std::filesystem;
using brevon::testing::writeTextFile;
using testing::runTask;

// A picker that answers every request with `choice` (nothing: the user cancelled) and keeps the request.
class ScriptedPicker final : public FilePicker {
public:
    std::optional<QString> choice;
    // Stays empty until a picker is opened, so a test can tell that it was asked at all.
    std::optional<FilePickRequest> asked;
    QCoro::Task<std::optional<QString>> pick(FilePickRequest request, QObject*) override {
        asked = request;
        std::optional<QString> answer = choice;  // a copy: the coroutine's return may move from it
        co_return answer;
    }
};

class WizardReadinessTest : public ::testing::Test {
protected:
    WizardReadinessTest() {
        DaemonLayout layout;
        layout.stateDirectory = dir / "state";
        model = std::make_unique<ServerStateModel>(
            new DaemonClient(QUrl("http://127.0.0.1:1")), new DaemonProcessController(layout),
            std::make_shared<testing::NoSecretStore>(), dir / "BrevonServer.conf");
        // Replaces the picker for code outside this fixture too, which is why the destructor has
        // to undo it. `picker` is already set here, as member initializers run before the
        // constructor's body.
        setFilePicker(picker);
    }
    // Takes this test's picker out again, so later tests do not get its answers.
    ~WizardReadinessTest() override { setFilePicker(nullptr); }

    QString root() const { return QString::fromStdString((dir / "root").string()); }
    // First in order of preference; the second folder differs just by the space in its name. Both
    // hang below the temporary root.
    fs::path first() const { return dir / "root" / "Applications" / "BrevonAI.app" / "Contents" / "Resources"; }
    fs::path second() const { return dir / "root" / "Applications" / "Brevon AI.app" / "Contents" / "Resources"; }
    // The root is set before anything is looked up, so the search stays in the temporary folder
    // instead of the machine's own standard places. A test that needs model files may still add
    // them after this call.
    std::unique_ptr<WizardReadinessController> makeStep() {
        auto step = std::make_unique<WizardReadinessController>();
        step->setModel(model.get());
        step->setStandardRoot(root());
        return step;
    }
    // Reads the setting rather than the step, to show that the chosen path outlasts the step.
    std::string stored() const { return model->settings().value(kBundlePathKey).toString().toStdString(); }

    brevon::testing::TempDir dir;
    std::unique_ptr<ServerStateModel> model;
    std::shared_ptr<ScriptedPicker> picker = std::make_shared<ScriptedPicker>();
};

TEST_F(WizardReadinessTest, WhichStandardFolderIsChosen) {
    // The leading "a" or "b" of an entry stands for the first or second standard folder.
    // "b/ModelResources/model.safetensors", for example, becomes that file under `ModelResources`
    // in the second folder.
    const struct {
        const char* name;
        std::vector<fs::path> entries;
        bool directoryEntry;
        bool found;
        bool firstWins;
    } cases[] = {
        {"both hold it", {"a/model.safetensors", "b/model.safetensors"}, false, true, true},
        {"only the second, under ModelResources", {"b/ModelResources/model.safetensors"}, false, true, false},
        {"a directory named model.safetensors", {"b/model.safetensors"}, true, true, false},
        {"neither", {}, false, false, true},
    };
    for (const auto& c : cases) {
        // Each case starts from nothing. Files left from an earlier case would let "neither" find
        // a model.
        fs::remove_all(dir / "root");
        for (const fs::path& entry : c.entries) {
            const fs::path base = entry.begin()->string() == "a" ? first() : second();
            // Removes the leading letter: "a/model.safetensors" relative to "a" is
            // "model.safetensors".
            const fs::path path = base / entry.lexically_relative(*entry.begin());
            if (c.directoryEntry) {
                // An entry counts as the model by its name, whether it is a file or a directory;
                // this case expects it to be found.
                fs::create_directories(path);
            } else {
                writeTextFile(path, "weights");
            }
        }
        auto step = makeStep();
        EXPECT_EQ(step->pillLabel().toStdString(), "Checking\u2026") << c.name;
        step->validateModelBundle();
        // When no folder holds the model the first one is still shown, so the user sees a path
        // beside the error.
        const fs::path expected = c.firstWins ? first() : second();
        EXPECT_EQ(step->bundlePath().toStdString(), expected.string()) << c.name;
        EXPECT_EQ(step->foundBrevon(), c.found) << c.name;
        EXPECT_EQ(step->pillLabel().toStdString(), c.found ? "Ready" : "Not found") << c.name;
        EXPECT_EQ(step->pillKind().toStdString(), c.found ? "ok" : "bad") << c.name;
        EXPECT_EQ(step->bundleError().toStdString(), c.found ? "" : WizardReadinessController::kMissingText) << c.name;
        // The path is stored whether or not the model was found there.
        EXPECT_EQ(stored(), expected.string()) << c.name;
        // Found before the report arrives: Continue is enabled; not found, it is not.
        EXPECT_FALSE(step->hasHardware());
        EXPECT_EQ(step->canContinue(), c.found) << c.name;
    }
}

TEST_F(WizardReadinessTest, TheChooser) {
    auto step = makeStep();
    step->validateModelBundle();
    // A cancel changes nothing.
    runTask(step->chooseBundleFolder());
    // Has to be set before the next line looks into it; an empty value would mean the chooser
    // never opened the picker.
    ASSERT_TRUE(picker->asked);
    EXPECT_EQ(picker->asked->kind, FilePickRequest::Kind::folder);
    // Still the folder that validation fell back to, as no model exists anywhere yet.
    EXPECT_EQ(step->bundlePath().toStdString(), first().string());

    // A chosen folder without the model, and none of the standard ones has it: kept, and stored.
    fs::create_directories(dir / "elsewhere");
    picker->choice = QString::fromStdString((dir / "elsewhere").string());
    runTask(step->chooseBundleFolder());
    EXPECT_EQ(step->bundlePath(), *picker->choice);
    EXPECT_FALSE(step->foundBrevon());
    EXPECT_EQ(step->bundleError().toStdString(), WizardReadinessController::kMissingText);
    EXPECT_EQ(stored(), (dir / "elsewhere").string());

    // A standard folder gained the model meanwhile: it wins over an empty chosen one.
    writeTextFile(second() / "model.safetensors", "weights");
    // The picker answers with the same empty folder as before. The difference is the file now in
    // the second standard folder, which is taken instead.
    runTask(step->chooseBundleFolder());
    EXPECT_EQ(step->bundlePath().toStdString(), second().string());
    EXPECT_TRUE(step->foundBrevon());

    // A chosen folder holding the model is kept.
    writeTextFile(dir / "mine" / "ModelResources" / "model.safetensors", "weights");
    picker->choice = QString::fromStdString((dir / "mine").string());
    runTask(step->chooseBundleFolder());
    // The second standard folder still holds its model here, so this shows that a chosen folder
    // with a model goes before the standard ones.
    EXPECT_EQ(step->bundlePath(), *picker->choice);
    EXPECT_EQ(stored(), (dir / "mine").string());
}

// Builds the hardware facts for one case. The processor name, system and kernel are fixed, which
// lets the expected titles and subtitles be plain literals.
QVariantMap facts(const char* machine, QStringList flags, qint64 memoryBytes, int cpus = 8) {
    return {{"machine", machine},
            {"cpuModelName", "Test CPU 9000"},
            {"cpuFlags", flags},
            {"cpuCount", cpus},
            {"totalMemoryBytes", memoryBytes},
            {"osPrettyName", "Debian GNU/Linux 12 (bookworm)"},
            {"kernelRelease", "6.1.0-18-amd64"},
            {"hostname", "studio"}};
}

TEST_F(WizardReadinessTest, TheHardwareCard) {
    const qint64 gib = 1073741824;
    // `pill` is the short label on the card and `level` the value in the support tile. They can
    // differ: too little memory and an unsupported machine both read "Warning" on the pill, but
    // "Underspec" and "Unsupported" in the tile.
    const struct {
        const char* name;
        QVariantMap facts;
        const char* subtitle;
        const char* pill;
        const char* level;
        const char* detail;
        const char* tone;
        int notes;
        bool canContinue;
    } cases[] = {
        {"supported", facts("x86_64", {"avx2", "fma"}, 32 * gib), "32 GB RAM \u00B7 Debian GNU/Linux 12 (bookworm)",
         "Supported", "Supported", "AVX2 + FMA \u00B7 pro", "ok", 0, true},
        {"underspec", facts("x86_64", {"avx2", "fma"}, 8 * gib), "8 GB RAM \u00B7 Debian GNU/Linux 12 (bookworm)",
         "Warning", "Underspec", "AVX2 + FMA \u00B7 pro", "warn", 1, true},
        {"unsupported", facts("aarch64", {}, 32 * gib), "32 GB RAM \u00B7 Debian GNU/Linux 12 (bookworm)", "Warning",
         "Unsupported", "aarch64 \u00B7 limited", "warn", 1, false},
        {"15.6 GB", facts("x86_64", {"avx2", "fma"}, static_cast<qint64>(15.6 * gib)),
         "16 GB RAM \u00B7 Debian GNU/Linux 12 (bookworm)", "Supported", "Supported", "AVX2 + FMA \u00B7 pro", "ok", 0,
         true},
    };
    // The model is in place for every case, so a disabled Continue can come from the hardware
    // alone.
    writeTextFile(first() / "model.safetensors", "weights");
    for (const auto& c : cases) {
        auto step = makeStep();
        step->setFacts(c.facts);
        step->appear();
        // Appearing does not fill the card at once; it keeps the checking text until the hardware
        // has been loaded.
        EXPECT_EQ(step->hardwareTitle().toStdString(), "Checking hardware\u2026") << c.name;
        EXPECT_FALSE(step->hasHardware());
        runTask(step->loadHardware());
        ASSERT_TRUE(step->hasHardware());
        // Memory is shown in whole units of 1024³ bytes, rounded: 15.6 of them read "16 GB" and
        // count as supported without a note, while 8 give a warning.
        EXPECT_EQ(step->hardwareSubtitle().toStdString(), c.subtitle) << c.name;
        EXPECT_EQ(step->supportLabel().toStdString(), c.pill) << c.name;
        // The third tile tells the support level; the two before it hold the recommended numbers
        // checked at the end.
        const QVariantMap support = step->tiles().at(2).toMap();
        EXPECT_EQ(support.value("value").toString().toStdString(), c.level) << c.name;
        EXPECT_EQ(support.value("detail").toString().toStdString(), c.detail) << c.name;
        EXPECT_EQ(support.value("tone").toString().toStdString(), c.tone) << c.name;
        ASSERT_EQ(step->notes().size(), c.notes) << c.name;
        for (const QString& note : step->notes()) EXPECT_TRUE(note.startsWith("\u2022 ")) << c.name;
        // A warning about memory does not block the step, an unsupported processor does.
        EXPECT_EQ(step->canContinue(), c.canContinue) << c.name;
    }
    // The recommendations: 32 GB on 8 CPUs ("pro") gives 5 and 20.
    auto step = makeStep();
    step->setFacts(cases[0].facts);
    runTask(step->loadHardware());
    EXPECT_EQ(step->tiles().at(0).toMap().value("value").toString(), "5");
    EXPECT_EQ(step->tiles().at(1).toMap().value("value").toString(), "20");
    // Once loaded, the title is the processor's name instead of the checking text.
    EXPECT_EQ(step->hardwareTitle().toStdString(), "Test CPU 9000");
}

TEST_F(WizardReadinessTest, TheStoreLinkOnlyWithAnAddress) {
    auto step = makeStep();
    const struct {
        const char* url;
        bool shown;
    } cases[] = {{"", false}, {"not a url", false}, {"https://store.example/brevon-ai", true}};
    for (const auto& c : cases) {
        // One step takes the addresses in turn, so the link must follow the address set last. Text
        // that is no web address keeps it hidden.
        step->setStoreURL(c.url);
        EXPECT_EQ(step->showsStoreLink(), c.shown) << c.url;
    }
}

}  // namespace
}  // namespace brevon::app

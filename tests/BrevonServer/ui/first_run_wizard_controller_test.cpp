// The wizard shell's step flow: moves at the ends, rail jumps and row states, captions, and finish surviving
// a restart.

#include "BrevonServer/ui/first_run_wizard_controller.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "BrevonServer/core/server_state_model.h"
#include "tests/BrevonServer/testing/event_wait.h"
#include "tests/testing/test_support.h"

namespace brevon::app {
namespace {

using Step = FirstRunWizardController::Step;

// Reads the "state" entry of each rail row, in row order, so a test can compare the whole rail
// with one vector. A row without that key would give an empty string rather than stop the test.
std::vector<std::string> rowStates(const FirstRunWizardController& wizard) {
    std::vector<std::string> states;
    for (const QVariant& row : wizard.rows()) states.push_back(row.toMap().value("state").toString().toStdString());
    return states;
}

// Walks forward one advance() at a time, so each step in between is really entered and signalled.
// It relies on the Step values being ordered: a target at or behind the current step makes no
// move. If advance() stopped short of the target, the loop would not end.
void goTo(FirstRunWizardController& wizard, Step step) {
    while (wizard.step() < step) wizard.advance();
}

TEST(FirstRunWizardController, StartsAtWelcomeAndIgnoresMovesPastTheEnds) {
    FirstRunWizardController wizard;
    EXPECT_EQ(wizard.step(), Step::welcome);
    EXPECT_EQ(rowStates(wizard), (std::vector<std::string>{"active", "upcoming", "upcoming", "upcoming", "upcoming"}));
    int changes = 0;
    // Connected before the first move, so the counter sees both the back() at the first step and
    // the walk that follows.
    QObject::connect(&wizard, &FirstRunWizardController::stepChanged, [&] { ++changes; });
    wizard.back();
    EXPECT_EQ(wizard.step(), Step::welcome);
    goTo(wizard, Step::done);
    // The walk from welcome to done crosses four boundaries between five steps. A count of exactly
    // 4 also shows that the earlier back() at welcome sent no signal.
    EXPECT_EQ(changes, 4);
    wizard.advance();
    EXPECT_EQ(wizard.step(), Step::done);
    EXPECT_EQ(changes, 4);
    // The last step reads "active" when it is reached, not "done"; the four steps before it are
    // "done".
    EXPECT_EQ(rowStates(wizard), (std::vector<std::string>{"done", "done", "done", "done", "active"}));
}

// Every case starts a new wizard at adminSecret, which is row 2. Rows 1 and 0 lie behind it and
// are taken, rows 3 and 4 lie ahead and are refused, row 2 is the current one and stays silent,
// and -1 and 5 are outside the rail.
TEST(FirstRunWizardController, TheRailJumpsBackOnly) {
    const struct {
        int row;
        Step after;
        bool changes;
    } cases[] = {
        {3, Step::adminSecret, false}, {4, Step::adminSecret, false}, {2, Step::adminSecret, false},
        {1, Step::readiness, true},    {0, Step::welcome, true},      {-1, Step::adminSecret, false},
        {5, Step::adminSecret, false},
    };
    for (const auto& c : cases) {
        FirstRunWizardController wizard;
        goTo(wizard, Step::adminSecret);
        int changes = 0;
        // Connected after goTo(), so the two advances that reach adminSecret are not counted as
        // changes made by select().
        QObject::connect(&wizard, &FirstRunWizardController::stepChanged, [&] { ++changes; });
        wizard.select(c.row);
        EXPECT_EQ(wizard.step(), c.after) << c.row;
        // This checks whether a signal came, not how many: a jump from row 2 to row 0 may signal
        // once or twice.
        EXPECT_EQ(changes > 0, c.changes) << c.row;
    }
}

// Raw steps count from 0 while captions count from 1, so raw 2 reads "Step 3 of 5".
TEST(FirstRunWizardController, StepsTitlesAndCaptions) {
    const struct {
        int raw;
        const char* title;
        const char* caption;
    } cases[] = {
        {0, "Welcome", "Step 1 of 5 \u00B7 Welcome"},
        {1, "Computer readiness", "Step 2 of 5 \u00B7 Computer readiness"},
        {2, "Admin password", "Step 3 of 5 \u00B7 Admin password"},
        {3, "Set up & start", "Step 4 of 5 \u00B7 Set up & start"},
        {4, "You're set", "Step 5 of 5 \u00B7 You're set"},
    };
    for (const auto& c : cases) {
        const auto step = FirstRunWizardController::stepFromRaw(c.raw);
        // Must stop the test on failure, because the next lines dereference the optional.
        ASSERT_TRUE(step) << c.raw;
        EXPECT_EQ(FirstRunWizardController::title(*step).toStdString(), c.title);
        EXPECT_EQ(FirstRunWizardController::caption(*step).toStdString(), c.caption);
    }
    // -1 and 5 are the nearest values outside 0 to 4; both give an empty optional instead of the
    // closest step.
    EXPECT_FALSE(FirstRunWizardController::stepFromRaw(-1));
    EXPECT_FALSE(FirstRunWizardController::stepFromRaw(5));
}

TEST(FirstRunWizardController, FinishIsStoredForTheNextStartAndARerunStartsAtWelcome) {
    brevon::testing::TempDir dir;
    const auto settings = dir / "BrevonServer.conf";
    // Every call builds a new model on the same settings path and state directory. That stands in
    // for a restart: what a later model knows of an earlier one has to come from what was stored.
    const auto makeModel = [&] {
        DaemonLayout layout;
        layout.stateDirectory = dir / "state";
        return std::make_unique<ServerStateModel>(new DaemonClient(QUrl("http://127.0.0.1:1")),
                                                  new DaemonProcessController(layout),
                                                  std::make_shared<testing::NoSecretStore>(), settings);
    };
    {
        // The inner scope ends the first model before the second is built, so the flag cannot
        // survive in memory. The wizard is declared after the model it points to and is therefore
        // destroyed first.
        auto model = makeModel();
        EXPECT_FALSE(model->hasCompletedFirstRun());
        FirstRunWizardController wizard;
        wizard.setModel(model.get());
        goTo(wizard, Step::done);
        wizard.finish();
        EXPECT_TRUE(model->hasCompletedFirstRun());
    }
    auto restarted = makeModel();
    EXPECT_TRUE(restarted->hasCompletedFirstRun());
    // A re-run clears the flag; the wizard the root view then makes starts at welcome.
    restarted->setHasCompletedFirstRun(false);
    FirstRunWizardController wizard;
    wizard.setModel(restarted.get());
    EXPECT_EQ(wizard.step(), Step::welcome);
    // A third model on the same settings shows that clearing the flag is stored as well, just as
    // setting it was.
    EXPECT_FALSE(makeModel()->hasCompletedFirstRun());
}

}  // namespace
}  // namespace brevon::app

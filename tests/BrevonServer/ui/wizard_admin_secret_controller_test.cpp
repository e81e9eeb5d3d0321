// The admin password step: generated passwords, the proposal from the keyring, the own-password rules, and
// saving into the keyring, the client and "admin.secret" (a real keyring in the harness).

#include "BrevonServer/ui/wizard_admin_secret_controller.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QProcess>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>

#include "BrevonServer/core/server_state_model.h"
#include "tests/BrevonServer/testing/run_task.h"
#include "tests/testing/test_support.h"

namespace brevon::app {
namespace {

using testing::runTask;

// A keyring held in memory; `failures` writes fail first.
class MemorySecretStore final : public SecretStore {
public:
    std::optional<std::string> item;
    // Number of coming saves to refuse; each refused one counts it down, so a value of 1 fails the
    // first save and lets the second through.
    int failures = 0;

    // The body is a coroutine, so the error it throws is kept in the task and comes out where the
    // task is awaited, not at the call. The throw precedes the assignment, which leaves `item` as
    // it was after a refused save.
    QCoro::Task<void> save(std::string secret, KeychainAccount) override {
        if (failures > 0) {
            --failures;
            throw KeyringWriteError(7, "refused");
        }
        item = std::move(secret);
        co_return;
    }
    // `item` is a member, so the return copies it and the stored text survives the read.
    QCoro::Task<std::optional<std::string>> read(KeychainAccount) override { co_return item; }
    QCoro::Task<void> remove(KeychainAccount) override {
        item.reset();
        co_return;
    }
};

class WizardAdminSecretTest : public ::testing::Test {
protected:
    // The state directory and the settings file both lie under `dir`, so nothing of the user's own
    // set-up is read or written. The client points at loopback port 1, where normally nothing
    // listens; these tests need no daemon.
    std::unique_ptr<ServerStateModel> makeModel(std::shared_ptr<SecretStore> secrets) {
        DaemonLayout layout;
        layout.stateDirectory = dir / "state";
        return std::make_unique<ServerStateModel>(new DaemonClient(QUrl("http://127.0.0.1:1")),
                                                  new DaemonProcessController(layout), std::move(secrets),
                                                  dir / "BrevonServer.conf");
    }
    // A step over `model` whose proposal is prepared.
    std::unique_ptr<WizardAdminSecretController> makeStep(ServerStateModel& model) {
        // The model has to be set before the proposal is prepared, and the task is run to its end
        // so that `secret()` is settled when the caller reads it. The step keeps working with
        // `model`, so callers declare the model first and it is destroyed last.
        auto step = std::make_unique<WizardAdminSecretController>();
        step->setModel(&model);
        runTask(step->prepareSecret());
        return step;
    }

    brevon::testing::TempDir dir;
    // The test and the model share this one object, which lets a test plant a stored password
    // beforehand and look at what was saved afterwards.
    std::shared_ptr<MemorySecretStore> memory = std::make_shared<MemorySecretStore>();
};

// Accepts letters, digits, '-' and '_' at the exact length. The '+' and '/' of plain base64 and
// the '=' of padding all make it return false.
bool isGeneratedForm(const QString& text) {
    if (text.size() != 43) return false;
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        const bool ok =
            (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || u == '-' || u == '_';
        if (!ok) return false;
    }
    return true;
}

TEST_F(WizardAdminSecretTest, GeneratedPasswordsAre43Base64UrlCharacters) {
    std::set<QString> seen;
    for (int i = 0; i < 1000; ++i) {
        const QString secret = WizardAdminSecretController::generateAdminSecret();
        ASSERT_TRUE(isGeneratedForm(secret)) << secret.toStdString();
        ASSERT_FALSE(secret.contains('='));
        seen.insert(secret);
    }
    // A set drops duplicates, so one repeated password among the 1000 would leave a size of 999.
    EXPECT_EQ(seen.size(), 1000u);
}

TEST_F(WizardAdminSecretTest, TheProposalIsTheKeyringsTextElseAGeneratedOne) {
    const struct {
        std::optional<std::string> stored;
        bool generated;
        bool saveDisabled;
    } cases[] = {
        {std::nullopt, true, false},
        {"short-one", false, false},
        {"", false, true},
    };
    for (const auto& c : cases) {
        // The stored text must be in place before `makeStep`, because preparing the step is what
        // reads it.
        memory->item = c.stored;
        auto model = makeModel(memory);
        auto step = makeStep(*model);
        if (c.generated) {
            EXPECT_TRUE(isGeneratedForm(step->secret()));
        } else {
            // A stored text is proposed unchanged, without the length rule for typed passwords:
            // "short-one" has 9 characters and can still be saved.
            EXPECT_EQ(step->secret().toStdString(), *c.stored);
        }
        EXPECT_FALSE(step->copied());
        EXPECT_EQ(step->isSaveDisabled(), c.saveDisabled) << c.stored.value_or("<none>");
        // A later appearance keeps the proposal.
        const QString before = step->secret();
        // Changes the keyring behind the step's back. In the "short-one" case a second prepare
        // that read it again would switch the proposal to "changed meanwhile" and lose what the
        // user had already seen.
        memory->item = "changed meanwhile";
        runTask(step->prepareSecret());
        // An empty proposal is exempt: what a second prepare makes of it is left open here.
        if (!before.isEmpty()) {
            EXPECT_EQ(step->secret(), before);
        }
    }
}

TEST_F(WizardAdminSecretTest, RegenerateMakesANewPasswordAndResetsCopied) {
    auto model = makeModel(memory);
    auto step = makeStep(*model);
    // Nothing is stored in this test, so the first proposal is itself a generated one and the
    // comparison is between two generated passwords.
    const QString first = step->secret();
    step->regenerateSecret();
    EXPECT_NE(step->secret(), first);
    EXPECT_TRUE(isGeneratedForm(step->secret()));
    EXPECT_FALSE(step->copied());
}

TEST_F(WizardAdminSecretTest, OwnPasswordRules) {
    const QString e = QStringLiteral("e\u0301");  // e and a combining acute: one character
    // In a QString this is 8 UTF-16 units: three surrogate pairs and two joiners. Fifteen of them
    // make 120 units but count as 15 characters, which is one short of the minimum of 16.
    const QString family = QStringLiteral("\U0001F468\u200D\U0001F469\u200D\U0001F467");  // one emoji
    // A save can be disabled for three reasons, and the last two columns tell them apart. Too
    // short (15 characters) shows neither a mismatch nor a problem. Differing fields show the
    // mismatch, except when the first field is still empty. Outer white space or the placeholder
    // prefix gives a problem text, even though both fields agree.
    const struct {
        QString first;
        QString confirm;
        bool saveDisabled;
        bool mismatch;
        bool problem;
    } cases[] = {
        {QString(15, 'a'), QString(15, 'a'), true, false, false},
        {QString(16, 'a'), QString(16, 'a'), false, false, false},
        {family.repeated(16), family.repeated(16), false, false, false},
        {family.repeated(15), family.repeated(15), true, false, false},
        {QStringLiteral("\U0001F600").repeated(16), QStringLiteral("\U0001F600").repeated(16), false, false, false},
        {e.repeated(16), e.repeated(16), false, false, false},
        // Canonically equivalent: decomposed against precomposed.
        {e.repeated(16), QStringLiteral("\u00E9").repeated(16), false, false, false},
        {e.repeated(15), e.repeated(15), true, false, false},
        {QString(16, 'a'), QString(), true, true, false},
        {QString(16, 'a'), QString(16, 'b'), true, true, false},
        {QString(), QString(16, 'a'), true, false, false},
        {QStringLiteral(" ") + QString(16, 'a'), QStringLiteral(" ") + QString(16, 'a'), true, false, true},
        {QString(16, 'a') + QStringLiteral("\n"), QString(16, 'a') + QStringLiteral("\n"), true, false, true},
        {QStringLiteral("REPLACE_WITH_a_password"), QStringLiteral("REPLACE_WITH_a_password"), true, false, true},
    };
    auto model = makeModel(memory);
    for (const auto& c : cases) {
        // A new step for each case keeps text typed in one case out of the next; the model is
        // shared because nothing is saved here.
        auto step = makeStep(*model);
        step->setShowCustom(true);
        step->setCustomSecret(c.first);
        step->setCustomConfirm(c.confirm);
        const std::string label = c.first.toStdString() + " / " + c.confirm.toStdString();
        EXPECT_EQ(step->isSaveDisabled(), c.saveDisabled) << label;
        EXPECT_EQ(step->showMismatch(), c.mismatch) << label;
        EXPECT_EQ(!step->customProblem().isEmpty(), c.problem) << label;
        // The notice shows only while the section is open.
        step->setShowCustom(false);
        EXPECT_FALSE(step->showMismatch());
        // With the section closed the typed text no longer counts. Save is judged on the proposal,
        // a generated password since the keyring stays empty in this test.
        EXPECT_FALSE(step->isSaveDisabled());
    }
    EXPECT_EQ(WizardAdminSecretController::characterCount(family.repeated(16)), 16);
    // Each pair of 'e' and accent takes two UTF-16 units, so 32 units must count as 16.
    EXPECT_EQ(WizardAdminSecretController::characterCount(e.repeated(16)), 16);
}

TEST_F(WizardAdminSecretTest, ACollapsedSectionSavesTheProposal) {
    auto model = makeModel(memory);
    auto step = makeStep(*model);
    int advanced = 0;
    QObject::connect(step.get(), &WizardAdminSecretController::advanceRequested, [&] { ++advanced; });
    step->setShowCustom(true);
    step->setCustomSecret(QString(20, 'x'));
    step->setCustomConfirm(QString(20, 'x'));
    // The typed 20 characters would pass the rules and stay in the fields; closing the section is
    // what makes the save take the proposal instead.
    step->setShowCustom(false);
    runTask(step->saveAndContinue());
    // Comparing the optional with a string is false while nothing is stored, so this also shows
    // that the save reached the keyring.
    EXPECT_EQ(memory->item, step->secret().toStdString());
    EXPECT_EQ(advanced, 1);

    // Open, the own password is the one stored, exactly as typed.
    auto own = makeStep(*model);
    own->setShowCustom(true);
    // 18 characters, so long enough. The spaces inside are allowed, while a leading one is refused
    // in `OwnPasswordRules`.
    own->setCustomSecret(QStringLiteral("my own password \u00E9\u00E9"));
    own->setCustomConfirm(QStringLiteral("my own password \u00E9\u00E9"));
    runTask(own->saveAndContinue());
    // The bytes are compared: each U+00E9 has to arrive as the two UTF-8 bytes C3 A9.
    EXPECT_EQ(memory->item, std::string("my own password \xC3\xA9\xC3\xA9"));
}

TEST_F(WizardAdminSecretTest, AFailedSaveShowsTheErrorAndStaysAndALaterSaveAdvances) {
    // Preparing the step only reads, so the one failure is still there for the first save.
    memory->failures = 1;
    auto model = makeModel(memory);
    auto step = makeStep(*model);
    int advanced = 0;
    QObject::connect(step.get(), &WizardAdminSecretController::advanceRequested, [&] { ++advanced; });
    const QString proposal = step->secret();
    runTask(step->saveAndContinue());
    // The message carries both parts of the thrown error, its code 7 and its text.
    EXPECT_EQ(step->errorMessage().toStdString(), "Keyring write failed (7): refused");
    EXPECT_EQ(advanced, 0);
    // The proposal has to survive the failure: the user may have copied it already, and the retry
    // below must store that same password.
    EXPECT_EQ(step->secret(), proposal);
    EXPECT_FALSE(step->isSaveDisabled());
    runTask(step->saveAndContinue());
    EXPECT_EQ(advanced, 1);
    EXPECT_EQ(memory->item, proposal.toStdString());
}

TEST_F(WizardAdminSecretTest, SavedIntoTheKeyringTheClientAndAPrivateFile) {
    const char* keyring = std::getenv("BREVON_HEADLESS_KEYRING");
    // Without the harness's keyring the test would work on whatever keyring the machine has,
    // including removing its entry, so it is skipped.
    if (keyring == nullptr || std::string(keyring) != "gnome-keyring") GTEST_SKIP() << "needs the harness's keyring";
    // Clears an entry left by an earlier run; otherwise the step would propose that one instead of
    // generating its own.
    runTask(KeychainStore().remove(KeychainAccount::adminSecret));
    auto model = makeModel(std::make_shared<KeychainStore>());
    auto step = makeStep(*model);
    runTask(step->saveAndContinue());
    ASSERT_TRUE(step->errorMessage().isEmpty()) << step->errorMessage().toStdString();

    // Reads the entry from another program, so the service and account attributes are checked as
    // well, not just that the class can read back what it wrote.
    QProcess lookup;
    lookup.start(QStringLiteral("secret-tool"),
                 {"lookup", "service", KeychainStore::kService, "account", "admin-secret"});
    ASSERT_TRUE(lookup.waitForFinished(30000));
    EXPECT_EQ(lookup.readAllStandardOutput(), step->secret().toUtf8());
    const auto file = dir / "state" / "admin.secret";
    EXPECT_EQ(brevon::testing::readTextFile(file), step->secret().toStdString());
    // The word `struct` is needed because the function `stat` hides the type of the same name.
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    // The mask drops the file type bits; what remains must be read and write for the owner and
    // nothing for group or others.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(model->client()->adminSecret(), step->secret().toStdString());
    // The next showing of the step proposes what was stored.
    EXPECT_EQ(makeStep(*model)->secret(), step->secret());
    // Leaves the harness's keyring without the entry for whatever runs next.
    runTask(KeychainStore().remove(KeychainAccount::adminSecret));
}

}  // namespace
}  // namespace brevon::app

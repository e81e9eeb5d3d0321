// The keyring store against the real gnome-keyring of the headless harness (and, in the NoSecretService
// cases, against a session bus without one), checked with the independent secret-tool.

#include "BrevonServer/platform/secret_store.h"

#include <gtest/gtest.h>

#include <QTimer>
#include <cstdlib>
#include <string>

#include "tests/BrevonServer/testing/run_task.h"
#include "tests/testing/command.h"

namespace brevon::app {
namespace {

using brevon::testing::runCommand;
using testing::runTask;

std::string harnessKeyring() {
    const char* value = std::getenv("BREVON_HEADLESS_KEYRING");
    return value ? value : "";
}

// Only the harness's own keyring, never the keyring of whoever runs the binary by hand.
class KeychainStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (harnessKeyring() != "gnome-keyring") GTEST_SKIP() << "runs only inside headless.sh with its keyring";
        // ctest gives every case a keyring of its own; a run of several cases in one harness starts each clean.
        runTask(store.remove(KeychainAccount::adminSecret));
        runTask(store.remove(KeychainAccount::bootstrapAPIKey));
    }

    static std::string lookupWithSecretTool(const std::string& account) {
        return runCommand({"secret-tool", "lookup", "service", "com.brevonai.server.gui", "account", account}).output;
    }

    // The items secret-tool finds under the app's service, as "[path]" lines.
    static int itemCount() {
        const std::string out =
            runCommand({"secret-tool", "search", "--all", "service", "com.brevonai.server.gui"}).output;
        int count = 0;
        for (std::size_t at = out.find("\n["); at != std::string::npos; at = out.find("\n[", at + 1)) ++count;
        return count + (out.starts_with("[") ? 1 : 0);
    }

    KeychainStore store;
};

TEST_F(KeychainStoreTest, SavingTwiceLeavesOneItemWithTheSecondValue) {
    runTask(store.save("first password", KeychainAccount::adminSecret));
    runTask(store.save("second pässword", KeychainAccount::adminSecret));
    EXPECT_EQ(itemCount(), 1);
    EXPECT_EQ(lookupWithSecretTool("admin-secret"), "second pässword");
    EXPECT_EQ(runTask(store.read(KeychainAccount::adminSecret)), "second pässword");
    const std::string search =
        runCommand({"secret-tool", "search", "--all", "service", "com.brevonai.server.gui"}).output;
    EXPECT_NE(search.find("label = Brevon Halcyra admin password"), std::string::npos) << search;
    EXPECT_NE(search.find("attribute.account = admin-secret"), std::string::npos) << search;

    // The other account is a separate item.
    runTask(store.save("bootstrap", KeychainAccount::bootstrapAPIKey));
    EXPECT_EQ(itemCount(), 2);
    EXPECT_EQ(runTask(store.read(KeychainAccount::adminSecret)), "second pässword");
    EXPECT_EQ(lookupWithSecretTool("bootstrap-api-key"), "bootstrap");
}

TEST_F(KeychainStoreTest, AbsentItemsReadAsNothingAndDeleteQuietly) {
    EXPECT_FALSE(runTask(store.read(KeychainAccount::adminSecret)));
    EXPECT_NO_THROW(runTask(store.remove(KeychainAccount::adminSecret)));
    runTask(store.save("pw", KeychainAccount::adminSecret));
    runTask(store.remove(KeychainAccount::adminSecret));
    EXPECT_FALSE(runTask(store.read(KeychainAccount::adminSecret)));
    EXPECT_EQ(itemCount(), 0);
    EXPECT_NE(
        runCommand({"secret-tool", "lookup", "service", "com.brevonai.server.gui", "account", "admin-secret"}).status,
        0);
}

TEST_F(KeychainStoreTest, AValueThatIsNotUTF8ReadsAsNothing) {
    const auto stored = runCommand({"sh", "-c",
                                    "printf '\\377\\376pw' | secret-tool store --label=odd service "
                                    "com.brevonai.server.gui account admin-secret"});
    ASSERT_EQ(stored.status, 0) << stored.output;
    EXPECT_FALSE(runTask(store.read(KeychainAccount::adminSecret)));
    // Saving replaces it: items of other tools that match the two attributes are removed too.
    runTask(store.save("pw", KeychainAccount::adminSecret));
    EXPECT_EQ(itemCount(), 1);
    EXPECT_EQ(runTask(store.read(KeychainAccount::adminSecret)), "pw");
}

TEST_F(KeychainStoreTest, TheMainThreadKeepsProcessingEventsWhileASaveIsInFlight) {
    int ticks = 0;
    QTimer timer;
    QObject::connect(&timer, &QTimer::timeout, [&] { ++ticks; });
    timer.start(0);
    QCoro::Task<void> saving = store.save("pw", KeychainAccount::adminSecret);
    // The keyring call runs elsewhere: the task is still in flight when save() returns.
    EXPECT_FALSE(saving.isReady());
    runTask(std::move(saving));
    EXPECT_GT(ticks, 0);
    EXPECT_EQ(lookupWithSecretTool("admin-secret"), "pw");
}

// Leaves the collection locked (nothing can unlock it without a prompt), so it comes last.
TEST_F(KeychainStoreTest, ALockedCollectionReadsAsNothing) {
    runTask(store.save("pw", KeychainAccount::adminSecret));
    ASSERT_EQ(runTask(store.read(KeychainAccount::adminSecret)), "pw");
    const auto locked = runCommand({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.secrets",
                                    "/org/freedesktop/secrets", "org.freedesktop.Secret.Service.Lock",
                                    "array:objpath:/org/freedesktop/secrets/collection/login"});
    ASSERT_EQ(locked.status, 0) << locked.output;
    EXPECT_FALSE(runTask(store.read(KeychainAccount::adminSecret), std::chrono::seconds(30)));
    EXPECT_NE(
        runCommand({"secret-tool", "lookup", "service", "com.brevonai.server.gui", "account", "admin-secret"}).status,
        0);
}

// Run by ctest as BrevonServer.NoSecretService, in a harness without the keyring.
TEST(NoSecretServiceTest, SaveFailsWithTheKeyringsErrorAndReadGivesNothing) {
    if (harnessKeyring() != "none") GTEST_SKIP() << "runs only inside headless.sh --no-keyring";
    KeychainStore store;
    try {
        runTask(store.save("pw", KeychainAccount::adminSecret));
        FAIL() << "saved";
    } catch (const KeyringWriteError& error) {
        const std::string text = error.what();
        EXPECT_TRUE(text.starts_with("Keyring write failed (")) << text;
        EXPECT_EQ(text.substr(0, text.find(')') + 1), "Keyring write failed (" + std::to_string(error.code()) + ")");
        EXPECT_NE(text.find("): "), std::string::npos) << text;
    }
    EXPECT_FALSE(runTask(store.read(KeychainAccount::adminSecret)));
    EXPECT_NO_THROW(runTask(store.remove(KeychainAccount::adminSecret)));
}

}  // namespace
}  // namespace brevon::app

// The API keys tab's texts and form rules, one table each, and the create request as the daemon receives it.

#include "BrevonServer/ui/keys_tab_controller.h"

#include <gtest/gtest.h>

#include <QEventLoop>
#include <QTimer>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "BrevonServer/core/server_state_model.h"
#include "support/json/json.h"
#include "tests/BrevonServer/testing/scripted_peer.h"
#include "tests/testing/test_support.h"

namespace brevon::app {
namespace {

// Builds a record in which just the status and the scopes vary. With the default argument the
// scopes are absent, which is a different input from an empty list; the pill test covers both.
// Last use and request count keep their defaults until a test sets them.
ClientAPIKeyPublic key(std::string status, std::optional<std::vector<ClientAPIKeyScope>> scopes = std::nullopt) {
    ClientAPIKeyPublic record;
    record.id = "key_1";
    record.label = "Chat client";
    record.prefix = "bv_live_ab12";
    record.status = std::move(status);
    record.scopes = std::move(scopes);
    return record;
}

// The revoked number is whatever is not active, so the first two numbers add up to the total: five
// keys with one exact "active" give 1, 4 and 5.
TEST(KeysTabTexts, SubtitleCountsActiveRevokedAndTotal) {
    const struct {
        const char* name;
        std::vector<ClientAPIKeyPublic> keys;
        const char* text;
    } cases[] = {
        {"empty", {}, "0 active \u00B7 0 revoked \u00B7 0 total"},
        {"two active, one revoked",
         {key("active"), key("revoked"), key("active")},
         "2 active \u00B7 1 revoked \u00B7 3 total"},
        // Only exactly "active" is active; any other status counts as revoked.
        {"other statuses",
         {key("active"), key("Active"), key("disabled"), key(""), key("revoked")},
         "1 active \u00B7 4 revoked \u00B7 5 total"},
        {"no grouping", std::vector<ClientAPIKeyPublic>(1200, key("active")),
         "1200 active \u00B7 0 revoked \u00B7 1200 total"},
    };
    // The 1200-key case expects plain digits, so a locale's thousands separator in the text would
    // fail here.
    for (const auto& c : cases) EXPECT_EQ(KeysTabController::keysSubtitle(c.keys).toStdString(), c.text) << c.name;
}

// An absent last use reads "never", while a present one is passed on untouched, even if it is no
// timestamp. The word "requests" is fixed, so a count of 1 gives "1 requests".
TEST(KeysTabTexts, RowTexts) {
    const struct {
        const char* name;
        std::optional<std::string> lastUsedAt;
        std::int64_t requests;
        const char* lastUsed;
        const char* count;
    } cases[] = {
        {"never used", std::nullopt, 0, "Last used never", "0 requests"},
        {"used once", "2026-12-17T10:04:05.123Z", 1, "Last used 2026-12-17T10:04:05.123Z", "1 requests"},
        // Timestamps are shown as the daemon sends them.
        {"any text", "yesterday-ish", 1234567, "Last used yesterday-ish", "1234567 requests"},
    };
    for (const auto& c : cases) {
        ClientAPIKeyPublic record = key("active");
        record.lastUsedAt = c.lastUsedAt;
        record.totalRequests = c.requests;
        EXPECT_EQ(KeysTabController::lastUsedText(record).toStdString(), c.lastUsed) << c.name;
        EXPECT_EQ(KeysTabController::requestsText(record).toStdString(), c.count) << c.name;
    }
    // The ellipsis is added by prefixText(); the record holds the bare prefix.
    EXPECT_EQ(KeysTabController::prefixText(key("active")).toStdString(), "bv_live_ab12\u2026");
}

// An absent scope list and an empty one both give an empty pill text. With several scopes the
// first one is shown, so {inference, readonly} gives "inference". A status such as "suspended"
// gets the same text and kind as "revoked", in line with the subtitle's count.
TEST(KeysTabTexts, StatusAndScopePills) {
    using Scope = ClientAPIKeyScope;
    const struct {
        const char* name;
        ClientAPIKeyPublic key;
        bool active;
        const char *statusText, *statusKind, *scopePill;
    } cases[] = {
        {"active without scopes", key("active"), true, "Active", "ok", ""},
        {"empty scope list", key("active", std::vector<Scope>{}), true, "Active", "ok", ""},
        {"read-only", key("active", std::vector<Scope>{Scope::readonly}), true, "Active", "ok", "readonly"},
        {"first of several", key("revoked", std::vector<Scope>{Scope::inference, Scope::readonly}), false, "Revoked",
         "muted", "inference"},
        {"unknown status", key("suspended", std::vector<Scope>{Scope::readonly}), false, "Revoked", "muted",
         "readonly"},
    };
    for (const auto& c : cases) {
        // A key missing from this map would read as false or as empty text, so the cases that
        // expect true or a filled text are the ones that catch a renamed key.
        const QVariantMap row = KeysTabController::row(c.key);
        EXPECT_EQ(row.value("active").toBool(), c.active) << c.name;
        EXPECT_EQ(row.value("statusText").toString().toStdString(), c.statusText) << c.name;
        EXPECT_EQ(row.value("statusKind").toString().toStdString(), c.statusKind) << c.name;
        EXPECT_EQ(row.value("scopePill").toString().toStdString(), c.scopePill) << c.name;
        EXPECT_EQ(row.value("id").toString().toStdString(), c.key.id) << c.name;
    }
}

// Blank here means spaces and tabs, including the wide U+3000, but not line breaks: "\t \t" keeps
// the button off while "\n" turns it on. One other character is enough, whatever surrounds it.
TEST(KeysTabForm, CreateNeedsMoreThanSpacesAndTabs) {
    const struct {
        const char* label;
        bool enabled;
    } cases[] = {
        {"", false},  {" ", false},     {"\t \t", false}, {"\u3000", false},  // an ideographic space
        {"\n", true}, {" \r\n ", true}, {"a", true},      {"  my laptop  ", true}, {"\u00A0x", true},
    };
    for (const auto& c : cases) {
        // The label is decoded as UTF-8 so that a space such as U+3000 arrives as one character
        // and not as three separate bytes.
        EXPECT_EQ(KeysTabController::canCreate(QString::fromUtf8(c.label)), c.enabled) << '"' << c.label << '"';
    }
}

// The description follows the current choice, and a new controller already has one, so there is a
// valid scope before anything is picked.
TEST(KeysTabForm, ScopeChoiceAndItsDescription) {
    KeysTabController controller;
    EXPECT_EQ(controller.newScope(), "inference");
    EXPECT_EQ(controller.scopeDescription().toStdString(),
              "Can call /v1/chat/completions, /v1/models, /api/chat, /api/generate.");
    controller.setNewScope("readonly");
    EXPECT_EQ(controller.newScope(), "readonly");
    EXPECT_EQ(controller.scopeDescription().toStdString(),
              "Can list models but cannot generate text. Useful for monitoring or audit-only integrations.");
    // Not a scope: the choice stays.
    controller.setNewScope("admin");
    EXPECT_EQ(controller.newScope(), "readonly");

    // The two lists are collected in option order and compared whole, so a reordered, added or
    // dropped option fails along with a changed text.
    QStringList labels, values;
    for (const QVariant& option : KeysTabController::scopes()) {
        labels << option.toMap().value("label").toString();
        values << option.toMap().value("value").toString();
    }
    EXPECT_EQ(labels, QStringList({"Inference", "Read-only"}));
    EXPECT_EQ(values, QStringList({"inference", "readonly"}));
}

// A keyring that holds nothing: the password comes from admin.secret.
class EmptySecretStore final : public SecretStore {
public:
    // The co_return is what makes this a coroutine that can return a Task; it finishes without
    // storing the value.
    QCoro::Task<void> save(std::string, KeychainAccount) override { co_return; }
    QCoro::Task<std::optional<std::string>> read(KeychainAccount) override { co_return std::nullopt; }
    QCoro::Task<void> remove(KeychainAccount) override { co_return; }
};

// Runs the event loop until `done` holds (at most 30 s).
bool waitFor(const std::function<bool()>& done) {
    // A steady clock keeps the limit right even if the system time is changed while the test
    // waits.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done() && std::chrono::steady_clock::now() < limit) {
        // Replies and timers of this thread are delivered while an event loop runs. A plain sleep
        // would block them, and the condition could then not come true.
        QEventLoop loop;
        // The loop is also the timer's context object, so the quit is dropped if the loop is
        // already gone. Ten milliseconds bound how long a slice runs before `done` is asked again.
        QTimer::singleShot(10, &loop, &QEventLoop::quit);
        loop.exec();
    }
    // Asked once more after the loop, so a condition that becomes true in the last slice still
    // counts as success.
    return done();
}

// Follows one key from the form to the daemon and back: the controller takes label and scope, the
// model sends the request, the scripted peer answers with a key, and the banner shows it. Then it
// checks that the secret goes away with the controller, and last what the peer received.
TEST(KeysTabActions, CreateSendsTheLabelAsTypedWithTheChosenScope) {
    ClientCreatedAPIKey created;
    created.key = "brvn_secret";
    created.record = key("active", std::vector<ClientAPIKeyScope>{ClientAPIKeyScope::readonly});
    const std::string answer = json::writeCompact(created.toJson());
    // The create call is the one request that succeeds; the poll after it gets a 404, which is
    // enough because the test looks just at the order of the requests. The handler refers to
    // `answer`, which is declared before the peer and so outlives it.
    testing::ScriptedPeer peer([&](const testing::PeerRequest& request) {
        if (request.method == "POST" && request.target == "/admin/keys") return testing::PeerAnswer{200, answer};
        return testing::PeerAnswer{404, "not found"};
    });
    brevon::testing::TempDir dir;
    // Has to lie in the same directory that the layout names as its state directory, and is
    // written before the model is built.
    brevon::testing::writeTextFile(dir / "state" / "admin.secret", "keys-admin-pw");
    DaemonLayout layout;
    layout.stateDirectory = dir / "state";
    ServerStateModel model(new DaemonClient(peer.url()), new DaemonProcessController(layout),
                           std::make_shared<EmptySecretStore>(), dir / "settings.conf");
    {
        // The inner scope destroys the controller while the model lives on, which is what makes
        // the check after it possible.
        KeysTabController controller;
        controller.setModel(&model);
        // The outer spaces and the tab are there to tell a label sent as typed from a trimmed one.
        controller.setNewLabel("  my laptop\t ");
        controller.setNewScope("readonly");
        // The result comes in later through the event loop, so the test waits for the banner
        // before it reads anything. On a timeout the controller's last error is printed.
        controller.createKey();
        ASSERT_TRUE(waitFor([&] { return controller.bannerVisible(); })) << controller.lastError().toStdString();
        EXPECT_EQ(controller.bannerToken(), "brvn_secret");
        EXPECT_EQ(controller.newLabel(), "");
        // Success resets the form to its defaults: the scope falls back from the chosen "readonly"
        // to "inference". The request body checked below still has to carry "readonly".
        EXPECT_EQ(controller.newScope(), "inference");
        // The model holds the issued key as long as the controller is there. Without this check,
        // the one after the scope would also pass if the key had never been set.
        ASSERT_TRUE(model.lastIssuedKey());
    }
    // The view's controller is gone: so is the secret.
    EXPECT_FALSE(model.lastIssuedKey());

    // front() on an empty list is undefined, so the test stops here if nothing arrived.
    ASSERT_FALSE(peer.requests().empty());
    // Taking the first request also shows that setting the model and filling in the form sent
    // nothing to the peer beforehand.
    const testing::PeerRequest& request = peer.requests().front();
    EXPECT_EQ(request.target, "/admin/keys");
    const Json body = json::parse(request.body, "create body");
    EXPECT_EQ(json::required<std::string>(body, "label"), "  my laptop\t ");
    // Compared as compact JSON, so both the array form and the raw scope name are fixed, with no
    // further entries.
    EXPECT_EQ(json::writeCompact(body.at("scopes")), R"(["readonly"])");
    // The poll that follows a success.
    EXPECT_TRUE(waitFor([&] { return peer.requests().size() >= 2; }));
    EXPECT_EQ(peer.requests()[1].target, "/healthz");
}

}  // namespace
}  // namespace brevon::app

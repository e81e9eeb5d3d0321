// The Status tab's texts, one table each.

#include "BrevonServer/ui/status_texts.h"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

namespace brevon::app::status_texts {
namespace {

using Kind = ServerPhase::Kind;

// Sets just the two fields the detail line reads here and leaves the rest at their defaults. The
// default pid is the 4242 that the "PID 4242" row below expects, so change both together.
ClientServerStatus statusWith(double uptime, std::int64_t pid = 4242) {
    ClientServerStatus status;
    status.uptimeSeconds = uptime;
    status.pid = pid;
    return status;
}

// Seconds are cut off, not rounded: 59.9 still gives 0h 0m. Hours run on past a day instead of
// turning into days: 90061 is 25 * 3600 + 60 + 1, so it reads 25h 1m.
TEST(StatusTexts, UptimeIsWholeHoursAndMinutes) {
    const struct {
        double seconds;
        const char* text;
    } cases[] = {{0, "0h 0m"},       {59, "0h 0m"},     {59.9, "0h 0m"},    {3725, "1h 2m"},
                 {86399, "23h 59m"}, {90061, "25h 1m"}, {172800, "48h 0m"}, {11580, "3h 13m"}};
    // The streamed seconds tell which row failed, since the first three rows expect the same text.
    for (const auto& c : cases) EXPECT_EQ(uptimeText(c.seconds).toStdString(), c.text) << c.seconds;
}

// The status counts only while the phase is running: stopped, error and unknown get one with an
// uptime of 10 and show none of it. When running, an uptime of 0 falls back to the PID, and no
// status at all gives "PID ?". 93720 seconds is 26 * 3600 + 120, hence 26h 2m. An error's message
// is left out here because the phase label carries it.
TEST(StatusTexts, DetailLineByPhaseAndStatus) {
    const struct {
        ServerPhase phase;
        std::optional<ClientServerStatus> status;
        const char* text;
    } cases[] = {
        {ServerPhase(Kind::running), statusWith(0), "PID 4242"},
        {ServerPhase(Kind::running), statusWith(59), "Uptime \u00B7 0h 0m"},
        {ServerPhase(Kind::running), statusWith(93720), "Uptime \u00B7 26h 2m"},
        {ServerPhase(Kind::running), std::nullopt, "PID ?"},
        {ServerPhase(Kind::stopped), statusWith(10), "The background service is not running."},
        {ServerPhase(Kind::unauthenticated), std::nullopt,
         "Set the admin password in Diagnostics \u25B8 Admin password."},
        {ServerPhase::error(""), statusWith(10), ""},
        {ServerPhase::error("boom"), std::nullopt, ""},
        {ServerPhase(Kind::unknown), statusWith(10), ""},
        {ServerPhase(Kind::probing), std::nullopt, ""},
    };
    for (const auto& c : cases) {
        // The four running rows print the same phase name, so tell them apart by the expected text
        // in the failure.
        EXPECT_EQ(phaseDetail(c.phase, c.status).toStdString(), c.text) << c.phase.name().toStdString();
    }
}

TEST(StatusTexts, HeaderLeadAndLabelColourByPhase) {
    // Shared by the unknown, probing and both error rows, which have no lead of their own.
    const std::string fallbackLead = "Tools to start, monitor, and tune the Brevon server running on this computer.";
    // An error's message goes into the label alone; title, lead and colour stay the same with or
    // without it. An empty message still leaves "Error: " with its trailing space.
    const struct {
        ServerPhase phase;
        std::string title, lead, label, colour;
    } cases[] = {
        {ServerPhase(Kind::unknown), "Brevon Halcyra", fallbackLead, "Unknown", "muted"},
        {ServerPhase(Kind::probing), "Brevon Halcyra", fallbackLead, "Checking\u2026", "muted"},
        {ServerPhase(Kind::stopped), "Your server is stopped.",
         "Start it whenever you need it. The Brevon app launches in the background and the tray icon stays visible.",
         "Stopped", "muted"},
        {ServerPhase(Kind::running), "Your Brevon server is live.",
         "One computer, two endpoints, no surveillance. Everything below reflects what the server is doing right now.",
         "Running", "ok"},
        {ServerPhase(Kind::unauthenticated), "Admin password required.",
         "Set the admin password in Diagnostics \u25B8 Admin password to take control of the server.",
         "Admin password required", "warn"},
        {ServerPhase::error(""), "Your server hit an error.", fallbackLead, "Error: ", "danger"},
        {ServerPhase::error("disk full"), "Your server hit an error.", fallbackLead, "Error: disk full", "danger"},
    };
    for (const auto& c : cases) {
        // Adds the phase name to a failure of any of the four checks in this pass of the loop.
        SCOPED_TRACE(c.phase.name().toStdString());
        EXPECT_EQ(headerTitle(c.phase).toStdString(), c.title);
        EXPECT_EQ(headerLead(c.phase).toStdString(), c.lead);
        EXPECT_EQ(c.phase.label().toStdString(), c.label);
        EXPECT_EQ(labelColour(c.phase).toStdString(), c.colour);
    }
}

// Applied stages are joined in a fixed order: adapter, steering, system prompt. The soft prompt is
// never named, so a model with that stage alone still reads "Base model only".
TEST(StatusTexts, ModelDetailFromTheStages) {
    auto stages = [](bool adapter, bool softPrompt, bool steering, bool systemPrompt) {
        ClientServerStatus status;
        // Default metadata is enough to count as a running model; the text depends on its
        // presence, not on its contents.
        status.model.running = ClientModelMetadata{};
        ClientCompositionStages applied;
        applied.adapterApplied = adapter;
        applied.softPromptApplied = softPrompt;
        applied.steeringApplied = steering;
        applied.systemPromptApplied = systemPrompt;
        status.stages = applied;
        return std::optional<ClientServerStatus>(status);
    };
    // Built by hand because the lambda always fills in the stages. A running model whose stages
    // are not reported gives a dash, which differs from "Server not loaded" for no model.
    std::optional<ClientServerStatus> runningWithoutStages = ClientServerStatus{};
    runningWithoutStages->model.running = ClientModelMetadata{};
    const struct {
        std::optional<ClientServerStatus> status;
        const char* text;
    } cases[] = {
        {stages(false, false, false, false), "Base model only"},
        {stages(false, true, false, false), "Base model only"},
        {stages(false, false, false, true), "System prompt loaded"},
        {stages(true, true, true, true), "Adapter \u00B7 Steering \u00B7 System prompt loaded"},
        {stages(true, false, false, true), "Adapter \u00B7 System prompt loaded"},
        {runningWithoutStages, "\u2014"},
        {ClientServerStatus{}, "Server not loaded"},
        {std::nullopt, "Server not loaded"},
    };
    for (const auto& c : cases) EXPECT_EQ(modelDetail(c.status).toStdString(), c.text);
}

TEST(StatusTexts, ShaCutHardwareAndConcurrency) {
    const QString sha32(32, QLatin1Char('a'));
    const QString sha64 = sha32 + QString(32, QLatin1Char('b'));
    // Exactly 32 characters is the longest text that stays whole; the 33 characters checked below
    // already lose their last one to the ellipsis.
    EXPECT_EQ(shaCut(sha32), sha32);
    EXPECT_EQ(shaCut(sha64), sha32 + QStringLiteral("\u2026"));
    EXPECT_EQ(shaCut(sha32 + QStringLiteral("c")), sha32 + QStringLiteral("\u2026"));

    // The facts of a Linux machine, as the daemon's probe reports them.
    ClientHardwareReport hardware;
    hardware.cpuBrand = "Intel(R) Xeon(R) CPU @ 2.00GHz";
    hardware.macOSVersion = "Debian GNU/Linux 12 (bookworm)";
    // Memory is rounded to whole gigabytes, not cut off: 23.5 gives 24 here and 15.4 gives 15
    // below.
    hardware.totalMemoryGB = 23.5;
    EXPECT_EQ(hardwareValue(hardware).toStdString(), "Intel(R) Xeon(R) CPU @ 2.00GHz");
    EXPECT_EQ(hardwareDetail(hardware).toStdString(), "24 GB \u00B7 Debian GNU/Linux 12 (bookworm)");
    // The chip name wins over the CPU brand, which is still set from above.
    hardware.appleSiliconChip = "AMD EPYC 7B13";
    hardware.totalMemoryGB = 15.4;
    EXPECT_EQ(hardwareValue(hardware).toStdString(), "AMD EPYC 7B13");
    EXPECT_EQ(hardwareDetail(hardware).toStdString(), "15 GB \u00B7 Debian GNU/Linux 12 (bookworm)");

    EXPECT_EQ(concurrencyValue(std::nullopt).toStdString(), "\u2014");
    EXPECT_EQ(concurrencyDetail(std::nullopt).toStdString(), "Start the server to see live load.");
    // Filled by position, so reordering the struct's members would change what these numbers mean.
    // The texts use the 20, 2, 3 and 117; the first and last values appear in neither.
    ClientConcurrencyStats stats{4, 20, 2, 3, 117, 5};
    EXPECT_EQ(concurrencyValue(stats).toStdString(), "2 in flight \u00B7 3 queued");
    EXPECT_EQ(concurrencyDetail(stats).toStdString(), "503 above 20 \u00B7 completed 117 since start");
}

TEST(StatusTexts, EndpointBoxesFollowTheLANSetting) {
    ClientServerStatus status;
    status.bind.bindPort = 11434;
    status.bind.lanEnabled = false;
    std::vector<EndpointBox> boxes = endpointBoxes(status, QStringLiteral("studio-7"));
    // An assertion that ends the test, because the lines below index both boxes.
    ASSERT_EQ(boxes.size(), 2U);
    EXPECT_EQ(boxes[0].label, QStringLiteral("Localhost"));
    EXPECT_EQ(boxes[0].url, QStringLiteral("http://127.0.0.1:11434/v1"));
    EXPECT_FALSE(boxes[0].dashed || boxes[0].muted);
    EXPECT_EQ(boxes[1].label, QStringLiteral("LAN"));
    EXPECT_EQ(boxes[1].url, QStringLiteral("disabled \u00B7 enable in Network tab"));
    EXPECT_TRUE(boxes[1].dashed && boxes[1].muted);

    // The same status with another port and the LAN on shows that both URLs take their port from
    // the status, and that the LAN one uses the host name passed in.
    status.bind.bindPort = 8080;
    status.bind.lanEnabled = true;
    boxes = endpointBoxes(status, QStringLiteral("studio-7"));
    ASSERT_EQ(boxes.size(), 2U);
    EXPECT_EQ(boxes[0].url, QStringLiteral("http://127.0.0.1:8080/v1"));
    EXPECT_EQ(boxes[1].url, QStringLiteral("http://studio-7:8080/v1"));
    EXPECT_FALSE(boxes[1].dashed || boxes[1].muted);
}

TEST(StatusTexts, TechnicalRowsByWhatTheStatusHolds) {
    ClientServerStatus bare;
    bare.pid = 77;
    bare.stateDirectory = "/home/u/.local/share/Brevon Server";
    bare.serverVersion = "1.4.0";
    // Copied after the common fields are set, so the two cases differ only in the model and the
    // concurrency figures.
    ClientServerStatus full = bare;
    ClientModelMetadata running;
    running.manifestPipelineVersion = 3;
    running.modelSha256 = std::string(64, 'f');
    full.model.running = running;
    full.concurrency = ClientConcurrencyStats{4, 20, 0, 0, 9, 2};
    // The 64-character hash is expected in its cut form: 32 characters and the ellipsis.
    const std::string sha = std::string(32, 'f') + "\u2026";
    const struct {
        const char* name;
        ClientServerStatus status;
        std::vector<std::tuple<std::string, std::string, bool>> rows;  // label, value, copy
    } cases[] = {
        {"no model, no concurrency",
         bare,
         {{"PID", "77", true},
          {"State directory", "/home/u/.local/share/Brevon Server", true},
          {"Server version", "1.4.0", true}}},
        {"model and concurrency",
         full,
         {{"PID", "77", true},
          {"Pipeline version", "3", true},
          {"Model SHA-256", sha, true},
          {"State directory", "/home/u/.local/share/Brevon Server", true},
          {"Max concurrency", "4 generations", true},
          {"Max queue depth", "20 (HTTP 503 above)", false},
          {"Rejected (busy)", "2", false},
          {"Server version", "1.4.0", true}}},
    };
    for (const auto& c : cases) {
        // Rows become tuples so that one comparison covers their number, order, texts and copy
        // flags. Order matters because the optional rows fall between the fixed ones, with the
        // server version last.
        std::vector<std::tuple<std::string, std::string, bool>> rows;
        for (const TechnicalRow& row : technicalRows(c.status))
            rows.emplace_back(row.label.toStdString(), row.value.toStdString(), row.copyable);
        EXPECT_EQ(rows, c.rows) << c.name;
    }
}

}  // namespace
}  // namespace brevon::app::status_texts

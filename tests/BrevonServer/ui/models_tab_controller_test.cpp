// The Models tab's texts: stage pills, the staged card's subtitle and the history rows, one table each.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "BrevonServer/ui/models_tab_controller.h"

namespace brevon::app {
namespace {

// Takes one entry out of every row map as text, which lets a test compare a whole column at once.
// Booleans become "true" or "false", which the history test relies on. A missing key gives an
// empty string, so the result keeps one value per row.
std::vector<std::string> field(const QVariantList& items, const char* name) {
    std::vector<std::string> values;
    for (const QVariant& item : items)
        values.push_back(item.toMap().value(QString::fromLatin1(name)).toString().toStdString());
    return values;
}

// Four flags of the same type in a fixed order: adapter, soft prompt, steering, system prompt. The
// compiler does not notice two swapped arguments, so the tables below depend on this order.
ClientCompositionStages stages(bool adapter, bool softPrompt, bool steering, bool systemPrompt) {
    ClientCompositionStages applied;
    applied.adapterApplied = adapter;
    applied.softPromptApplied = softPrompt;
    applied.steeringApplied = steering;
    applied.systemPromptApplied = systemPrompt;
    return applied;
}

// Every snapshot has pipeline version 6 and no source app version; the subtitle test expects that
// 6 and fills in the version itself.
ClientModelSnapshot snapshot(const std::string& alias, const std::string& importedAt) {
    ClientModelSnapshot entry;
    entry.alias = alias;
    entry.manifestPipelineVersion = 6;
    entry.importedAt = importedAt;
    return entry;
}

// The soft prompt gets no pill, so alone it reads "Base model only", the same as with every stage
// off. That muted pill stands in when no other applies; otherwise the pills come in the order
// adapter, steering, system prompt.
TEST(ModelsTabTexts, StagePillsFollowAdapterSteeringAndSystemPromptOnly) {
    const struct {
        const char* name;
        ClientCompositionStages stages;
        std::vector<std::string> labels;
        std::vector<std::string> kinds;
    } cases[] = {
        {"all off", stages(false, false, false, false), {"Base model only"}, {"muted"}},
        {"soft prompt only", stages(false, true, false, false), {"Base model only"}, {"muted"}},
        {"all three",
         stages(true, false, true, true),
         {"Adapter \u2713", "Steering \u2713", "System prompt \u2713"},
         {"brand", "brand", "brand"}},
        {"steering alone", stages(false, false, true, false), {"Steering \u2713"}, {"brand"}},
    };
    for (const auto& c : cases) {
        const QVariantList pills = models_texts::stagePills(c.stages);
        EXPECT_EQ(field(pills, "label"), c.labels) << c.name;
        // Labels and kinds are compared as parallel lists, so entry n of both belongs to pill n.
        EXPECT_EQ(field(pills, "kind"), c.kinds) << c.name;
    }
}

TEST(ModelsTabTexts, StagedSubtitleNamesTheAppVersionOnlyWhenKnown) {
    // Without a source version the whole first part is left out, separator included, and the text
    // begins with "imported". Setting the version puts "From Brevon AI 1.7.0" in front and leaves
    // the rest as it was.
    ClientModelSnapshot staged = snapshot("brevon-p6", "2026-02-01T10:00:00Z");
    EXPECT_EQ(models_texts::stagedSubtitle(staged).toStdString(), "imported 2026-02-01T10:00:00Z \u00b7 pipeline 6");
    staged.sourceAppVersion = "1.7.0";
    EXPECT_EQ(models_texts::stagedSubtitle(staged).toStdString(),
              "From Brevon AI 1.7.0 \u00b7 imported 2026-02-01T10:00:00Z \u00b7 pipeline 6");
    EXPECT_EQ(models_texts::stagedTitle(staged).toStdString(), "brevon-p6 \u00b7 staged");
    EXPECT_EQ(models_texts::stagedBannerTitle(staged).toStdString(), "brevon-p6 is ready to promote");
}

// Position alone decides. The first row is "Previous" and the one that can be rolled back to; the
// last of two or more is "First install"; every row but the last has a divider. With a single row,
// which is first and last at once, "Previous" wins and there is no divider.
TEST(ModelsTabTexts, HistoryRowsCarryPillsButtonAndDividersByPosition) {
    const struct {
        std::size_t count;
        std::vector<std::string> pills;
        std::vector<std::string> buttons;
        std::vector<std::string> dividers;
    } cases[] = {
        {0, {}, {}, {}},
        {1, {"Previous"}, {"true"}, {"false"}},
        {2, {"Previous", "First install"}, {"true", "false"}, {"true", "false"}},
        {3, {"Previous", "", "First install"}, {"true", "false", "false"}, {"true", "true", "false"}},
    };
    for (const auto& c : cases) {
        std::vector<ClientModelSnapshot> previous;
        for (std::size_t i = 0; i < c.count; ++i) {
            // The index in the alias and in the date makes each row recognisable, so the checks on
            // the first and last row show that the order is kept.
            previous.push_back(snapshot("alias-" + std::to_string(i), "date-" + std::to_string(i)));
        }
        const QVariantList rows = models_texts::historyRows(previous);
        EXPECT_EQ(field(rows, "pill"), c.pills) << c.count;
        EXPECT_EQ(field(rows, "canRollBack"), c.buttons) << c.count;
        EXPECT_EQ(field(rows, "divider"), c.dividers) << c.count;
        // With no rows, front() and back() would be undefined, and `count - 1` would wrap round
        // because the count is unsigned.
        if (c.count > 0) {
            EXPECT_EQ(field(rows, "alias").front(), "alias-0");
            // The promoted text is built from the snapshot's import date: with three rows the last
            // one reads "Promoted date-2".
            EXPECT_EQ(field(rows, "promoted").back(), "Promoted date-" + std::to_string(c.count - 1));
        }
    }
}

}  // namespace
}  // namespace brevon::app

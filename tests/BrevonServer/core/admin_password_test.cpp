// Which passwords the daemon could never match, checked against the daemon's own reading of "admin.secret".

#include "BrevonServer/core/admin_password.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/config/config.h"

namespace brevon::app {
namespace {

TEST(AdminPasswordProblem, TableAgreesWithTheDaemonsReading) {
    const std::string ends = "The password cannot begin or end with a space or a line break.";
    struct Row {
        std::string text;
        std::optional<std::string> problem;
    };
    const Row rows[] = {
        {"", "Enter a password."},
        {"x", std::nullopt},  // any length is accepted here
        {"correct horse battery", std::nullopt},
        {" leading", ends},
        {"trailing\n", ends},
        {"tab\t", ends},
        {"\r\nboth ", ends},
        {"nbsp\u00a0", ends},
        {"REPLACE_WITH_x", "The password cannot begin with \"REPLACE_WITH_\"."},
        {"REPLACE_WITH_", "The password cannot begin with \"REPLACE_WITH_\"."},
        {"replace_with_x", std::nullopt},
        {"x REPLACE_WITH_", std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE("\"" + row.text + "\"");
        EXPECT_EQ(adminPasswordProblem(row.text), row.problem);
        // Accepted exactly when the daemon would take the file's text unchanged as its admin key.
        EXPECT_EQ(!row.problem.has_value(), config::normalizeSecret(row.text) == row.text);
    }
}

}  // namespace
}  // namespace brevon::app

/*
 * Opens files through MappedFile and compares the bytes it exposes with what was written, then
 * looks at the errors for paths that cannot be mapped. Sizes range from nothing to several memory
 * pages.
 */
#include "support/files/mapped_file.h"

#include <gtest/gtest.h>

#include <string>

#include "support/files/files.h"
#include "tests/testing/test_support.h"

namespace brevon::files {
namespace {

TEST(MappedFileTest, HoldsTheWholeContent) {
    testing::TempDir dir;
    struct Case {
        const char* name;
        std::string content;
    };
    const Case cases[] = {
        {"empty", ""}, {"bytes with zeros", std::string("a\0b\xFF", 4)}, {"large", std::string(70000, 'x')}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::writeTextFile(dir / "file", c.content);
        const MappedFile file(dir / "file");
        EXPECT_EQ(file.size(), c.content.size());
        EXPECT_EQ(file.bytes(), c.content);
    }
    // A file the system reports as empty is read plainly.
    const MappedFile status("/proc/self/status");
    // The content differs between processes, so only a field name is looked for.
    EXPECT_NE(status.bytes().find("Name:"), std::string::npos);
}

TEST(MappedFileTest, FailuresNameThePath) {
    testing::TempDir dir;
    struct Case {
        const char* name;
        std::filesystem::path path;
        const char* action;
    };
    const Case cases[] = {{"missing", dir / "missing", "cannot open"}, {"directory", dir.path(), "cannot read"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            MappedFile file(c.path);
            ADD_FAILURE() << "opened";
        } catch (const FileError& error) {
            EXPECT_EQ(error.path(), c.path);
            // Searching backwards from position 0 can match only at the start, so this is a prefix
            // test. The system's reason may follow the path.
            EXPECT_EQ(std::string(error.what()).rfind(std::string(c.action) + " '" + c.path.string() + "'", 0), 0u)
                << error.what();
        }
    }
}

}  // namespace
}  // namespace brevon::files

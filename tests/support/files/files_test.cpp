/*
 * Exercises the file helpers against real temporary directories: private directories, atomic
 * replacement, exclusive creation, copying, hashing, reading and descriptor ownership. Failures
 * are provoked by a substitute set of system calls that makes a chosen call fail or caps how much
 * one write accepts. It is passed either as an argument or through a scope object that affects
 * calls made while it lives. After a failure the tests look at what remains on disk, since old
 * content must survive and no partial file may stay behind.
 */
#include "support/files/files.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "support/crypto/crypto.h"
#include "tests/testing/fault_injecting_file_calls.h"
#include "tests/testing/test_support.h"

namespace {

namespace fs = std::filesystem;
using brevon::files::FaultInjectingFileSystemCalls;
using brevon::files::FileError;
using brevon::testing::TempDir;
using testing::HasSubstr;

// Returns the permission bits together with setuid, setgid and sticky; the mask drops the file
// type that st_mode also carries. stat follows links, so a link yields its target's mode. If stat
// fails, the expectation is recorded and the zeroed struct makes the result 0.
mode_t modeOf(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

std::vector<std::string> entries(const fs::path& directory) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(directory)) names.push_back(entry.path().filename().string());
    // Directory iteration has no specified order, so the names are sorted to compare equal to a
    // fixed list.
    std::sort(names.begin(), names.end());
    return names;
}

// Gets an independent digest from the system's sha256sum. The path goes through a shell, so the
// quotes keep names with spaces in one argument, and a path given here must not contain a single
// quote. Failure to start the command or read a line gives an empty string, which cannot equal a
// 64-digit digest.
std::string sha256sumOf(const fs::path& path) {
    const std::string command = "sha256sum '" + path.string() + "'";
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
    if (!pipe) return "";
    char line[256] = {};
    if (std::fgets(line, sizeof line, pipe.get()) == nullptr) return "";
    // The output line starts with the digest: 32 bytes as 64 hex digits, followed by the file
    // name.
    return std::string(line).substr(0, 64);
}

TEST(PrivateDirectoryTest, CreatesParentsAndTightensMode) {
    TempDir temp;
    const fs::path nested = temp / "a" / "b" / "state";
    brevon::files::createPrivateDirectory(nested);
    EXPECT_TRUE(fs::is_directory(nested));
    EXPECT_EQ(modeOf(nested), 0700u);

    // An existing directory that is too open must be tightened, not merely accepted. The explicit
    // chmod sets 0755 whatever the umask did to the created directory.
    const fs::path wide = temp / "wide";
    fs::create_directory(wide);
    ::chmod(wide.c_str(), 0755);
    brevon::files::createPrivateDirectory(wide);
    EXPECT_EQ(modeOf(wide), 0700u);
}

TEST(PrivateDirectoryTest, FileInTheWayIsAnErrorNamingThePath) {
    TempDir temp;
    brevon::testing::writeTextFile(temp / "taken", "x");
    // The first target is itself a file; the second needs that file as a parent directory. Both
    // errors must name the requested target, not the component that stood in the way.
    for (const fs::path& target : {temp / "taken", temp / "taken" / "below"}) {
        try {
            brevon::files::createPrivateDirectory(target);
            ADD_FAILURE() << "created " << target;
        } catch (const FileError& error) {
            EXPECT_THAT(error.what(), HasSubstr("'" + target.string() + "'"));
            EXPECT_EQ(error.path(), target);
        }
    }
}

TEST(AtomicWriteTest, WritesPrivateFileAndLeavesNoTemporary) {
    TempDir temp;
    const fs::path path = temp / "state.json";
    brevon::files::writeFileAtomically(path, "first");
    EXPECT_EQ(brevon::files::readFile(path), "first");
    EXPECT_EQ(modeOf(path), 0600u);

    ::chmod(path.c_str(), 0644);
    // The mode is loosened to 0644 before this write, so 0600 afterwards shows that replacing a
    // file does not inherit the old file's permissions.
    brevon::files::writeFileAtomically(path, "second, longer than the first");
    EXPECT_EQ(brevon::files::readFile(path), "second, longer than the first");
    EXPECT_EQ(modeOf(path), 0600u);

    brevon::files::writeFileAtomically(temp / "public.txt", "", 0644);
    EXPECT_EQ(brevon::files::readFile(temp / "public.txt"), "");
    EXPECT_EQ(modeOf(temp / "public.txt"), 0644u);
    // The full listing would expose a temporary left by any of the three writes.
    EXPECT_EQ(entries(temp.path()), (std::vector<std::string>{"public.txt", "state.json"}));
}

// Breaks the write at successive stages and expects the same result each time: an error naming the
// final path, the old content intact and no extra directory entry.
TEST(AtomicWriteTest, FailureKeepsOldContentAndRemovesTemporary) {
    using Call = FaultInjectingFileSystemCalls::Call;
    // nth is the 1-based call of the given kind that fails, and maxWriteSize caps the bytes one
    // write accepts, with SIZE_MAX meaning no cap in practice.
    struct Case {
        const char* name;
        Call call;
        int nth;
        std::size_t maxWriteSize;
    };
    const Case cases[] = {
        {"creating the temporary file", Call::open, 1, SIZE_MAX},
        {"first write", Call::write, 1, SIZE_MAX},
        {"write half-way through", Call::write, 3, 1000},
        {"sync of the file", Call::fsync, 1, SIZE_MAX},
        {"close reporting a late write error", Call::close, 1, SIZE_MAX},
        {"rename", Call::rename, 1, SIZE_MAX},
    };
    // With writes capped at 1000 bytes, 5000 bytes need five of them. Failing the third therefore
    // strikes after 2000 bytes have reached the temporary file.
    const std::string newContent(5000, 'n');
    for (const auto& c : cases) {
        TempDir temp;
        const fs::path path = temp / "state.json";
        brevon::testing::writeTextFile(path, "old content");
        FaultInjectingFileSystemCalls calls(c.call, c.nth);
        calls.maxWriteSize = c.maxWriteSize;
        try {
            brevon::files::writeFileAtomically(path, newContent, 0600, calls);
            ADD_FAILURE() << c.name << ": no error";
        } catch (const FileError& error) {
            EXPECT_THAT(error.what(), HasSubstr("'" + path.string() + "'")) << c.name;
            EXPECT_THAT(error.what(), HasSubstr("Input/output error")) << c.name;
        }
        // The failing call must be the last of its kind. For close this matters most, because a
        // descriptor closed a second time may already belong to another file.
        EXPECT_EQ(calls.count(), c.nth) << c.name;
        EXPECT_EQ(brevon::testing::readTextFile(path), "old content") << c.name;
        EXPECT_EQ(entries(temp.path()), std::vector<std::string>{"state.json"}) << c.name;
    }
}

TEST(AtomicWriteTest, ShortWritesStillWriteEverything) {
    TempDir temp;
    // An nth of 0 matches no call, so nothing fails here and the object only counts and shortens
    // writes.
    FaultInjectingFileSystemCalls calls(FaultInjectingFileSystemCalls::Call::write, 0);
    calls.maxWriteSize = 7;
    const std::string content(100, 'x');
    brevon::files::writeFileAtomically(temp / "f", content, 0600, calls);
    EXPECT_EQ(brevon::files::readFile(temp / "f"), content);
    // Fourteen writes of 7 bytes carry 98 of the 100, and a fifteenth carries the last 2.
    EXPECT_EQ(calls.count(), 15);
}

TEST(AtomicWriteTest, ScopedCallsReachWritesWithoutExplicitCalls) {
    TempDir temp;
    FaultInjectingFileSystemCalls calls(FaultInjectingFileSystemCalls::Call::rename, 1);
    {
        // The substitute applies until this object is destroyed at the closing brace, so the write
        // after the block uses the ordinary calls again.
        brevon::files::ScopedFileSystemCalls scope(calls);
        EXPECT_THROW(brevon::files::writeFileAtomically(temp / "f", "x"), FileError);
    }
    brevon::files::writeFileAtomically(temp / "f", "y");
    EXPECT_EQ(brevon::files::readFile(temp / "f"), "y");
}

TEST(AtomicWriteTest, MissingDirectoryIsAnError) {
    TempDir temp;
    // Parent directories are not created on the way, unlike in createPrivateDirectory.
    EXPECT_THROW(brevon::files::writeFileAtomically(temp / "absent" / "f", "x"), FileError);
}

TEST(NewFileTest, CreatesPrivateFilesAndNeverReusesAnEntry) {
    TempDir temp;
    brevon::files::writeNewFile(temp / "secret", "plain");
    EXPECT_EQ(brevon::files::readFile(temp / "secret"), "plain");
    EXPECT_EQ(modeOf(temp / "secret"), 0600u);

    // An existing file, or a link planted where the file goes, is refused and left alone.
    EXPECT_THROW(brevon::files::writeNewFile(temp / "secret", "again"), FileError);
    EXPECT_EQ(brevon::files::readFile(temp / "secret"), "plain");
    // The link dangles on purpose. An ordinary creating open would follow it and create the
    // target, so the target's absence shows that the link was not followed.
    fs::create_symlink(temp / "target", temp / "link");
    EXPECT_THROW(brevon::files::writeNewFile(temp / "link", "x"), FileError);
    EXPECT_FALSE(fs::exists(temp / "target"));

    // A write that fails half-way leaves no file behind.
    FaultInjectingFileSystemCalls calls(FaultInjectingFileSystemCalls::Call::write, 2);
    // With 4 bytes accepted per write, "0123" is stored before the second write fails, so there is
    // a partial file to clean up.
    calls.maxWriteSize = 4;
    {
        brevon::files::ScopedFileSystemCalls scope(calls);
        EXPECT_THROW(brevon::files::writeNewFile(temp / "partial", "0123456789"), FileError);
    }
    EXPECT_FALSE(brevon::files::entryExists(temp / "partial"));
    // The refused link is still listed as an entry, although its target does not exist.
    EXPECT_EQ(entries(temp.path()), (std::vector<std::string>{"link", "secret"}));
}

TEST(CopyFileTest, CopiesIntoANewPrivateFileAndLeavesNothingOnFailure) {
    TempDir temp;
    const std::string content(3 * 1024 * 1024 + 5, 'q');  // more than one chunk
    brevon::testing::writeTextFile(temp / "source", content);
    brevon::files::copyFile(temp / "source", temp / "copy");
    EXPECT_EQ(brevon::files::readFile(temp / "copy"), content);
    EXPECT_EQ(modeOf(temp / "copy"), 0600u);

    EXPECT_THROW(brevon::files::copyFile(temp / "source", temp / "copy"), FileError);
    fs::create_symlink(temp / "target", temp / "link");
    EXPECT_THROW(brevon::files::copyFile(temp / "source", temp / "link"), FileError);
    EXPECT_FALSE(fs::exists(temp / "target"));
    // A missing source must be noticed without leaving an empty destination behind.
    EXPECT_THROW(brevon::files::copyFile(temp / "missing", temp / "other"), FileError);
    EXPECT_FALSE(brevon::files::entryExists(temp / "other"));

    // The content needs more than one write, so failing the second leaves a partly filled
    // destination to remove. ENOSPC replaces the default error to show that the original errno
    // reaches the caller.
    FaultInjectingFileSystemCalls calls(FaultInjectingFileSystemCalls::Call::write, 2, ENOSPC);
    {
        brevon::files::ScopedFileSystemCalls scope(calls);
        try {
            brevon::files::copyFile(temp / "source", temp / "partial");
            ADD_FAILURE() << "the failing copy succeeded";
        } catch (const FileError& error) {
            EXPECT_EQ(error.errorNumber(), ENOSPC);
            // The error names the destination, because it was the write that failed and not the
            // read.
            EXPECT_EQ(error.path(), temp / "partial");
        }
    }
    EXPECT_FALSE(brevon::files::entryExists(temp / "partial"));
}

TEST(FileDigestTest, MatchesSha256sumAcrossChunks) {
    TempDir temp;
    const fs::path empty = temp / "empty";
    brevon::testing::writeTextFile(empty, "");
    // This is the SHA-256 of empty input, the case in which no data is ever fed to the hash.
    EXPECT_EQ(brevon::files::fileSHA256Hex(empty), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

    struct Case {
        const char* name;
        std::size_t size;
    };
    // A size of exactly 1 MiB ends on a chunk boundary, where the following read finds nothing;
    // 4097 more bytes force a short final chunk.
    for (const Case c : {Case{"exactly one chunk", 1u << 20}, Case{"a chunk and a bit", (1u << 20) + 4097}}) {
        std::string content(c.size, '\0');
        // The multiplication scatters the index over the byte values, so the second chunk differs
        // from the first. With uniform content, chunks hashed twice or in the wrong order could go
        // unnoticed.
        for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 2654435761u) >> 13);
        const fs::path path = temp / c.name;
        brevon::testing::writeTextFile(path, content);
        const std::string digest = brevon::files::fileSHA256Hex(path);
        EXPECT_EQ(digest, sha256sumOf(path)) << c.name;
        EXPECT_EQ(digest, brevon::crypto::sha256Hex(content)) << c.name;
        EXPECT_EQ(brevon::files::fileSize(path), c.size) << c.name;
    }
}

TEST(FileReadTest, ErrorsNameThePathAndReason) {
    TempDir temp;
    const fs::path missing = temp / "missing.bin";
    const std::function<void()> calls[] = {
        [&] { brevon::files::readFile(missing); },
        [&] { brevon::files::fileSHA256Hex(missing); },
        [&] { brevon::files::fileSize(missing); },
    };
    for (const auto& call : calls) {
        try {
            call();
            ADD_FAILURE() << "no error";
        } catch (const FileError& error) {
            EXPECT_THAT(error.what(), HasSubstr("'" + missing.string() + "'"));
            EXPECT_THAT(error.what(), HasSubstr("No such file or directory"));
        }
    }
    // Linux lets a directory be opened read-only and fails only at the read, so these calls reach
    // a later error path than the missing file does.
    EXPECT_THROW(brevon::files::readFile(temp.path()), FileError);
    EXPECT_THROW(brevon::files::fileSHA256Hex(temp.path()), FileError);
}

TEST(UniqueFdTest, ClosesOnceWhateverWayItEnds) {
    TempDir temp;
    brevon::files::writeFileAtomically(temp / "a.txt", "abc");
    const auto openA = [&] { return ::open((temp / "a.txt").c_str(), O_RDONLY | O_CLOEXEC); };
    // F_GETFD fails on a closed descriptor. The answer holds only until the number is reused, so
    // each check must come before the next open.
    const auto isOpen = [](int fd) { return ::fcntl(fd, F_GETFD) != -1; };

    int fd = -1;
    {
        brevon::files::UniqueFd file(openA());
        fd = file.get();
        ASSERT_TRUE(file);
        // Ownership passes to moved, so when both objects go out of scope only one of them may
        // close the descriptor.
        brevon::files::UniqueFd moved(std::move(file));
        EXPECT_FALSE(file);  // NOLINT(bugprone-use-after-move): the moved-from state is under test
        EXPECT_EQ(moved.get(), fd);
    }
    EXPECT_FALSE(isOpen(fd));

    brevon::files::UniqueFd released(openA());
    // release() gives up ownership without closing, which leaves the raw descriptor for the test
    // to close.
    const int raw = released.release();
    EXPECT_FALSE(released);
    EXPECT_TRUE(isOpen(raw));
    ::close(raw);

    brevon::files::UniqueFd closed(openA());
    fd = closed.get();
    EXPECT_EQ(closed.close(), 0);
    EXPECT_FALSE(isOpen(fd));
    EXPECT_EQ(closed.close(), 0);  // nothing left to close
}

}  // namespace

// Tests of the file writer's new files: where a write in progress lives, the lock that tells a live
// writer from a killed one, and what the next write beside the same target removes.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "../support/qel_test_support.h"
#include "case_files.h"
#include "files.h"
#include "qel_profiling.h"

namespace qel_profiling {
// The test names show the kind, not its bytes.
void PrintTo(AtomicFile::NewFile kind, std::ostream* os)
{
    *os << (kind == AtomicFile::NewFile::NAMED ? "NAMED" : "UNNAMED_FIRST");
}
}  // namespace qel_profiling

namespace qel_test {
namespace {

using qel_profiling::AtomicFile;

const std::string TEMP_PREFIX = std::string(".out.bin") + qel_profiling::TEMP_FILE_MARK;

// Names in the working directory that start with `prefix`, sorted.
std::vector<std::string> Entries(const std::string& prefix)
{
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator(".")) {
        const std::string name = entry.path().filename().string();
        if (name.rfind(prefix, 0) == 0) {
            found.push_back(name);
        }
    }
    std::sort(found.begin(), found.end());
    return found;
}

// Whether this directory's file system makes unnamed files (O_TMPFILE).
bool UnnamedFilesHere()
{
    const int fd = open(".", O_RDWR | O_TMPFILE | O_CLOEXEC, 0600);
    if (fd < 0) {
        return false;
    }
    close(fd);
    return true;
}

// A writer that is ended before its Commit, as SIGKILL ends it: in a child process that leaves by
// _exit, so no destructor runs. Returns once the child has ended.
void WriteAndDieBeforeCommit(AtomicFile::NewFile kind, const std::string& path)
{
    const pid_t child = fork();
    if (child == 0) {
        AtomicFile file(kind);
        const bool written = file.Open(path) && file.Write("partial", 7);
        _exit(written ? 0 : 1);
    }
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child could not write";
}

class NewFiles : public CaseDirTest, public testing::WithParamInterface<AtomicFile::NewFile> {};

// A writer ended before its Commit leaves the previous result whole; what it may leave beside it
// (a named new file only) is gone after the next write beside the same target.
TEST_P(NewFiles, WriterEndedBeforeCommitLeavesNothingAfterTheNextWrite)
{
    const bool named = GetParam() == AtomicFile::NewFile::NAMED || !UnnamedFilesHere();
    WriteFile("out.bin", "previous");
    for (int round = 0; round < 3; ++round) {
        WriteAndDieBeforeCommit(GetParam(), "out.bin");
    }
    EXPECT_EQ(ReadFile("out.bin"), "previous");
    EXPECT_EQ(Entries(TEMP_PREFIX).size(), named ? 1u : 0u) << "each write removes what the one before left";

    AtomicFile file(GetParam());
    ASSERT_TRUE(file.Open("out.bin"));
    ASSERT_TRUE(file.Write("new", 3));
    ASSERT_TRUE(file.Commit());
    EXPECT_EQ(ReadFile("out.bin"), "new");
    EXPECT_EQ(Entries(TEMP_PREFIX), std::vector<std::string>{});
}

// While a named new file is written, its writer holds a flock on it: another writer beside the same
// target sees it held and leaves it, and the first writer's Commit still replaces the target.
TEST_P(NewFiles, FileBeingWrittenIsHeldAndKeptByTheNextWriter)
{
    WriteFile("out.bin", "previous");
    AtomicFile first(GetParam());
    ASSERT_TRUE(first.Open("out.bin"));
    ASSERT_TRUE(first.Write("first", 5));
    if (first.TempPath().empty()) {
        EXPECT_EQ(Entries(TEMP_PREFIX), std::vector<std::string>{}) << "an unnamed file shows no name";
    } else {
        const int other = open(first.TempPath().c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(other, 0);
        EXPECT_NE(flock(other, LOCK_EX | LOCK_NB), 0) << "the writer does not hold its new file";
        close(other);
    }

    ASSERT_EQ(QelWriteWholeFile("out.bin", "second", 6), 0);
    EXPECT_EQ(ReadFile("out.bin"), "second");
    if (!first.TempPath().empty()) {
        EXPECT_TRUE(FileExists(first.TempPath())) << "a live writer's file was removed";
    }
    ASSERT_TRUE(first.Commit());
    EXPECT_EQ(ReadFile("out.bin"), "first");
    EXPECT_EQ(Entries(TEMP_PREFIX), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Kinds, NewFiles,
                         testing::Values(AtomicFile::NewFile::UNNAMED_FIRST, AtomicFile::NewFile::NAMED),
                         [](const testing::TestParamInfo<AtomicFile::NewFile>& info) {
                             return std::string(info.param == AtomicFile::NewFile::NAMED ? "Named" : "UnnamedFirst");
                         });

// Pieces written one after another; the large ones take the writer's path for large pieces.
struct Pieces {
    const char* row;
    std::vector<size_t> sizes;
};

void PrintTo(const Pieces& c, std::ostream* os) { *os << c.row; }

class LargePieces : public CaseDirTest, public testing::WithParamInterface<std::tuple<AtomicFile::NewFile, Pieces>> {};

// Every byte lands where it belongs, whatever the pieces' sizes and where in a page each begins,
// and the file ends with the last byte written.
TEST_P(LargePieces, FileHoldsTheBytesInOrder)
{
    const Pieces& c = std::get<1>(GetParam());
    WriteFile("out.bin", "previous");
    size_t total = 0;
    for (size_t size : c.sizes) {
        total += size;
    }
    std::string expected(total, '\0');
    for (size_t i = 0; i < total; ++i) {
        expected[i] = static_cast<char>((i * 131u + i / 4096u) & 0xff);
    }
    AtomicFile file(std::get<0>(GetParam()));
    ASSERT_TRUE(file.Open("out.bin"));
    size_t at = 0;
    for (size_t size : c.sizes) {
        ASSERT_TRUE(file.Write(expected.data() + at, size)) << "piece at " << at;
        at += size;
    }
    ASSERT_TRUE(file.Commit());
    const std::string written = ReadFile("out.bin");
    ASSERT_EQ(written.size(), total);
    EXPECT_TRUE(written == expected) << "first difference at "
                                      << std::mismatch(written.begin(), written.end(), expected.begin()).first -
                                             written.begin();
    EXPECT_EQ(Entries(TEMP_PREFIX), std::vector<std::string>{});
}

constexpr size_t MIB = size_t{1} << 20;

INSTANTIATE_TEST_SUITE_P(
    Sizes, LargePieces,
    testing::Combine(testing::Values(AtomicFile::NewFile::UNNAMED_FIRST, AtomicFile::NewFile::NAMED),
                     testing::Values(Pieces{"OneLarge", {40 * MIB + 3}},
                                     Pieces{"LargeAfterAPieceThatEndsInsideAPage", {5, 24 * MIB + 4093, 7}},
                                     Pieces{"TwoLarge", {17 * MIB, 33 * MIB + 1}},
                                     Pieces{"JustBelowTheLargeSize", {16 * MIB - 1}})),
    [](const testing::TestParamInfo<std::tuple<AtomicFile::NewFile, Pieces>>& info) {
        return std::string(std::get<0>(info.param) == AtomicFile::NewFile::NAMED ? "Named" : "UnnamedFirst") +
               std::get<1>(info.param).row;
    });

// What the next write beside ./out.bin finds under a temporary-looking name, and whether it stays.
struct LeftBeside {
    const char* row;
    std::string name;
    std::function<void(const std::string&)> make;
    bool stays;
    // Another open file holds a flock on it, as a live writer does.
    bool held = false;
};

void PrintTo(const LeftBeside& c, std::ostream* os) { *os << c.row; }

class AbandonedFiles : public CaseDirTest, public testing::WithParamInterface<LeftBeside> {};

TEST_P(AbandonedFiles, NextWriteRemovesOnlyUnheldTemporaryFilesOfItsTarget)
{
    const LeftBeside& c = GetParam();
    WriteFile("elsewhere.bin", "not to be touched");
    c.make(c.name);
    int holder = -1;
    if (c.held) {
        holder = open(c.name.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(holder, 0);
        ASSERT_EQ(flock(holder, LOCK_EX), 0);
    }
    ASSERT_EQ(QelWriteWholeFile("out.bin", "new", 3), 0);
    EXPECT_EQ(ReadFile("out.bin"), "new");
    struct stat info = {};
    EXPECT_EQ(lstat(c.name.c_str(), &info) == 0, c.stays) << c.name;
    EXPECT_EQ(ReadFile("elsewhere.bin"), "not to be touched");
    if (holder >= 0) {
        close(holder);
    }
}

void Regular(const std::string& name) { WriteFile(name, "left by a killed run"); }

INSTANTIATE_TEST_SUITE_P(
    Beside, AbandonedFiles,
    testing::Values(LeftBeside{"LeftByAKilledRun", TEMP_PREFIX + "12345-0", Regular, false},
                    // A killed run's file that its mode keeps this process from reading is still
                    // writable, and locked through that.
                    LeftBeside{"Unreadable", TEMP_PREFIX + "12345-1",
                               [](const std::string& name) {
                                   Regular(name);
                                   ASSERT_EQ(chmod(name.c_str(), 0200), 0);
                               },
                               false},
                    LeftBeside{"HeldByALiveWriter", TEMP_PREFIX + "12345-2", Regular, true, true},
                    LeftBeside{"OfAnotherTarget", std::string(".other.bin") + qel_profiling::TEMP_FILE_MARK + "1-0",
                               Regular, true},
                    LeftBeside{"NotNamedAsTheWriterNamesIt", TEMP_PREFIX + "notes", Regular, true},
                    LeftBeside{"AFifo", TEMP_PREFIX + "12345-3",
                               [](const std::string& name) { ASSERT_EQ(mkfifo(name.c_str(), 0644), 0); }, true},
                    LeftBeside{"ASymbolicLinkToAnotherFile", TEMP_PREFIX + "12345-4",
                               [](const std::string& name) {
                                   std::filesystem::create_symlink("elsewhere.bin", name);
                               },
                               true}),
    [](const testing::TestParamInfo<LeftBeside>& info) { return std::string(info.param.row); });

}  // namespace
}  // namespace qel_test

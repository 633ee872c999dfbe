// Tests of the output result files: where each output is written, what it holds, and every way
// writing one can fail.
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "../support/qel_test_support.h"
#include "case_files.h"
#include "files.h"
#include "qel_profiling.h"
#include "run_model.h"

namespace qel_test {
namespace {

using qel_profiling::RunModel;

class OutputFile : public CaseDirTest {
protected:
    // Gives the model these outputs (result path, bytes), laid out as a parse lays them out.
    void SetOutputs(const std::vector<std::pair<std::string, std::string>>& outputs)
    {
        std::string all;
        for (const auto& output : outputs) {
            model_.outputFile_.push_back(output.first);
            model_.outputSize_.push_back(output.second.size());
            all += output.second;
        }
        model_.outputsNum_ = static_cast<uint32_t>(outputs.size());
        model_.outputBytes_.assign(all.begin(), all.end());
        model_.outputBytes_.reserve(1);
        uint8_t* at = model_.outputBytes_.data();
        for (uint64_t size : model_.outputSize_) {
            model_.outputData_.push_back(at);
            at += size;
        }
    }
    void ExpectWriteError(const std::string& message)
    {
        EXPECT_FALSE(model_.GenerateOutputBin());
        EXPECT_EQ(model_.errorMessage_, message);
    }

    // Runs `work` in a child process as user and group `id` and returns how it ended: 0 when work
    // returned true, 1 when false, 3 when that user cannot reach the test directory (skip then).
    int AsUser(unsigned id, const std::function<bool()>& work)
    {
        const std::string here = dir_.Path();
        const pid_t child = fork();
        if (child == 0) {
            if (setgid(id) != 0 || setuid(id) != 0) {
                _exit(2);
            }
            if (access(here.c_str(), W_OK | X_OK) != 0) {
                _exit(3);
            }
            _exit(work() ? 0 : 1);
        }
        int status = 0;
        if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) {
            return -1;
        }
        return WEXITSTATUS(status);
    }

    RunModel model_{"case"};
};

TEST_F(OutputFile, EachOutputHoldsExactlyItsBytes)
{
    SetOutputs({{"./kernel_meta/a.bin", "first"}, {"b.bin", std::string("\0\1\2", 3)}});
    ASSERT_TRUE(model_.GenerateOutputBin()) << model_.errorMessage_;
    EXPECT_EQ(ReadFile("kernel_meta/a.bin"), "first");
    EXPECT_EQ(ReadFile("b.bin"), std::string("\0\1\2", 3));
}

TEST_F(OutputFile, SuccessLogNamesTheResolvedPath)
{
    ScopedEnv info("QUORIX_GLOBAL_LOG_LEVEL", "1");
    SetOutputs({{"plain.bin", "x"}, {"./kernel_meta/../kernel_meta/in_dir.bin", "y"}});
    testing::internal::CaptureStderr();
    bool ok = model_.GenerateOutputBin();
    std::string log = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(ok) << model_.errorMessage_;
    EXPECT_NE(log.find("] generate output file success: " + dir_.Path() + "/plain.bin\n"), std::string::npos) << log;
    EXPECT_NE(log.find("] generate output file success: " + dir_.Path() + "/kernel_meta/in_dir.bin\n"),
              std::string::npos)
        << log;
}

TEST_F(OutputFile, ExistingFileIsReplaced)
{
    WriteFile("out.bin", "a much longer old content");
    SetOutputs({{"out.bin", "new"}});
    ASSERT_TRUE(model_.GenerateOutputBin()) << model_.errorMessage_;
    EXPECT_EQ(ReadFile("out.bin"), "new");
}

// The new result is written beside the old one and renamed over it: the old file's mode stays,
// and nothing else is left in the directory.
TEST_F(OutputFile, ReplacedFileKeepsItsModeAndLeavesNoTemporaryFile)
{
    std::filesystem::create_directory("res");
    WriteFile("res/out.bin", "old");
    ASSERT_EQ(chmod("res/out.bin", 0604), 0);
    SetOutputs({{"res/out.bin", "new bytes"}});
    ASSERT_TRUE(model_.GenerateOutputBin()) << model_.errorMessage_;
    EXPECT_EQ(ReadFile("res/out.bin"), "new bytes");
    struct stat info = {};
    ASSERT_EQ(stat("res/out.bin", &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0604u);
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator("res")) {
        names.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(names, std::vector<std::string>{"out.bin"});
}

// The replacing file also keeps the old one's owner and group where the writer may give them (root
// may): a result that a user owns stays theirs to rewrite after a run as root, and a set-user-ID
// bit is never kept on a file that changed hands.
TEST_F(OutputFile, ReplacedFileKeepsItsOwner)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "only root can give a file to another user";
    }
    const uid_t user = 65534;
    const gid_t group = 65534;
    const std::vector<std::pair<std::string, mode_t>> files = {{"owned.bin", 0640}, {"setuid.bin", 04755}};
    std::vector<std::pair<std::string, std::string>> outputs;
    for (const auto& [name, mode] : files) {
        WriteFile(name, "old");
        ASSERT_EQ(chown(name.c_str(), user, group), 0);
        ASSERT_EQ(chmod(name.c_str(), mode), 0);
        outputs.push_back({name, "new"});
    }
    SetOutputs(outputs);
    ASSERT_TRUE(model_.GenerateOutputBin()) << model_.errorMessage_;
    for (const auto& [name, mode] : files) {
        EXPECT_EQ(ReadFile(name), "new");
        struct stat info = {};
        ASSERT_EQ(stat(name.c_str(), &info), 0);
        EXPECT_EQ(info.st_uid, user) << name;
        EXPECT_EQ(info.st_gid, group) << name;
        EXPECT_EQ(info.st_mode & 07777, mode) << name;
    }
}

// A result file that the writer may not write is not replaced by one it may, even where the
// directory would let it rename: the run fails to open it as it would writing in place. Run by a
// user other than the file's owner (root writes any file).
TEST_F(OutputFile, FileTheWriterMayNotWriteIsRefusedNotReplaced)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to run the writer as another user";
    }
    WriteFile("locked.bin", "old");
    ASSERT_EQ(chmod("locked.bin", 0644), 0);
    ASSERT_EQ(chmod(".", 0777), 0);
    SetOutputs({{"locked.bin", "new"}});
    const std::string expected = "generate output file error! Output file open failed: " + dir_.Path() + "/locked.bin";
    const int status = AsUser(65534, [&] { return !model_.GenerateOutputBin() && model_.errorMessage_ == expected; });
    if (status == 3) {
        GTEST_SKIP() << "user 65534 cannot reach " << dir_.Path();
    }
    EXPECT_EQ(status, 0);
    EXPECT_EQ(ReadFile("locked.bin"), "old");
    for (const auto& entry : std::filesystem::directory_iterator(".")) {
        EXPECT_NE(entry.path().filename().string().rfind(".locked.bin", 0), 0u) << "left behind: " << entry.path();
    }
}

// A name as long as a directory entry may be: the temporary file beside it must still fit one.
TEST_F(OutputFile, LongestFileNameCanBeWritten)
{
    const std::string longest(255, 'n');
    WriteFile(longest, "old");
    const std::string fresh = std::string(254, 'f') + "x";
    SetOutputs({{longest, "new"}, {fresh, "made"}});
    ASSERT_TRUE(model_.GenerateOutputBin()) << model_.errorMessage_;
    EXPECT_EQ(ReadFile(longest), "new");
    EXPECT_EQ(ReadFile(fresh), "made");
}

// A result file with another file bind-mounted over it (as a container mounts single files)
// cannot be renamed over: it is written in place, and no temporary file stays.
TEST_F(OutputFile, BindMountedFileIsWrittenInPlace)
{
    WriteFile("outside.bin", "old");
    WriteFile("mounted.bin", "");
    if (mount((dir_.Path() + "/outside.bin").c_str(), (dir_.Path() + "/mounted.bin").c_str(), nullptr, MS_BIND,
              nullptr) != 0) {
        GTEST_SKIP() << "cannot bind-mount here: " << std::strerror(errno);
    }
    SetOutputs({{"mounted.bin", "new bytes"}});
    const bool written = model_.GenerateOutputBin();
    const std::string seen = ReadFile("mounted.bin");
    EXPECT_EQ(umount((dir_.Path() + "/mounted.bin").c_str()), 0);
    ASSERT_TRUE(written) << model_.errorMessage_;
    EXPECT_EQ(seen, "new bytes");
    EXPECT_EQ(ReadFile("outside.bin"), "new bytes");
    for (const auto& entry : std::filesystem::directory_iterator(".")) {
        EXPECT_EQ(entry.path().filename().string().find(".mounted.bin"), std::string::npos) << entry.path();
    }
}

// In a sticky directory (as /tmp) a file of another user that anyone may write cannot be renamed
// over by this user: it is written in place, as before. Run by a user other than the file's owner.
TEST_F(OutputFile, OtherUsersWritableFileInAStickyDirectoryIsWrittenInPlace)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to run the writer as another user";
    }
    WriteFile("shared.bin", "old");
    ASSERT_EQ(chown("shared.bin", 65534, 65534), 0);
    ASSERT_EQ(chmod("shared.bin", 0666), 0);
    ASSERT_EQ(chmod(".", 01777), 0);
    SetOutputs({{"shared.bin", "new"}});
    const int status = AsUser(65533, [&] { return model_.GenerateOutputBin(); });
    if (status == 3) {
        GTEST_SKIP() << "user 65533 cannot reach " << dir_.Path();
    }
    EXPECT_EQ(status, 0);
    EXPECT_EQ(ReadFile("shared.bin"), "new");
    struct stat info = {};
    ASSERT_EQ(stat("shared.bin", &info), 0);
    EXPECT_EQ(info.st_uid, 65534u);
    for (const auto& entry : std::filesystem::directory_iterator(".")) {
        EXPECT_NE(entry.path().filename().string().rfind(".shared.bin", 0), 0u) << "left behind: " << entry.path();
    }
}

// A target that is not a regular file is written in place: a symbolic link keeps pointing at its
// file, which gets the bytes; a device takes them as it always did.
TEST_F(OutputFile, NonRegularTargetsAreWrittenInPlace)
{
    WriteFile("real.bin", "old content");
    std::filesystem::create_symlink("real.bin", "link.bin");
    SetOutputs({{"link.bin", "via link"}, {"/dev/null", "discarded"}});
    ASSERT_TRUE(model_.GenerateOutputBin()) << model_.errorMessage_;
    EXPECT_TRUE(std::filesystem::is_symlink("link.bin"));
    EXPECT_EQ(ReadFile("real.bin"), "via link");
    EXPECT_TRUE(std::filesystem::is_character_file("/dev/null"));
}

// No temporary file can be made beside it: a writable existing file is written in place, a new
// one cannot be opened.
TEST_F(OutputFile, DirectoryWithoutWritePermission)
{
    if (geteuid() == 0) {
        GTEST_SKIP() << "root writes into read-only directories";
    }
    std::filesystem::create_directory("ro");
    WriteFile("ro/out.bin", "old");
    ASSERT_EQ(chmod("ro", 0555), 0);
    SetOutputs({{"ro/out.bin", "new"}, {"ro/new.bin", "x"}});
    ExpectWriteError("generate output file error! Output file open failed: " + dir_.Path() + "/ro/new.bin");
    ASSERT_EQ(chmod("ro", 0755), 0);
    EXPECT_EQ(ReadFile("ro/out.bin"), "new");
}

// The exported writer, for hosts that write result files themselves, keeps the same promise as
// the runner's: whole-file replacement with the mode kept, in place for other targets, and a
// status that tells an open failure from a write failure.
TEST_F(OutputFile, ExportedWriterReplacesWholeFilesAndTellsItsFailures)
{
    WriteFile("kept.bin", "old");
    ASSERT_EQ(chmod("kept.bin", 0640), 0);
    EXPECT_EQ(QelWriteWholeFile("kept.bin", "new bytes", 9), 0);
    EXPECT_EQ(ReadFile("kept.bin"), "new bytes");
    struct stat info = {};
    ASSERT_EQ(stat("kept.bin", &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0640u);

    EXPECT_EQ(QelWriteWholeFile("empty.bin", nullptr, 0), 0);
    EXPECT_EQ(ReadFile("empty.bin"), "");
    EXPECT_EQ(QelWriteWholeFile("/dev/null", "x", 1), 0);
    EXPECT_EQ(QelWriteWholeFile("missing/dir/out.bin", "x", 1), 1);
    EXPECT_EQ(QelWriteWholeFile(nullptr, "x", 1), 1);
    EXPECT_EQ(QelWriteWholeFile("null.bin", nullptr, 4), 1);
    EXPECT_FALSE(FileExists("null.bin"));
    EXPECT_EQ(QelWriteWholeFile("/dev/full", "x", 1), 2);
    for (const auto& entry : std::filesystem::directory_iterator(".")) {
        EXPECT_EQ(entry.path().filename().string().find(qel_profiling::TEMP_FILE_MARK), std::string::npos);
    }
}

TEST_F(OutputFile, OutputOfSizeZeroGivesAnEmptyFile)
{
    SetOutputs({{"empty.bin", ""}});
    ASSERT_TRUE(model_.GenerateOutputBin()) << model_.errorMessage_;
    EXPECT_TRUE(FileExists("empty.bin"));
    EXPECT_EQ(ReadFile("empty.bin"), "");
}

TEST_F(OutputFile, SecondOutputToTheSameFileWins)
{
    SetOutputs({{"same.bin", "one"}, {"./same.bin", "two"}});
    ASSERT_TRUE(model_.GenerateOutputBin()) << model_.errorMessage_;
    EXPECT_EQ(ReadFile("same.bin"), "two");
}

TEST_F(OutputFile, NoOutputsWritesNothing)
{
    SetOutputs({});
    EXPECT_TRUE(model_.GenerateOutputBin());
}

TEST_F(OutputFile, MissingDirectoryIsNamedAsWritten)
{
    SetOutputs({{"./no/such/../dir/out.bin", "x"}});
    ExpectWriteError("generate output file error! Output file path not exists: ./no/such/../dir");
}

TEST_F(OutputFile, FileInTheRootDirectoryHasAnEmptyDirectoryPart)
{
    SetOutputs({{"/qel_out.bin", "x"}});
    ExpectWriteError("generate output file error! Output file path not exists: ");
}

TEST_F(OutputFile, PathEndingInSlashCannotBeOpened)
{
    SetOutputs({{"kernel_meta/", "x"}});
    ExpectWriteError("generate output file error! Output file open failed: " + dir_.Path() + "/kernel_meta/");
}

TEST_F(OutputFile, FullDeviceIsAWriteFailureNotATruncation)
{
    if (!FileExists("/dev/full")) {
        GTEST_SKIP() << "no /dev/full";
    }
    SetOutputs({{"/dev/full", "bytes that cannot be stored"}});
    ExpectWriteError("generate output file error! Output file write failed: /dev/full");
}

TEST_F(OutputFile, FirstFailureStopsTheLoop)
{
    SetOutputs({{"a.bin", "a"}, {"missing/b.bin", "b"}, {"c.bin", "c"}});
    ExpectWriteError("generate output file error! Output file path not exists: missing");
    EXPECT_EQ(ReadFile("a.bin"), "a");
    EXPECT_FALSE(FileExists("c.bin"));
}

}  // namespace
}  // namespace qel_test

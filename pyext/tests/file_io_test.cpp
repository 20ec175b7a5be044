/*
 * Tests read_encoded, write_atomically and temporary_file_name against real files. Each FileIo
 * test runs in its own empty directory, which is created in SetUp and removed in TearDown.
 * Failures are checked by their exact message text, which holds the system error description
 * followed by "(os error N)". Atomic writes are also checked for leftover temporary siblings by
 * counting directory entries.
 */
#include "file_io.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "destination_path.h"

namespace tessalumen::py {
namespace {

namespace fs = std::filesystem;

// The directory name combines the process id and the test name, so tests and concurrent runs never
// share a directory.
class FileIo : public testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("tessalumen-file-io-" + std::to_string(::getpid()) + "-" +
                                            testing::UnitTest::GetInstance()->current_test_info()->name());
        // Removing first clears anything left by an earlier crashed run that had the same process
        // id.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string path(const std::string& name) const { return (dir_ / name).string(); }

    void write_file(const std::string& name, const std::string& content) const {
        std::ofstream(path(name), std::ios::binary) << content;
    }

    std::string read_file(const std::string& name) const {
        std::ifstream in(path(name), std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }

    // Counts every entry in the test directory. Tests use it to show that no temporary sibling
    // file remains after a write.
    std::size_t entries() const { return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir_), {})); }

    fs::path dir_;
};

// Views the string's bytes without copying, so the string must outlive the span.
std::span<const std::uint8_t> bytes_of(const std::string& text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// With a limit, reading stops once limit + 1 bytes are seen. A 5000-byte file passes with a limit
// of 5000, but with a limit of 100 it fails with TooLarge{count 101, limit 100}.
TEST_F(FileIo, ReadsWholeFileOrCapsAtLimitPlusOne) {
    write_file("in.bin", std::string(5000, 'x'));
    auto whole = read_encoded(path("in.bin"), std::nullopt);
    ASSERT_TRUE(whole.has_value());
    EXPECT_EQ(whole->size(), 5000u);

    auto exact = read_encoded(path("in.bin"), 5000);
    ASSERT_TRUE(exact.has_value());
    EXPECT_EQ(exact->size(), 5000u);

    auto capped = read_encoded(path("in.bin"), 100);
    ASSERT_FALSE(capped.has_value());
    const auto* too_large = std::get_if<TooLarge>(&capped.error());
    ASSERT_NE(too_large, nullptr);
    EXPECT_EQ(too_large->count, 101u);
    EXPECT_EQ(too_large->limit, 100u);
}

TEST_F(FileIo, ReadFailuresCarryTheSystemDescription) {
    auto missing = read_encoded(path("missing.png"), std::nullopt);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(std::get<IoError>(missing.error()).message, "No such file or directory (os error 2)");

    // Opening a directory may succeed, so this case checks that the failure on reading is still
    // reported as EISDIR.
    auto directory = read_encoded(dir_.string(), std::nullopt);
    ASSERT_FALSE(directory.has_value());
    EXPECT_EQ(std::get<IoError>(directory.error()).message, "Is a directory (os error 21)");
}

// The old content is longer than "new", so reading back exactly "new" shows that no old bytes
// survive past the new end.
TEST_F(FileIo, AtomicWriteReplacesTheFileAndLeavesNoTemporary) {
    write_file("out.png", "old content that is longer");
    ASSERT_TRUE(write_atomically(path("out.png"), bytes_of("new")).has_value());
    EXPECT_EQ(read_file("out.png"), "new");
    EXPECT_EQ(entries(), 1u);
    struct stat info {};
    ASSERT_EQ(::stat(path("out.png").c_str(), &info), 0);
    // umask has no read-only form, so the mask is read by setting it to 0 and immediately
    // restoring it.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    EXPECT_EQ(info.st_mode & 0777, 0666 & ~mask);
}

TEST_F(FileIo, FailedRenameKeepsTheDestinationAndRemovesTheTemporary) {
    // A non-empty directory at the destination makes the final rename fail after the temporary
    // file was written. The child directory must still exist, and the entry count must still be
    // one.
    fs::create_directories(dir_ / "out.png" / "child");
    auto result = write_atomically(path("out.png"), bytes_of("data"));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message, "Is a directory (os error 21)");
    EXPECT_TRUE(fs::is_directory(dir_ / "out.png" / "child"));
    EXPECT_EQ(entries(), 1u);
}

TEST_F(FileIo, ThirtyTwoCollisionsExhaustTheTemporaryNames) {
    // Pre-creating a file under each name the next TEMPORARY_FILE_ATTEMPTS counter values would
    // produce makes every attempt collide.
    const std::uint64_t next = NEXT_TEMPORARY_FILE.load();
    for (int i = 0; i < TEMPORARY_FILE_ATTEMPTS; ++i) {
        write_file(".out.png.tessalumen-" + std::to_string(::getpid()) + "-" + std::to_string(next + i), "");
    }
    auto result = write_atomically(path("out.png"), bytes_of("data"));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message, "could not allocate a temporary sibling file");
    EXPECT_FALSE(fs::exists(dir_ / "out.png"));

    // The next attempt starts past the collisions and succeeds.
    ASSERT_TRUE(write_atomically(path("out.png"), bytes_of("data")).has_value());
    EXPECT_EQ(read_file("out.png"), "data");
}

TEST_F(FileIo, TemporaryNamesUseTheFileNameWithInvalidUtf8Replaced) {
    // Only the names with U+FFFD in place of the stray byte are blocked: a
    // writer that kept the raw byte would find a free name and succeed.
    const std::uint64_t next = NEXT_TEMPORARY_FILE.load();
    for (int i = 0; i < TEMPORARY_FILE_ATTEMPTS; ++i) {
        // The blocking names carry the replacement character where the destination has the stray
        // 0xFF byte.
        write_file(".\xEF\xBF\xBD.png.tessalumen-" + std::to_string(::getpid()) + "-" + std::to_string(next + i), "");
    }
    auto result = write_atomically(path("\xFF.png"), bytes_of("data"));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message, "could not allocate a temporary sibling file");
    EXPECT_FALSE(fs::exists(dir_ / "\xFF.png"));

    ASSERT_TRUE(write_atomically(path("\xFF.png"), bytes_of("data")).has_value());
    EXPECT_EQ(read_file("\xFF.png"), "data");
}

TEST_F(FileIo, MissingParentAndFileNameFail) {
    auto missing = write_atomically(path("missing/out.png"), bytes_of("x"));
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().message, "No such file or directory (os error 2)");
    // "sub/.." ends in a parent reference and has no final file name, so it is rejected before any
    // file system work.
    auto nameless = write_atomically(path("sub/.."), bytes_of("x"));
    ASSERT_FALSE(nameless.has_value());
    EXPECT_EQ(nameless.error().message, "destination must have a file name");
}

TEST_F(FileIo, PathsWithNulFailInsteadOfBeingCutShort) {
    write_file("a", "must stay");
    // C path functions would stop at the NUL and act on "a". The checks that "a" still holds its
    // content and that no entry was added show this never happens.
    const std::string nul_path = path("a") + std::string(1, '\0') + "b.png";
    auto read = read_encoded(nul_path, std::nullopt);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(std::get<IoError>(read.error()).message, NUL_IN_PATH_MESSAGE);
    auto atomic = write_atomically(nul_path, bytes_of("x"));
    ASSERT_FALSE(atomic.has_value());
    EXPECT_EQ(atomic.error().message, NUL_IN_PATH_MESSAGE);
    EXPECT_EQ(read_file("a"), "must stay");
    EXPECT_EQ(entries(), 1u);
}

TEST(TemporaryFileName, KeepsTheWholeNameWhenItFits) {
    const std::string suffix = ".tessalumen-" + std::to_string(::getpid()) + "-7";
    // The name format is a dot, the file name with invalid UTF-8 replaced, ".tessalumen-", the
    // process id, "-" and the counter.
    EXPECT_EQ(temporary_file_name("out.png", 7), ".out.png" + suffix);
    EXPECT_EQ(temporary_file_name("\xFF.png", 7), ".\xEF\xBF\xBD.png" + suffix);
}

TEST(TemporaryFileName, CutsLongNamesAtACharacterBoundary) {
    // Names of NAME_MAX bytes whose readable form is longer still, with
    // characters of one, two, three (U+FFFD for a stray byte) and four bytes.
    const std::string suffix = ".tessalumen-" + std::to_string(::getpid()) + "-" + std::to_string(UINT64_MAX);
    for (const std::string unit : {"a", "\xC3\xA9", "\xFF", "\xF0\x9F\x98\x80"}) {
        std::string name;
        while (name.size() + unit.size() <= NAME_MAX) name += unit;
        const std::string temporary = temporary_file_name(name, UINT64_MAX);
        EXPECT_LE(temporary.size(), static_cast<std::size_t>(NAME_MAX)) << unit;
        // The cut may waste at most three bytes, which happens when a four-byte character does not
        // fit. A result shorter than NAME_MAX - 3 would mean it cut more than needed.
        EXPECT_GT(temporary.size(), static_cast<std::size_t>(NAME_MAX) - 4) << unit;
        EXPECT_TRUE(temporary.starts_with(".") && temporary.ends_with(suffix)) << unit;
        const std::string kept = temporary.substr(1, temporary.size() - 1 - suffix.size());
        // The kept part must be valid UTF-8 and a prefix of the replaced name, so a cut never
        // splits a character.
        EXPECT_EQ(replace_invalid_utf8(kept), kept) << unit;
        EXPECT_TRUE(replace_invalid_utf8(name).starts_with(kept)) << unit;
    }
}

TEST_F(FileIo, ReplacedFilesKeepTheirPermissionBitsAndNewFilesFollowTheUmask) {
    const mode_t mask = ::umask(022);
    // 0444 and 0000 make the file unwritable for an ordinary user. Each mode must survive the
    // write whether or not the write succeeds.
    for (const mode_t mode : {0600, 0640, 0666, 0444, 0000}) {
        write_file("kept.png", "old");
        ASSERT_EQ(::chmod(path("kept.png").c_str(), mode), 0);
        // Writability is probed with access rather than inferred from the mode, because a
        // privileged user can write regardless of the permission bits.
        const bool writable = ::access(path("kept.png").c_str(), W_OK) == 0;
        auto result = write_atomically(path("kept.png"), bytes_of("new"));
        struct stat info {};
        ASSERT_EQ(::stat(path("kept.png").c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, mode);
        EXPECT_EQ(result.has_value(), writable) << std::oct << mode;
        if (writable) {
            EXPECT_EQ(read_file("kept.png"), "new");
        } else {
            EXPECT_EQ(result.error().message, "Permission denied (os error 13)");
        }
        EXPECT_EQ(entries(), 1u);
        fs::remove(dir_ / "kept.png");
    }
    ASSERT_TRUE(write_atomically(path("fresh.png"), bytes_of("new")).has_value());
    struct stat info {};
    ASSERT_EQ(::stat(path("fresh.png").c_str(), &info), 0);
    // A new file gets 0666 with the 022 mask cleared, which is 0644.
    EXPECT_EQ(info.st_mode & 0777, 0644);
    ::umask(mask);
}

}  // namespace
}  // namespace tessalumen::py

/*
 * Tests the desktop file helpers: capped whole-file reads, atomic writes that create private
 * folders and files, and random temporary suffixes. Each test works in a fresh directory under
 * /tmp that the fixture makes and then removes, and names lists entries sorted so a leftover
 * temporary file shows up in comparisons.
 */
#include "desktop/file_io.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>

namespace tessil {
namespace {

namespace fs = std::filesystem;

class FileIoTest : public ::testing::Test {
 protected:
  FileIoTest() {
    char tmpl[] = "/tmp/tessil-fileio-XXXXXX";
    // mkdtemp rewrites the XXXXXX in tmpl in place, so tmpl must be a writable array rather than a
    // string literal.
    dir_ = ::mkdtemp(tmpl);
  }
  ~FileIoTest() override {
    std::error_code ignored;
    // The error_code overload keeps the destructor from throwing if removal fails.
    fs::remove_all(dir_, ignored);
  }
  std::vector<std::string> names(const fs::path& dir) const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  static unsigned mode_of(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    // Masking with 07777 drops the file-type bits, so the result compares directly with 0700 or
    // 0600.
    return st.st_mode & 07777;
  }
  fs::path dir_;
};

TEST_F(FileIoTest, ReadsWholeFilesUpToTheCap) {
  auto file = dir_ / "f";
  // Empty, one-byte and exactly-cap files must all read back whole.
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{8193}, kFileReadCap}) {
    std::ofstream(file, std::ios::binary | std::ios::trunc) << std::string(size, 'a');
    auto read = read_file_capped(file);
    ASSERT_TRUE(read) << size;
    EXPECT_EQ(read->size(), size);
  }
  std::ofstream(file, std::ios::binary | std::ios::trunc) << std::string(kFileReadCap + 1, 'a');
  auto over = read_file_capped(file);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().step, FileError::Step::Read);
  EXPECT_EQ(over.error().code, std::errc::file_too_large);
  // Passing a cap one byte larger accepts the same file the default cap refused.
  EXPECT_TRUE(read_file_capped(file, kFileReadCap + 1));

  auto missing = read_file_capped(dir_ / "none");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().missing());
  EXPECT_NE(missing.error().message().find((dir_ / "none").string()), std::string::npos);
}

TEST_F(FileIoTest, AtomicWriteCreatesPrivateFoldersAndFilesAndReplaces) {
  auto dir = dir_ / "data" / "inner";
  auto target = dir / "settings.json";
  ASSERT_TRUE(write_file_atomic(dir, target, "first"));
  EXPECT_EQ(*read_file_capped(target), "first");
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(mode_of(dir_ / "data"), 0700u);
  EXPECT_EQ(mode_of(target), 0600u);

  ASSERT_TRUE(write_file_atomic(dir, target, ""));
  EXPECT_EQ(*read_file_capped(target), "");
  ASSERT_TRUE(write_file_atomic(dir, target, std::string(100000, 'z')));
  EXPECT_EQ(fs::file_size(target), 100000u);
  EXPECT_EQ(names(dir), std::vector<std::string>{"settings.json"});
}

TEST_F(FileIoTest, AFailedWriteLeavesTheTargetAndNoTemporaryFile) {
  auto target = dir_ / "settings.json";
  // A non-empty directory at the target path makes the final replace fail.
  fs::create_directories(target / "child");
  auto failed = write_file_atomic(dir_, target, "new");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().step, FileError::Step::Write);
  EXPECT_EQ(names(dir_), std::vector<std::string>{"settings.json"});

  // A directory path through a file cannot be created.
  std::ofstream(dir_ / "plain") << "x";
  // A folder under a regular file cannot be made, and the file's contents stay as they were.
  EXPECT_FALSE(write_file_atomic(dir_ / "plain" / "d", dir_ / "plain" / "d" / "t", "new"));
  EXPECT_EQ(*read_file_capped(dir_ / "plain"), "x");
}

TEST(FileIoNames, TemporarySuffixesAreSixLettersOrDigitsAndVary) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    auto s = random_temp_suffix();
    ASSERT_EQ(s.size(), 6u);
    for (char c : s) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << s;
    seen.insert(s);
  }
  // Fifty draws with more than 45 distinct suffixes allow a few collisions but catch a generator
  // with little variety.
  EXPECT_GT(seen.size(), 45u);
}

}  // namespace
}  // namespace tessil

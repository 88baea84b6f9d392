#include "common/file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/file_mode.h"
#include "support/temp_dir.h"
#ifndef _WIN32
#include "support/file_size_limit.h"
#endif

namespace vrx::fs {
namespace {

namespace stdfs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void writePlain(const std::string& path, const std::string& data, unsigned mode) {
  std::ofstream(path, std::ios::binary) << data;
  test::SetMode(path, mode);
}

class FileTest : public ::testing::Test {
 protected:
#ifndef _WIN32
  // A umask that would strip the requested bits shows the mode is set, not left to open().
  void SetUp() override { oldMask_ = ::umask(0077); }
  void TearDown() override { ::umask(oldMask_); }
  mode_t oldMask_ = 0;
#endif

  [[nodiscard]] std::string at(const std::string& name) const { return dir_ + "/" + name; }

  [[nodiscard]] std::vector<std::string> listing() const {
    std::vector<std::string> names;
    for (const auto& e : stdfs::directory_iterator(dir_)) {
      names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  test::TempDir tmp_;
  std::string dir_ = tmp_.Path().string();
};

struct WriteCase {
  const char* name;
  bool existing;  // whether a file is at the final path before
  unsigned existingMode;
  std::string data;
  unsigned mode;      // asked for
  unsigned expected;  // the file's mode afterwards
  friend void PrintTo(const WriteCase& c, std::ostream* os) { *os << c.name; }
};

class WriteFileAtomicTest : public FileTest, public ::testing::WithParamInterface<WriteCase> {};

TEST_P(WriteFileAtomicTest, LeavesExactlyTheContentAndModeAndNoTemporary) {
  const WriteCase& c = GetParam();
  const std::string path = at("out.pem");
  if (c.existing) writePlain(path, "old content that is longer than the new one\n", c.existingMode);

  const auto result = WriteFileAtomic(path, c.data, c.mode);
  ASSERT_TRUE(result.has_value()) << result.error().Message();
  EXPECT_EQ(readAll(path), c.data);
  test::ExpectMode(path, c.expected);
  EXPECT_THAT(listing(), ElementsAre("out.pem"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WriteFileAtomicTest,
    ::testing::Values(
        WriteCase{"new_0600", false, 0, "secret\n", 0600, 0600},
        WriteCase{"new_0644_despite_umask", false, 0, "public\n", 0644, 0644},
        WriteCase{"new_empty", false, 0, "", 0600, 0600},
        WriteCase{"binary_with_nul", false, 0, std::string("a\0b\xff", 4), 0600, 0600},
        WriteCase{"large", false, 0, std::string(3 << 20, 'x'), 0600, 0600},
        WriteCase{"replaces_0600", true, 0600, "new\n", 0600, 0600},
        // An operator's choice of mode survives the replacement, as with a truncating write.
        WriteCase{"replaces_0640_keeps_it", true, 0640, "new\n", 0600, 0640},
        WriteCase{"replaces_0400_keeps_it", true, 0400, "new\n", 0600, 0400}),
    [](const auto& c) { return std::string(c.param.name); });

TEST_F(FileTest, NothingReachesTheFinalPathBeforeCommit) {
  const std::string path = at("cert.pem");
  writePlain(path, "old\n", 0644);
  {
    auto pending = PendingFile::Write(path, "new\n", 0600);
    ASSERT_TRUE(pending.has_value()) << pending.error().Message();
    EXPECT_EQ(pending->Path(), path);
    EXPECT_EQ(readAll(path), "old\n");
    const auto names = listing();
    ASSERT_EQ(names.size(), 2U);
    EXPECT_EQ(names[0], "cert.pem");
    EXPECT_TRUE(names[1].starts_with("cert.pem.tmp-")) << names[1];  // beside the final path
    EXPECT_EQ(readAll(at(names[1])), "new\n");
  }
  // Dropped uncommitted: the old file is untouched and the temporary gone.
  EXPECT_EQ(readAll(path), "old\n");
  test::ExpectMode(path, 0644);
  EXPECT_THAT(listing(), ElementsAre("cert.pem"));
}

// The name a start looks for when it clears what an interrupted write left: every temporary
// file a write makes has it, for each of the relay's files; nothing else has.
TEST_F(FileTest, TemporaryNamesAreThoseOfPendingFiles) {
  for (const char* base : {"api-token", "tls-cert.pem", "tls-key.pem"}) {
    SCOPED_TRACE(base);
    std::vector<PendingFile> pending;
    for (int i = 0; i < 20; ++i) {
      auto opened = PendingFile::Open(at(base), 0600);
      ASSERT_TRUE(opened.has_value()) << opened.error().Message();
      pending.push_back(std::move(*opened));
    }
    const auto names = listing();
    ASSERT_EQ(names.size(), pending.size());
    for (const auto& name : names) {
      EXPECT_TRUE(IsTemporaryName(name, base)) << name;
      EXPECT_FALSE(IsTemporaryName(name, "api")) << name;
    }
  }
  struct Case {
    const char* name;
    bool temporary;
  };
  for (const auto& c : {Case{"api-token.tmp-Ab12Cd", true}, Case{"api-token.tmp-000000", true},
                        Case{"api-token.tmp-Ab12C", false}, Case{"api-token.tmp-Ab12Cde", false},
                        Case{"api-token.tmp-Ab-2Cd", false}, Case{"api-token.tmp-Ab12C\xC3", false},
                        Case{"api-token.tmp_Ab12Cd", false}, Case{"api-tokenXtmp-Ab12Cd", false},
                        Case{"api-token", false}, Case{"xapi-token.tmp-Ab12Cd", false}}) {
    EXPECT_EQ(IsTemporaryName(c.name, "api-token"), c.temporary) << c.name;
  }
}

TEST_F(FileTest, UncommittedNewFileLeavesNothing) {
  { ASSERT_TRUE(PendingFile::Write(at("key.pem"), "k", 0600).has_value()); }
  EXPECT_THAT(listing(), IsEmpty());
}

TEST_F(FileTest, CommitMovesTheTemporaryOntoThePath) {
  auto pending = PendingFile::Write(at("key.pem"), "k\n", 0600);
  ASSERT_TRUE(pending.has_value()) << pending.error().Message();
  const auto committed = pending->Commit();
  ASSERT_TRUE(committed.has_value()) << committed.error().Message();
  EXPECT_THAT(listing(), ElementsAre("key.pem"));
  EXPECT_EQ(readAll(at("key.pem")), "k\n");

  // A second commit has nothing left to move and must not touch the file.
  EXPECT_FALSE(pending->Commit().has_value());
  EXPECT_EQ(readAll(at("key.pem")), "k\n");
}

TEST_F(FileTest, MovedFromFileDoesNotRemoveTheTemporary) {
  auto first = PendingFile::Write(at("a"), "a", 0600);
  auto second = PendingFile::Write(at("b"), "b", 0600);
  ASSERT_TRUE(first.has_value() && second.has_value());

  PendingFile moved(std::move(*first));
  // Assigning over a pending file drops that file's temporary.
  *second = std::move(moved);
  EXPECT_EQ(second->Path(), at("a"));
  ASSERT_EQ(listing().size(), 1U);

  ASSERT_TRUE(second->Commit().has_value());
  EXPECT_THAT(listing(), ElementsAre("a"));
  EXPECT_EQ(readAll(at("a")), "a");
}

TEST_F(FileTest, MissingDirectoryIsAnOpenErrorNamingTheFinalPath) {
  const std::string path = at("missing/cert.pem");
  const auto result = WriteFileAtomic(path, "x", 0600);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().Message(), "open " + path + ": No such file or directory");
  EXPECT_TRUE(result.error().Is(std::error_code(ENOENT, std::generic_category())));
  EXPECT_THAT(listing(), IsEmpty());
}

TEST_F(FileTest, FailedRenameRemovesTheTemporary) {
  // A non-empty directory at the final path cannot be replaced by a file.
  const std::string path = at("taken");
  ASSERT_TRUE(stdfs::create_directory(path));
  writePlain(path + "/inside", "keep", 0600);

  auto pending = PendingFile::Write(path, "x", 0600);
  ASSERT_TRUE(pending.has_value()) << pending.error().Message();
  const auto result = pending->Commit();
  ASSERT_FALSE(result.has_value());
  const std::error_code code(test::kRenameOntoDirectoryError, std::generic_category());
  EXPECT_EQ(result.error().Message(), "rename " + path + ": " + code.message());
  EXPECT_TRUE(result.error().Is(code));
  EXPECT_THAT(listing(), ElementsAre("taken"));
  EXPECT_EQ(readAll(path + "/inside"), "keep");
}

TEST_F(FileTest, FailedWriteIsAWriteErrorAndRemovesTheTemporary) {
#ifdef _WIN32
  GTEST_SKIP() << "no file size limit to make a write fail with";
#else
  const std::string path = at("big");
  Result<PendingFile> pending = Fail(Errorf("not run"));
  {
    // The first write is cut short at the limit, the retry for the rest then fails.
    const test::FileSizeLimit limit(1000);
    ASSERT_TRUE(limit.Ok());
    pending = PendingFile::Write(path, std::string(5000, 'x'), 0600);
  }
  ASSERT_FALSE(pending.has_value());
  EXPECT_EQ(pending.error().Message(), "write " + path + ": File too large");
  EXPECT_TRUE(pending.error().Is(std::error_code(EFBIG, std::generic_category())));
  EXPECT_THAT(listing(), IsEmpty());
#endif
}

TEST_F(FileTest, RelativePathUsesTheWorkingDirectory) {
  const auto old = stdfs::current_path();
  stdfs::current_path(dir_);
  const auto result = WriteFileAtomic("plain.txt", "p", 0600);
  stdfs::current_path(old);
  ASSERT_TRUE(result.has_value()) << result.error().Message();
  EXPECT_THAT(listing(), ElementsAre("plain.txt"));
}

}  // namespace
}  // namespace vrx::fs

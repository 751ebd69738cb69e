#include "base/fileutil.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace tindrel {
namespace {

namespace fs = std::filesystem;

class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "fileutil-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add);
    fs::remove_all(dir_);
  }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  std::vector<std::string> Names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) {
      out.push_back(e.path().filename().string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  static mode_t Mode(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }
  static void Put(const std::string& path, const std::string& data) {
    std::ofstream(path, std::ios::binary) << data;
  }

  std::string dir_;
};

// Lowers the file size limit for the life of the object, so that writes beyond
// it fail with EFBIG even for root.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    oldHandler_ = ::signal(SIGXFSZ, SIG_IGN);
    rlimit lim{bytes, old_.rlim_max};
    ::setrlimit(RLIMIT_FSIZE, &lim);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    ::signal(SIGXFSZ, oldHandler_);
  }

 private:
  rlimit old_{};
  sighandler_t oldHandler_;
};

using FileUtil = TempDir;

TEST(UniqueFD, ClosesOnScopeExitUnlessReleased) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  {
    UniqueFD a(fds[0]);
    UniqueFD moved = std::move(a);
    EXPECT_EQ(a.Get(), -1);
    UniqueFD b(fds[1]);
    EXPECT_EQ(b.Release(), fds[1]);
  }
  EXPECT_EQ(::fcntl(fds[0], F_GETFD), -1);
  EXPECT_NE(::fcntl(fds[1], F_GETFD), -1);
  ::close(fds[1]);
}

TEST_F(FileUtil, ReadFileReportsMissingFileByCode) {
  auto got = ReadFile(Path("absent"));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Code(), std::errc::no_such_file_or_directory);
  EXPECT_EQ(got.error().Text(), "open " + Path("absent") + ": No such file or directory");

  Put(Path("present"), std::string("a\0b", 3));
  auto read = ReadFile(Path("present"));
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(*read, std::string("a\0b", 3));
}

TEST_F(FileUtil, MakeDirAllCreatesParentsAndKeepsExistingModes) {
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  std::string deep = Path("a/b/c");
  ASSERT_TRUE(MakeDirAll(deep, 0700).has_value());
  EXPECT_EQ(Mode(Path("a")), 0700u);
  EXPECT_EQ(Mode(deep), 0700u);
  EXPECT_EQ(Mode(dir_), 0755u);
  // Again: nothing to do, no error.
  EXPECT_TRUE(MakeDirAll(deep, 0700).has_value());

  Put(Path("file"), "x");
  auto blocked = MakeDirAll(Path("file/sub"), 0700);
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error().Code(), std::errc::not_a_directory);
}

TEST_F(FileUtil, WriteFileAtomicReplacesContentsWithExactModeAndNoLeftovers) {
  struct Case {
    mode_t mode;
    std::string data;
  };
  const Case cases[] = {{0600, "first"}, {0755, "second, longer than the first"}, {0600, ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data);
    ASSERT_TRUE(WriteFileAtomic(Path("target"), c.data, c.mode).has_value());
    EXPECT_EQ(*ReadFile(Path("target")), c.data);
    EXPECT_EQ(Mode(Path("target")), c.mode);
    EXPECT_EQ(Names(), std::vector<std::string>{"target"});
  }
}

TEST_F(FileUtil, FailedWriteLeavesOldFileIntactAndNoTemporaryFile) {
  struct Case {
    std::string name;
    std::function<Result<void>()> attempt;
    std::string wantPrefix;  // of the error text
    bool needsNonRoot = false;
  };
  const std::string big(64 * 1024, 'n');
  const Case cases[] = {
      {"write cut short by the file size limit",
       [&] {
         FileSizeLimit limit(4096);
         return WriteFileAtomic(Path("target"), big, 0600);
       },
       "write " + Path("target.tmp-")},
      {"rename onto a directory",
       [&] {
         fs::create_directory(Path("blocker"));
         return WriteFileAtomic(Path("blocker"), "new", 0600);
       },
       "rename " + Path("blocker.tmp-")},
      {"directory not writable",
       [&] {
         fs::permissions(dir_, fs::perms::owner_read | fs::perms::owner_exec);
         return WriteFileAtomic(Path("target"), "new", 0600);
       },
       "create temporary file for " + Path("target") + ": Permission denied", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needsNonRoot && ::geteuid() == 0) {
      continue;  // root writes whatever the permissions say
    }
    Put(Path("target"), "old contents");
    Result<void> res = c.attempt();
    ASSERT_FALSE(res.has_value());
    EXPECT_TRUE(res.error().Text().starts_with(c.wantPrefix)) << res.error().Text();
    fs::permissions(dir_, fs::perms::owner_all);
    EXPECT_EQ(*ReadFile(Path("target")), "old contents");
    for (const std::string& name : Names()) {
      EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
    }
  }
  EXPECT_TRUE(fs::is_directory(Path("blocker")));
}

TEST_F(FileUtil, ConcurrentWritersAndReadersOnlyEverSeeWholeContents) {
  // Two processes (the server and an operator command) may save the same file
  // at once; each write goes through its own temporary file.
  constexpr int kWriters = 4;
  constexpr int kRounds = 10;
  const size_t size = 64 * 1024;
  auto whole = [&](const std::string& data) {
    return data.size() == size &&
           std::all_of(data.begin(), data.end(), [&](char c) { return c == data[0]; });
  };
  ASSERT_TRUE(WriteFileAtomic(Path("target"), std::string(size, '0'), 0600).has_value());
  std::atomic<int> failures{0};
  std::atomic<bool> done{false};
  {
    std::jthread reader([&] {
      while (!done) {
        auto data = ReadFile(Path("target"));
        if (!data || !whole(*data)) {
          failures++;
        }
      }
    });
    std::vector<std::jthread> writers;
    for (int w = 0; w < kWriters; w++) {
      writers.emplace_back([&, w] {
        std::string data(size, static_cast<char>('a' + w));
        for (int i = 0; i < kRounds; i++) {
          if (!WriteFileAtomic(Path("target"), data, 0600)) {
            failures++;
          }
        }
      });
    }
    writers.clear();
    done = true;
  }
  EXPECT_EQ(failures.load(), 0);
  EXPECT_TRUE(whole(*ReadFile(Path("target"))));
  EXPECT_EQ(Names(), std::vector<std::string>{"target"});
}

}  // namespace
}  // namespace tindrel

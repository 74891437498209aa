#include "files.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "privilege.hpp"
#include "standin.hpp"

namespace corvale::files {
namespace {

namespace fs = std::filesystem;

// Creates the missing parent folders, so a test can name a deep path directly. The stream is a
// temporary that closes at the end of its statement, so the content is written before the next
// step looks at it.
void write_file(const fs::path& path, std::string_view content = "") {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

TEST(ReadUtf8File, ReadsOnlyRegularFilesUpToOneMebibyte) {
  testing::TempFolder dir;
  const auto write = [&](const char* name, const std::string& bytes) {
    std::ofstream(dir / name, std::ios::binary) << bytes;
    return dir / name;
  };
  // Exactly the limit is accepted. One byte more makes the whole read fail instead of returning a
  // shortened text.
  const std::string limit(kMaxTextFile, 'a');
  write("small", "{\"version\":\"1.0.3\"}");
  write("limit", limit);
  write("over", limit + "a");
  // The byte 0xFF never occurs in valid UTF-8.
  write("invalid", "a\xFF");
  write("empty", "");
  fs::create_symlink(dir / "small", dir / "link-to-small");
  // This device never reaches an end, so a reader that followed the link and read until end of
  // file would not return.
  fs::create_symlink("/dev/zero", dir / "link-to-zero");
  fs::create_symlink(dir / "missing", dir / "dangling");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0644), 0);
  fs::create_directory(dir / "folder");
  // The system tells no size for these: nothing of them is read (pagemap would give 256 GiB).
  fs::create_symlink("/proc/self/status", dir / "sizeless");
  fs::create_symlink("/proc/self/pagemap", dir / "pagemap");

  struct Case {
    const char* name;
    std::optional<std::string> expected;
  };
  // Each name is also the name of the file in the folder. Nothing may create "missing": its own
  // row and the dangling link depend on its absence.
  const Case cases[] = {
      {"small", "{\"version\":\"1.0.3\"}"},
      {"limit", limit},
      {"over", std::nullopt},
      {"invalid", std::nullopt},
      {"empty", ""},
      {"link-to-small", "{\"version\":\"1.0.3\"}"},
      {"link-to-zero", std::nullopt},
      {"dangling", std::nullopt},
      {"fifo", std::nullopt},  // nobody writes to it: a blocking read would wait for ever
      {"folder", std::nullopt},
      {"missing", std::nullopt},
      {"sizeless", ""},
      {"pagemap", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(read_utf8_file(dir / c.name), c.expected) << c.name;
}

// Bytes that differ along the way, so that a part written twice or skipped shows.
std::string pattern(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i)
    bytes[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
  return bytes;
}

// Runs `body` in a child process of its own (so that limits, timers and handlers stay there); the
// child's exit status is what it returned.
pid_t start_child(const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  return pid;
}

// What the child returned, or -1 when it did not end by itself.
int child_result(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A file under a size limit takes the part that fits in one write, and refuses the next one.
TEST(WriteAll, StopsAtTheFirstErrorAfterAPartialWrite) {
  testing::TempFolder dir;
  const fs::path file = dir / "limited";
  constexpr rlim_t kLimit = 1 << 20;
  const std::string bytes = pattern(kLimit + 5);
  const int result = child_result(start_child([&] {
    const rlimit limit{kLimit, kLimit};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 100;
    ::signal(SIGXFSZ, SIG_IGN);  // the write then fails with EFBIG instead of ending the process
    const Descriptor fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    return write_all(fd.get(), bytes);
  }));
  EXPECT_EQ(result, EFBIG);
  const std::string kept = testing::read_file(file);
  EXPECT_EQ(kept.size(), kLimit);
  EXPECT_TRUE(kept == bytes.substr(0, kLimit));

  // A non-blocking pipe takes what it holds, then has no room.
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0);
  const Descriptor read_end(fds[0]), write_end(fds[1]);
  const auto held = static_cast<std::size_t>(::fcntl(write_end.get(), F_GETPIPE_SZ));
  const std::string more = pattern(held + 4096);
  EXPECT_EQ(write_all(write_end.get(), more), EAGAIN);
  std::string got(more.size(), '\0');
  EXPECT_EQ(::read(read_end.get(), got.data(), got.size()), static_cast<ssize_t>(held));
  got.resize(held);
  EXPECT_EQ(got, more.substr(0, held));

  EXPECT_EQ(write_all(-1, "x"), EBADF);
}

void interrupt(int) {}  // only ends the write it comes in

// A signal that comes while a write waits for room ends that write early, with part of the bytes
// written (or none, EINTR); every byte still arrives once and in order.
TEST(WriteAll, GoesOnAfterInterruptedWrites) {
  const std::string bytes = pattern(std::size_t{1} << 20);
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  Descriptor read_end(fds[0]), write_end(fds[1]);
  ::fcntl(write_end.get(), F_SETPIPE_SZ, 4096);  // small, so the writer waits for room often
  const pid_t writer = start_child([&] {
    read_end.reset();
    struct sigaction action {};
    action.sa_handler = interrupt;
    action.sa_flags = 0;  // no SA_RESTART: the write comes back with what it wrote so far
    ::sigaction(SIGALRM, &action, nullptr);
    const itimerval every_ms{{0, 1000}, {0, 1000}};
    ::setitimer(ITIMER_REAL, &every_ms, nullptr);
    return write_all(write_end.get(), bytes);
  });
  write_end.reset();
  // The reader is slower than the writer, so the writer is waiting when the signals come.
  std::string got;
  char buffer[4096];
  for (ssize_t n; (n = ::read(read_end.get(), buffer, sizeof buffer)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    got.append(buffer, static_cast<std::size_t>(n));
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  EXPECT_EQ(child_result(writer), 0);
  EXPECT_EQ(got.size(), bytes.size());
  EXPECT_TRUE(got == bytes);  // a megabyte is no message to print
}

TEST(ResolvesWithin, FollowsLinksAndComparesComponents) {
  testing::TempFolder dir;
  // The bound is made canonical first, so a link in the path of the temporary folder cannot
  // influence the results; only the links created below do.
  const fs::path tree = fs::canonical(dir.path()) / "tree";
  fs::create_directories(tree / "sub");
  std::ofstream(tree / "sub" / "file") << "x";
  std::ofstream(dir / "outside") << "x";
  fs::create_directories(dir / "tree-old");
  std::ofstream(dir / "tree-old" / "file") << "x";
  // A relative target is resolved from the folder that holds the link, so this one leads to
  // tree/sub/file.
  fs::create_symlink("sub/file", tree / "inside-link");
  fs::create_symlink(dir / "outside", tree / "outside-link");
  fs::create_symlink(dir / "tree-old", tree / "sibling-link");
  fs::create_symlink(tree / "missing", tree / "dangling");
  struct Case {
    fs::path path;
    bool within;
  };
  // The last row leaves the tree through ".." alone, without a link. The dangling link counts as
  // outside because its target cannot be resolved.
  const Case cases[] = {
      {tree / "sub" / "file", true},
      {tree / "inside-link", true},
      {tree / "outside-link", false},
      {tree / "sibling-link" / "file", false},  // "tree-old" is not "tree"
      {tree / "dangling", false},
      {tree / "sub" / ".." / ".." / "outside", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolves_within(c.path, tree), c.within) << c.path;
    // With an empty bound even the dangling link passes, so the path need not exist.
    EXPECT_TRUE(resolves_within(c.path, {})) << c.path;  // no bound
  }
}

TEST(RemoveTree, RemovesEverythingBelowWithoutFollowingLinks) {
  testing::TempFolder dir;
  const fs::path tree = dir / "tree";
  write_file(dir / "outside" / "kept", "k");
  write_file(tree / "a" / "b" / "file", "f");
  // Both links lead to content outside the tree. A removal that followed either would destroy
  // "kept", which is checked afterwards.
  fs::create_directory_symlink(dir / "outside", tree / "a" / "to-folder");
  fs::create_symlink(dir / "outside" / "kept", tree / "to-file");
  ASSERT_EQ(::mkfifo((tree / "fifo").c_str(), 0644), 0);

  EXPECT_EQ(remove_tree(tree), std::error_code());
  // symlink_status looks at the path itself, so even a leftover link with a missing target would
  // be noticed.
  EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
  EXPECT_EQ(testing::read_file(dir / "outside" / "kept"), "k");

  // A link is removed itself; a missing path is no error.
  fs::create_directory_symlink(dir / "outside", dir / "link");
  EXPECT_EQ(remove_tree(dir / "link"), std::error_code());
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "link")));
  EXPECT_TRUE(fs::exists(dir / "outside" / "kept"));
  EXPECT_EQ(remove_tree(dir / "missing"), std::error_code());
}

TEST(RemoveTree, OpensUpFoldersThatAnArchiveLeftClosed) {
  // Only permission bits that bind the process can make the removal fail.
  if (testing::privileged()) GTEST_SKIP() << testing::kNeedsOrdinaryUser;
  struct Row {
    const char* name;
    mode_t top, middle, bottom;  // tree, tree/middle, tree/middle/bottom
  };
  // For a folder, 4 allows listing, 2 changing its entries and 1 passing through. Thus 0400 shows
  // names but gives no access to them, 0300 hides the names, and 0500 forbids deleting. The
  // removal has to restore the missing bits before it works inside such a folder.
  const Row rows[] = {
      {"no access at the bottom", 0755, 0755, 0000},
      {"listing only, above a folder without access", 0755, 0400, 0000},
      {"no listing", 0755, 0300, 0755},
      {"no changes", 0755, 0500, 0500},
      {"the top closed", 0000, 0755, 0755},
      {"every level closed", 0000, 0000, 0000},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    testing::TempFolder dir;
    const fs::path tree = dir / "tree";
    // Outermost first, in step with the modes array below, as both are indexed together.
    const fs::path folders[] = {tree, tree / "middle", tree / "middle" / "bottom"};
    for (const fs::path& folder : folders) write_file(folder / "file", "f");
    // The deepest first: a closed folder above would keep its content from being changed.
    const mode_t modes[] = {r.top, r.middle, r.bottom};
    for (int i = 2; i >= 0; --i) ASSERT_EQ(::chmod(folders[i].c_str(), modes[i]), 0);

    EXPECT_EQ(remove_tree(tree), std::error_code());
    EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
    // What is left is opened up again, so the temporary folder can go.
    for (const fs::path& folder : folders) ::chmod(folder.c_str(), 0700);
  }
}

TEST(ForEachEntry, VisitsEachEntryOnceAndDescendsOnlyIntoRealFolders) {
  testing::TempFolder dir;
  write_file(dir / "outside" / "not-visited");
  write_file(dir / "tree" / "a" / "b" / "c" / "deepest");
  write_file(dir / "tree" / "skipped" / "not-visited");
  fs::create_directory_symlink(dir / "outside", dir / "tree" / "a" / "link");
  std::vector<std::string> entered, left;
  const auto walked = for_each_entry(
      dir / "tree",
      [&](const TreeEntry& entry) {
        entered.push_back(path_within(entry.within, entry.name).string());
        return std::string_view(entry.name) != "skipped";
      },
      [&](int, const char* name, std::string_view within) {
        left.push_back(path_within(within, name).string());
      });
  EXPECT_EQ(walked, std::error_code());
  std::sort(entered.begin(), entered.end());
  EXPECT_EQ(entered,
            (std::vector<std::string>{"a", "a/b", "a/b/c", "a/b/c/deepest", "a/link", "skipped"}));
  EXPECT_EQ(left, (std::vector<std::string>{"a/b/c", "a/b", "a"}));  // each after its content
  // Nor is a link given as the top followed.
  EXPECT_TRUE(for_each_entry(dir / "tree" / "a" / "link", [](const TreeEntry&) { return true; }));
}

}  // namespace
}  // namespace corvale::files

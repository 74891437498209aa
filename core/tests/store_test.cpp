/*
 * Exercises loading and saving of the configuration file on a real file system, checking both what
 * the calls return and what is left on disk. The fixture gives each of its tests a fresh temporary
 * folder and points HOME and CORVALE_HOME at it. Load tests plant bytes with write_file, then look
 * at the configuration, warning or error that comes back. Save tests block a step either with a
 * real obstacle, such as a folder at a needed name, or through FaultyOps, which wraps the real
 * file operations and fails one by name. Environment variables belong to the whole process, so
 * tests here must not run in parallel threads.
 */
#include "store.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "printers.hpp"
#include "privilege.hpp"

namespace corvale::store {
namespace {

namespace fs = std::filesystem;

// Compared byte for byte, so key order, two-space indentation and the single newline after the
// last brace all count. A changed default or a new setting has to be entered here too.
const std::string kDefaultFile = R"({
  "schema": 1,
  "settings": {
    "browserPath": null,
    "openBrowser": true,
    "killOthers": true,
    "killTimeoutMs": 8000,
    "startTimeoutMs": 15000,
    "agentProcessNames": [
      "web-agent",
      "web_agent",
      "webagent"
    ],
    "updates": {
      "autoCheck": true,
      "channel": "stable"
    },
    "keepLibrary": true,
    "downloadMissing": true
  },
  "versions": [],
  "environments": []
}
)";

// Sets or unsets one environment variable for the life of the object.
class ScopedEnv {
 public:
  // A missing value unsets the variable, while an empty string sets it to empty; the data folder
  // tests rely on that difference. The old value is copied before the change because setenv may
  // invalidate the pointer getenv returned.
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  // A variable that was unset before becomes unset again, rather than empty. Two objects for the
  // same name must end in reverse order of creation, or the wrong value is restored.
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Borrowed, not copied: the name must outlive the object, as the string literals passed here do.
  const char* name_;
  std::optional<std::string> old_;
};

// A file that cannot be opened reads as an empty string, just like an empty file, so an expected
// "" does not prove that the file exists.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Replaces the whole file but does not create its folder, which is why many tests call
// create_directories first.
void write_file(const fs::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// Whole seconds since the epoch, rounded down, the same unit as the number in the names of the
// corrupt copies.
std::uint64_t seconds_now() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

// Holds the temporary folder and the two environment overrides. The "data" folder inside it is
// deliberately not created in SetUp, so tests can check that a load leaves it absent and that a
// save makes it.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "corvale-store-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so it needs the string's own writable buffer,
    // and the pattern holds the real folder name only after this call succeeds.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    home_.emplace("HOME", dir_.string());
    corvale_home_.emplace("CORVALE_HOME", (dir_ / "data").string());
  }
  void TearDown() override {
    corvale_home_.reset();
    home_.reset();
    // With an error code, remove_all reports trouble without throwing, so a failed clean-up does
    // not turn into a test failure.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  fs::path data() const { return dir_ / "data"; }
  fs::path config_path() const { return data() / "config.json"; }

  std::vector<std::string> files_in(const fs::path& folder) const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
      names.push_back(entry.path().filename().string());
    }
    // Directory iteration has no defined order; sorting lets tests compare whole lists and pick
    // entries by index.
    std::sort(names.begin(), names.end());
    return names;
  }

  fs::path dir_;
  std::optional<ScopedEnv> home_;
  std::optional<ScopedEnv> corvale_home_;
};

TEST(DataDir, FollowsCorvaleHomeThenHome) {
  struct Row {
    std::optional<std::string> corvale_home;
    std::optional<std::string> home;
    std::string expected;
  };
  const std::string tail = "Library/Application Support/Corvale";
  // CORVALE_HOME is taken verbatim, outer spaces included, unless it is unset, blank or not valid
  // UTF-8. Blank covers Unicode spaces: "\xC2\xA0" is a no-break space. Then HOME decides, and
  // there empty and unset differ: an empty HOME gives the bare relative tail, while an unset or
  // invalid one gives "./" before it.
  const Row rows[] = {
      {"/srv/corvale", "/home/ana", "/srv/corvale"},
      {"  /srv/corvale ", "/home/ana", "  /srv/corvale "},
      {" \t\xC2\xA0", "/home/ana", "/home/ana/" + tail},
      {"", "/home/ana", "/home/ana/" + tail},
      {"/srv/\xFF", "/home/ana", "/home/ana/" + tail},
      {std::nullopt, "/home/ana", "/home/ana/" + tail},
      {std::nullopt, "", tail},
      {std::nullopt, std::nullopt, "./" + tail},
      {std::nullopt, "/home/\xFF", "./" + tail},
  };
  for (const Row& r : rows) {
    // Both overrides end with each iteration, so no row sees the values of the one before.
    ScopedEnv home("HOME", r.home);
    ScopedEnv corvale_home("CORVALE_HOME", r.corvale_home);
    EXPECT_EQ(data_dir().string(), r.expected)
        << r.corvale_home.value_or("(unset)") << " / " << r.home.value_or("(unset)");
  }
}

TEST_F(StoreTest, NoFileGivesTheDefaultsAndWritesNothing) {
  // SetUp points CORVALE_HOME at the data folder, so data_dir() must lead to the same path as
  // config_path().
  const Store store(data_dir() / "config.json");
  EXPECT_EQ(store.path(), config_path());
  auto loaded = store.load();
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_FALSE(loaded->warning);
  EXPECT_EQ(model::to_pretty_text(loaded->config), model::to_pretty_text(model::Config{}));
  // Loading must not create the folder either, not just the file.
  EXPECT_FALSE(fs::exists(data()));

  // A folder on the way that is a plain file also means there is no configuration yet.
  write_file(dir_ / "plain", "x");
  // Here the system reports "not a directory" rather than "no such file", and both have to count
  // as an absent configuration.
  auto under_file = Store(dir_ / "plain" / "config.json").load();
  ASSERT_TRUE(under_file);
  EXPECT_FALSE(under_file->warning);
}

TEST_F(StoreTest, MetadataFailuresOtherThanAMissingFileAreErrors) {
  fs::create_directories(data());
  // Following the link never ends, so the lookup fails although a directory entry exists. Treating
  // that as an absent file would silently hand back defaults.
  fs::create_symlink("config.json", config_path());  // a link to itself
  auto loaded = Store(config_path()).load();
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().message(),
            "falha de I/O em " + config_path().string() + ": Too many levels of symbolic links");
}

TEST_F(StoreTest, SavesTheDefaultFileByteForByte) {
  const Store store(config_path());
  ASSERT_TRUE(store.save(model::Config{}));
  EXPECT_EQ(read_file(config_path()), kDefaultFile);
  EXPECT_EQ(files_in(data()), std::vector<std::string>{"config.json"});

  model::Config changed;
  // The schema number in memory has no effect on the file, and saving must not alter the caller's
  // object.
  changed.schema = 7;
  const model::Config before = changed;
  ASSERT_TRUE(store.save(changed));
  EXPECT_EQ(changed.schema, before.schema);
  EXPECT_EQ(read_file(config_path()), kDefaultFile) << "the file always gets schema 1";
}

TEST_F(StoreTest, RoundTripKeepsEveryRecordAndSavesIdenticalBytes) {
  fs::create_directories(data());
  // The input mixes what must survive, such as the explicit port 0, with what must vanish on
  // saving: the unknown key "extra" and the null "detected" and "versionId".
  write_file(config_path(), R"({"schema": 7, "extra": true,
    "settings": {"killOthers": false},
    "versions": [{"id": "v", "label": "L", "executable": "/x", "port": 0, "detected": null}],
    "environments": [{"id": "e", "name": "E", "url": "http://h", "versionId": null}]})");
  const Store store(config_path());
  auto loaded = store.load();
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_FALSE(loaded->warning);
  // Loading keeps the number found in the file; 1 is put in only when saving.
  EXPECT_EQ(loaded->config.schema, 7u);
  EXPECT_FALSE(loaded->config.settings.kill_others);
  ASSERT_EQ(loaded->config.versions.size(), 1u);
  EXPECT_EQ(loaded->config.versions[0].port, 0);

  ASSERT_TRUE(store.save(loaded->config));
  const std::string first = read_file(config_path());
  ASSERT_TRUE(store.save(loaded->config));
  EXPECT_EQ(read_file(config_path()), first);
  EXPECT_NE(first.find("\"schema\": 1,"), std::string::npos);
  EXPECT_EQ(first.find("extra"), std::string::npos);
  // The input names no "os", so this also checks that the default is filled in and written out.
  // Port 0 is a real value and must not be dropped as if it were absent.
  EXPECT_NE(first.find("\"os\": \"macos\",\n      \"port\": 0,"), std::string::npos) << first;
  EXPECT_EQ(first.find("detected"), std::string::npos);
  EXPECT_EQ(first.find("versionId"), std::string::npos);
  // Unlike the null fields of the records, a null browserPath is written out.
  EXPECT_NE(first.find("\"browserPath\": null"), std::string::npos);

  auto again = store.load();
  ASSERT_TRUE(again);
  // The parts are compared one by one because the schema differs by now: 7 in the first load, 1 in
  // the saved file.
  EXPECT_EQ(again->config.versions, loaded->config.versions);
  EXPECT_EQ(again->config.environments, loaded->config.environments);
  EXPECT_EQ(again->config.settings, loaded->config.settings);
}

TEST_F(StoreTest, UnparsableFileIsCopiedAsideAndReplacedByDefaults) {
  // In order: empty, only white space, cut short, a byte order mark before valid JSON, a repeated
  // key, and well-formed JSON whose version record lacks "executable". All must take the same
  // path.
  const std::string contents[] = {"",
                                  " \n\t ",
                                  "{",
                                  "\xEF\xBB\xBF{}",
                                  R"({"schema": 1, "schema": 1})",
                                  R"({"versions": [{"id": "v", "label": "L"}]})"};
  fs::create_directories(data());
  for (const std::string& content : contents) {
    // The folder is emptied for each content, otherwise copies from earlier rounds would break the
    // count of two files below.
    for (const auto& entry : fs::directory_iterator(data())) fs::remove(entry.path());
    write_file(config_path(), content);
    // The clock is read on both sides of the load, so the second in the copy's name must lie
    // between the two readings, even if the load crosses a second boundary.
    const std::uint64_t before = seconds_now();
    auto loaded = Store(config_path()).load();
    const std::uint64_t after = seconds_now();
    ASSERT_TRUE(loaded) << loaded.error().message();
    EXPECT_EQ(model::to_pretty_text(loaded->config), model::to_pretty_text(model::Config{}));

    const auto names = files_in(data());
    ASSERT_EQ(names.size(), 2u) << content;
    const std::string copy_name = names[0];  // "config.corrupt-…" sorts before "config.json"
    ASSERT_TRUE(copy_name.starts_with("config.corrupt-") && copy_name.ends_with(".json"))
        << copy_name;
    // "config.corrupt-" has 15 characters and ".json" has 5. For "config.corrupt-1700000000.json",
    // 30 characters long, this takes the 10 digits from position 15.
    const std::uint64_t seconds = std::stoull(copy_name.substr(15, copy_name.size() - 15 - 5));
    EXPECT_GE(seconds, before);
    EXPECT_LE(seconds, after);
    EXPECT_EQ(read_file(data() / copy_name), content);
    EXPECT_EQ(read_file(config_path()), content) << "the old file stays until the next save";
    ASSERT_TRUE(loaded->warning);
    EXPECT_EQ(*loaded->warning,
              "A configuração estava ilegível e foi reiniciada. Cópia do arquivo antigo em " +
                  (data() / copy_name).string() + ".");
  }
}

// Copy names are only as fine as one second, so a second corrupt file within that second
// overwrites the first copy. The test can show this only when both loads fall in the same second,
// hence the retries.
TEST_F(StoreTest, CopiesWithinTheSameSecondReplaceEachOther) {
  fs::create_directories(data());
  for (int attempt = 0; attempt < 5; ++attempt) {
    for (const auto& entry : fs::directory_iterator(data())) fs::remove(entry.path());
    const std::uint64_t before = seconds_now();
    write_file(config_path(), "first");
    ASSERT_TRUE(Store(config_path()).load());
    write_file(config_path(), "second");
    ASSERT_TRUE(Store(config_path()).load());
    // An equal reading before and after means that both loads ran within that second, so the
    // copy's name is known exactly.
    if (seconds_now() != before) continue;  // crossed a second; try again
    const fs::path copy = data() / ("config.corrupt-" + std::to_string(before) + ".json");
    EXPECT_EQ(files_in(data()).size(), 2u);
    EXPECT_EQ(read_file(copy), "second");
    return;
  }
  GTEST_SKIP() << "every attempt crossed a second boundary";
}

TEST_F(StoreTest, ReadFailuresAreErrorsAndNothingIsCopied) {
  fs::create_directories(data());
  // The JSON is well formed except for the byte 0xE9, which opens a multi-byte UTF-8 sequence that
  // the closing quote cuts off. Unlike unparsable text, this must give an error, with no copy and
  // no fall back to defaults.
  write_file(config_path(), "{\"settings\": {\"browserPath\": \"/opt/\xE9\"}}");
  auto not_utf8 = Store(config_path()).load();
  ASSERT_FALSE(not_utf8);
  EXPECT_EQ(not_utf8.error().kind, StoreError::Kind::Io);
  EXPECT_EQ(not_utf8.error().message(),
            "falha de I/O em " + config_path().string() + ": stream did not contain valid UTF-8");
  EXPECT_EQ(files_in(data()), std::vector<std::string>{"config.json"});

  const fs::path folder = data() / "folder.json";
  fs::create_directories(folder);
  auto unreadable = Store(folder).load();
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().message(),
            "falha de I/O em " + folder.string() + ": Is a directory");
}

TEST_F(StoreTest, CopyThatCannotBeWrittenIsAnError) {
  fs::create_directories(data());
  write_file(config_path(), "{");
  // Occupy every copy name this test could produce with a folder.
  const std::uint64_t now = seconds_now();
  // Covers the current second and the next two: with now at 100, the names for 100, 101 and 102
  // are taken. The load must therefore start less than three seconds after the reading. The inner
  // "x" keeps each folder from being empty.
  for (std::uint64_t s = now; s < now + 3; ++s) {
    fs::create_directories(data() / ("config.corrupt-" + std::to_string(s) + ".json") / "x");
  }
  auto loaded = Store(config_path()).load();
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().kind, StoreError::Kind::Io);
  // The error names the copy that failed, not the configuration file. Defaults are not returned,
  // since a later save would then replace the only remaining original.
  EXPECT_TRUE(loaded.error().path.filename().string().starts_with("config.corrupt-"));
  EXPECT_TRUE(loaded.error().message().starts_with("falha de I/O em " + data().string() +
                                                   "/config.corrupt-"));
}

TEST_F(StoreTest, SaveFailuresKeepTheLastGoodFile) {
  const Store store(config_path());
  ASSERT_TRUE(store.save(model::Config{}));
  model::Config changed;
  // One setting differs from the defaults, so the old and new documents can be told apart on disk.
  changed.settings.open_browser = false;

  // The folder for the file cannot be made: a plain file stands where it should be.
  write_file(dir_ / "blocked", "");
  auto no_folder = Store(dir_ / "blocked" / "sub" / "config.json").save(changed);
  ASSERT_FALSE(no_folder);
  EXPECT_EQ(no_folder.error().kind, StoreError::Kind::EnsureDir);
  EXPECT_EQ(no_folder.error().message(), "não foi possível garantir o diretório de configuração: " +
                                             (dir_ / "blocked" / "sub").string());

  // The temporary file cannot be created.
  const fs::path temp = data() / "config.json.tmp";
  fs::create_directories(temp);
  auto no_temp = store.save(changed);
  ASSERT_FALSE(no_temp);
  EXPECT_EQ(no_temp.error().kind, StoreError::Kind::Io);
  EXPECT_EQ(no_temp.error().message(), "falha de I/O em " + temp.string() + ": Is a directory");
  EXPECT_EQ(read_file(config_path()), kDefaultFile);
  // Frees the temporary name for the next case; a plain remove is enough because the folder is
  // empty.
  fs::remove(temp);

  // The document cannot be written in full: the disk is full.
  if (fs::exists("/dev/full")) {
    fs::create_symlink("/dev/full", temp);
    auto disk_full = store.save(changed);
    // Removes the link, not the device, and does so before the assertions, which may leave the
    // test early.
    fs::remove(temp);
    ASSERT_FALSE(disk_full);
    EXPECT_EQ(disk_full.error().message(),
              "falha de I/O em " + temp.string() + ": No space left on device");
    EXPECT_EQ(read_file(config_path()), kDefaultFile);
  }

  // The rename cannot replace the file: the temporary file stays with the new document.
  const fs::path folder_config = data() / "taken.json";
  // A plain file cannot be renamed over a folder, so writing succeeds and only the last
  // replacement fails.
  fs::create_directories(folder_config / "inside");
  auto no_rename = Store(folder_config).save(changed);
  ASSERT_FALSE(no_rename);
  EXPECT_EQ(no_rename.error().path, folder_config);
  EXPECT_TRUE(
      no_rename.error().message().starts_with("falha de I/O em " + folder_config.string() + ": "));
  EXPECT_EQ(read_file(data() / "taken.json.tmp"), model::to_pretty_text(changed) + "\n");
}

TEST_F(StoreTest, DataFolderThatCannotBeWrittenIsAnIoError) {
  // The superuser is not held back by permission bits, so the save would succeed and the test
  // would prove nothing.
  if (testing::privileged()) GTEST_SKIP() << testing::kNeedsOrdinaryUser;
  const Store store(config_path());
  ASSERT_TRUE(store.save(model::Config{}));
  model::Config changed;
  changed.settings.open_browser = false;

  // Read and execute without write still allow the existing file to be reached, but no new entry
  // can be made, so creating the temporary file is what fails.
  fs::permissions(data(), fs::perms::owner_read | fs::perms::owner_exec);
  auto read_only = store.save(changed);
  // Restored before any assertion can leave the test; otherwise TearDown could not delete the
  // folder's contents.
  fs::permissions(data(), fs::perms::owner_all);
  ASSERT_FALSE(read_only);
  EXPECT_EQ(read_only.error().kind, StoreError::Kind::Io);
  EXPECT_EQ(read_only.error().message(),
            "falha de I/O em " + (data() / "config.json.tmp").string() + ": Permission denied");
  EXPECT_EQ(read_file(config_path()), kDefaultFile);
  EXPECT_EQ(files_in(data()), std::vector<std::string>{"config.json"});
}

// The real file steps, logged by name; the step named `failing` fails with `err` instead (a
// failing close still closes the file).
class FaultyOps : public FileOps {
 public:
  // The default empty name matches no step, so such an object only logs and passes every call
  // through.
  explicit FaultyOps(std::string failing = {}, int err = 0)
      : failing_(std::move(failing)), err_(err) {}

  int create(const fs::path& path, int& fd) override {
    return step("create", [&] { return real().create(path, fd); });
  }
  int write(int fd, std::string_view data) override {
    return step("write", [&] { return real().write(fd, data); });
  }
  int flush(int fd) override {
    return step("flush", [&] { return real().flush(fd); });
  }
  int close(int fd) override {
    // step() skips its action when it fails, so the descriptor is closed here first. In either
    // case the real close runs exactly once.
    if (failing_ == "close") real().close(fd);
    return step("close", [&] { return real().close(fd); });
  }
  int rename(const fs::path& from, const fs::path& to) override {
    return step("rename", [&] { return real().rename(from, to); });
  }
  int flush_folder(const fs::path& folder) override {
    // Recorded outside step(), so the folder is known even when this step is made to fail.
    flushed_folder = folder;
    return step("flush_folder", [&] { return real().flush_folder(folder); });
  }

  std::vector<std::string> log;
  fs::path flushed_folder;

 private:
  static FileOps& real() { return real_file_ops(); }
  template <class Step>
  int step(const std::string& name, Step run) {
    log.push_back(name);
    // The name is already logged at this point, so a failing step shows up in the log too. Its
    // real action does not run, and err_ is returned in place of the real result.
    return name == failing_ ? err_ : run();
  }

  std::string failing_;
  int err_;
};

TEST_F(StoreTest, SaveFlushesTheFolderAfterTheRename) {
  FaultyOps ops;
  ASSERT_TRUE(Store(config_path(), ops).save(model::Config{}));
  // The order is what protects the file: the data is flushed before the rename, so the name does
  // not point to unwritten content, and the folder is flushed afterwards to make the rename itself
  // last.
  EXPECT_EQ(ops.log, (std::vector<std::string>{"create", "write", "flush", "close", "rename",
                                               "flush_folder"}));
  EXPECT_EQ(ops.flushed_folder, data());
  EXPECT_EQ(read_file(config_path()), kDefaultFile);
}

TEST_F(StoreTest, EachFailedFileStepIsAnErrorAndTheFileStaysAsItWas) {
  struct Row {
    std::string step;
    int err;
    std::string error_path;  // "temp", "config" or "folder"; empty: the save succeeds
  };
  // EINVAL from either flush is tolerated, while any other error listed here makes the save fail.
  // The path named in the error depends on the step: the temporary file up to close, the
  // configuration for the rename, the folder for the last flush.
  const Row rows[] = {
      {"write", ENOSPC, "temp"},
      {"flush", EIO, "temp"},
      {"flush", EINVAL, ""},  // a file system that cannot flush
      {"close", EIO, "temp"},
      {"rename", EXDEV, "config"},
      // The file is already replaced; the error says its new content may not survive a power
      // loss.
      {"flush_folder", EIO, "folder"},
      {"flush_folder", EINVAL, ""},
  };
  const fs::path temp = data() / "config.json.tmp";
  model::Config changed;
  changed.settings.open_browser = false;
  const std::string new_file = model::to_pretty_text(changed) + "\n";
  for (const Row& r : rows) {
    SCOPED_TRACE(r.step + " " + std::strerror(r.err));
    // Saved with the real operations, so each row starts from the default file whatever the row
    // before left behind.
    ASSERT_TRUE(Store(config_path()).save(model::Config{}));
    FaultyOps ops(r.step, r.err);
    auto saved = Store(config_path(), ops).save(changed);
    const bool renamed = std::find(ops.log.begin(), ops.log.end(), "rename") != ops.log.end();
    if (r.error_path.empty()) {
      EXPECT_TRUE(saved);
      EXPECT_EQ(read_file(config_path()), new_file);
      continue;
    }
    ASSERT_FALSE(saved);
    const fs::path path = r.error_path == "temp"     ? temp
                          : r.error_path == "config" ? config_path()
                                                     : data();
    EXPECT_EQ(saved.error().kind, StoreError::Kind::Io);
    EXPECT_EQ(saved.error().message(),
              "falha de I/O em " + path.string() + ": " + std::strerror(r.err));
    // The rename has already happened when the folder flush fails, so the new document is in place
    // and the temporary name is gone, even though the save reports an error.
    if (r.error_path == "folder") {
      EXPECT_EQ(read_file(config_path()), new_file);
      EXPECT_FALSE(fs::exists(temp));
      continue;
    }
    // For "write" both sides are false, as the log stops before the rename; for "rename" both are
    // true, because a step is logged even when it fails.
    EXPECT_EQ(renamed, r.step == "rename") << "no rename after a failed step";
    EXPECT_EQ(read_file(config_path()), kDefaultFile);
    // A failing write is never passed on, so the temporary file stays empty. When flush, close or
    // rename fails, the whole document has already been written.
    EXPECT_EQ(read_file(temp), r.step == "write" ? "" : new_file) << "the temporary file stays";
    fs::remove(temp);
  }
}

TEST_F(StoreTest, TemporaryAndCopyNamesForOtherFileNames) {
  // A file without an extension gets one for the temporary file.
  const fs::path bare = dir_ / "settings";
  ASSERT_TRUE(Store(bare).save(model::Config{}));
  EXPECT_EQ(read_file(bare), kDefaultFile);
  write_file(bare, "not json");
  auto loaded = Store(bare).load();
  ASSERT_TRUE(loaded);
  // Without an extension the copy's name is built on the whole file name: "settings" becomes
  // "settings.corrupt-", the seconds, then ".json".
  EXPECT_NE(loaded->warning->find((dir_ / "settings.corrupt-").string()), std::string::npos)
      << *loaded->warning;
  // The last dot is the full stop of the warning sentence, not part of the file name.
  EXPECT_TRUE(loaded->warning->ends_with(".json."));
}

}  // namespace
}  // namespace corvale::store

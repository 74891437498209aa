/*
 * Finds, reads and replaces the configuration file. Loading tells three cases apart: no file gives
 * defaults, a failure to read is an error, and text that does not parse is copied aside before
 * defaults are answered. Saving writes a temporary file beside the real one, flushes and closes
 * it, and only then renames it into place, so the old file stays whole until the new one is
 * complete. The file steps of a save go through FileOps, whose calls answer 0 or an errno.
 */
#include "store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <system_error>

#include "files.hpp"
#include "text.hpp"

namespace corvale::store {

namespace fs = std::filesystem;

std::string StoreError::message() const {
  switch (kind) {
    case Kind::Io:
      return "falha de I/O em " + text::path_text(path) + ": " + os_error;
    case Kind::EnsureDir:
      return "não foi possível garantir o diretório de configuração: " + text::path_text(path);
  }
  // Reached only by a kind outside the enumerators.
  return {};
}

namespace {

std::unexpected<StoreError> io_error(const fs::path& path, std::string os_error) {
  return std::unexpected(StoreError{StoreError::Kind::Io, path, std::move(os_error)});
}

std::unexpected<StoreError> io_error(const fs::path& path, int err) {
  return io_error(path, std::generic_category().message(err));
}

// The whole file, or the errno of the step that failed.
std::expected<std::string, int> read_whole(const fs::path& path) {
  const files::Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.valid()) return std::unexpected(errno);
  std::string bytes;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(file.get(), buffer, sizeof buffer);
    if (n < 0) {
      // A signal arrived before any data was read; nothing is lost by reading again.
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  return bytes;
}

// Errors that mean the file system has no such flush, as opposed to a flush that failed; save()
// carries on after these.
bool flush_not_supported(int err) {
  return err == EINVAL || err == ENOTSUP || err == EOPNOTSUPP;
}

// Asks for the data to reach the storage device itself; 0 or the errno of the failure.
int full_sync(int fd) {
#ifdef __APPLE__
  // On macOS fsync alone may leave the data in the drive's own cache. Where this request is not
  // supported, the plain fsync below is used.
  if (::fcntl(fd, F_FULLFSYNC) == 0) return 0;
  if (!flush_not_supported(errno)) return errno;
#endif
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

class RealFileOps final : public FileOps {
 public:
  int create(const fs::path& path, int& fd) override {
    // O_TRUNC empties a temporary file left behind by an earlier failed save. The umask narrows
    // the 0666.
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    return fd < 0 ? errno : 0;
  }
  int write(int fd, std::string_view data) override { return files::write_all(fd, data); }
  int flush(int fd) override { return full_sync(fd); }
  int close(int fd) override { return ::close(fd) == 0 ? 0 : errno; }
  int rename(const fs::path& from, const fs::path& to) override {
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
  }
  int flush_folder(const fs::path& folder) override {
    const files::Descriptor dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.valid()) return errno;
    return full_sync(dir.get());
  }
};

std::uint64_t unix_seconds() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  if (since_epoch.count() < 0) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());
}

}  // namespace

FileOps& real_file_ops() {
  static RealFileOps ops;
  return ops;
}

fs::path data_dir() {
  if (const char* home = std::getenv("CORVALE_HOME")) {
    // A value that is blank or not valid UTF-8 counts as unset, and HOME is used.
    if (text::is_valid_utf8(home) && !text::is_blank(home)) return fs::path(home);
  }
  const char* home = std::getenv("HOME");
  const fs::path base = home && text::is_valid_utf8(home) ? fs::path(home) : fs::path(".");
  return base / "Library/Application Support/Corvale";
}

std::expected<Loaded, StoreError> Store::load() const {
  struct stat st {};
  if (::stat(path_.c_str(), &st) != 0) {
    // Only a file that is not there means a first run; anything else must not be papered over
    // with defaults that the next save would write over the real file.
    if (errno == ENOENT || errno == ENOTDIR) return Loaded{};
    return io_error(path_, errno);
  }
  auto bytes = read_whole(path_);
  if (!bytes) return io_error(path_, bytes.error());
  // Bytes that are not UTF-8 are an error, with no copy made and no defaults answered; only text
  // refused by the parser takes the path below.
  if (!text::is_valid_utf8(*bytes)) return io_error(path_, "stream did not contain valid UTF-8");

  auto config = model::parse_config(*bytes);
  if (config) return Loaded{std::move(*config), std::nullopt};

  fs::path copy = path_;
  // The new ending replaces the old one: at second 1000, config.json is copied to
  // config.corrupt-1000.json. A second copy within the same second overwrites the first.
  copy.replace_extension("corrupt-" + std::to_string(unix_seconds()) + ".json");
  std::error_code ec;
  fs::copy_file(path_, copy, fs::copy_options::overwrite_existing, ec);
  // Without a copy the load fails, since defaults would let the next save destroy the only old
  // text. The original itself stays where it is.
  if (ec) return io_error(copy, ec.message());
  return Loaded{model::Config{},
                "A configuração estava ilegível e foi reiniciada. Cópia do arquivo antigo em " +
                    text::path_text(copy) + "."};
}

std::expected<void, StoreError> Store::save(const model::Config& config) const {
  // A bare file name has an empty parent, and there is no folder to create.
  if (const fs::path parent = path_.parent_path(); !parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return std::unexpected(StoreError{StoreError::Kind::EnsureDir, parent, {}});
  }

  std::string document = model::to_pretty_text(config, 1);
  document.push_back('\n');

  fs::path temp = path_;
  // Turns config.json into config.json.tmp in the same folder, because a rename replaces its
  // target in one step only within one file system.
  temp.replace_extension("json.tmp");
  int fd = -1;
  if (const int err = files_->create(temp, fd); err != 0) return io_error(temp, err);
  if (const int err = files_->write(fd, document); err != 0) {
    files_->close(fd);
    return io_error(temp, err);
  }
  // A file that did not reach the disk, or whose close reports a late write error, must not
  // replace the good one.
  if (const int err = files_->flush(fd); err != 0 && !flush_not_supported(err)) {
    files_->close(fd);
    return io_error(temp, err);
  }
  // The descriptor is not closed a second time after a failed close, as its number may already
  // belong to another file.
  if (const int err = files_->close(fd); err != 0) return io_error(temp, err);
  if (const int err = files_->rename(temp, path_); err != 0) return io_error(path_, err);
  // The rename itself lives in the folder; without this a power loss may bring the old file back.
  const fs::path folder = path_.has_parent_path() ? path_.parent_path() : fs::path(".");
  // An error here comes after the rename, so the new document is already in place although the
  // save reports a failure.
  if (const int err = files_->flush_folder(folder); err != 0 && !flush_not_supported(err)) {
    return io_error(folder, err);
  }
  return {};
}

}  // namespace corvale::store

/*
 * Brings an offered installer from the WebApp into the library and returns the registered version.
 * The steps run in a fixed order: choose, download, compare, import, register, and the first that
 * fails ends the call with its error. Progress is told through step, whose failures are swallowed.
 * A guard set up before the download removes the file however the call ends.
 */
#include "main/download.hpp"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <system_error>

#include "library.hpp"
#include "library_import.hpp"
#include "text.hpp"

namespace corvale::app {

namespace {

namespace fs = std::filesystem;

void step(const EventSink& events, const std::string& text) {
  try {
    events.emit("activation-step", text);
  } catch (...) {
    // A page that cannot be told does not stop the download.
  }
}

// A name that could not name a file inside the download folder is no installer.
bool usable_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  // The name is appended to the folder, and an absolute name such as "/tmp/x" would replace the
  // folder altogether. "a/b" and "a\b" are both refused; "agent-1.pkg" passes.
  if (name.find('/') != std::string_view::npos || name.find('\\') != std::string_view::npos) {
    return false;
  }
  // Without the cast, bytes from 0x80 up would be negative where char is signed, fall below 0x20
  // and rule out names with accents.
  return std::none_of(name.begin(), name.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
  });
}

// Removes the downloaded file (never a folder of that name) on every way out.
class RemoveOnExit {
 public:
  explicit RemoveOnExit(fs::path path) : path_(std::move(path)) {}
  // The result is ignored, as the file may not have been created when the download failed.
  ~RemoveOnExit() { ::unlink(path_.c_str()); }
  // A copy would delete the file as soon as it was destroyed itself, while the download is still
  // in use.
  RemoveOnExit(const RemoveOnExit&) = delete;
  RemoveOnExit& operator=(const RemoveOnExit&) = delete;

 private:
  fs::path path_;
};

ApiError plain(std::string message) {
  return ApiError{std::move(message), {}, {}};
}

}  // namespace

std::expected<model::Version, ApiError> download_offer(const EventSink& events, AppState& state,
                                                       webapp::WebAppClient& client,
                                                       const agentver::AgentOffer& offer) {
  const std::string version = offer.version.text();

  agentver::AgentOffer usable = offer;
  // Filtered before the choice, so an unusable name cannot be picked ahead of a usable installer
  // for the same platform. chosen refers to an entry of this copy, which must stay unchanged until
  // the end.
  std::erase_if(usable.installers,
                [](const agentver::AgentInstaller& i) { return !usable_name(i.name); });
  const agentver::AgentInstaller* chosen = usable.installer_for(kInstallerOs, kInstallerArch);
  if (chosen == nullptr) {
    return std::unexpected(plain("o WebApp pede o WebAgent " + version +
                                 " mas não oferece instalador para esta plataforma"));
  }

  const fs::path folder = library::downloads_dir();
  std::error_code ec;
  // A folder that already exists is not an error here.
  fs::create_directories(folder, ec);
  if (ec) {
    return std::unexpected(
        plain("não foi possível criar " + text::path_text(folder) + ": " + ec.message()));
  }
  const fs::path destination = folder / chosen->name;

  step(events, "Baixando o WebAgent " + version + " do WebApp (só desta vez)…");
  // Declared before the download starts, so a partly written file is removed too.
  const RemoveOnExit remove(destination);
  const std::string progress_prefix = "Baixando o WebAgent " + version + " do WebApp…";
  if (auto done = client.download(
          chosen->name, destination,
          [&](std::string_view suffix) { step(events, progress_prefix + std::string(suffix)); });
      !done) {
    return std::unexpected(plain(std::move(done.error())));
  }

  // Compared before the import, so a file that differs from the offered hash does not reach the
  // library. The comparison is made when the offer carries a hash.
  if (!chosen->hash.empty()) {
    auto digest = library::md5_file(destination);
    if (!digest) return std::unexpected(ApiError::from(digest.error()));
    if (*digest != chosen->hash) {
      return std::unexpected(plain("o instalador baixado não confere (MD5 " + *digest +
                                   ", esperado " + chosen->hash + "); nada foi guardado"));
    }
  }

  step(events, "Guardando o WebAgent " + version + " na biblioteca…");
  auto imported = library::import_as(destination, library::library_dir(), offer.version);
  if (!imported) return std::unexpected(ApiError::from(imported.error()));

  auto held = lock_service(state);
  if (!held) return std::unexpected(std::move(held.error()));
  // The version text serves as the label, and nullopt stands where import_work passes the port
  // from its payload.
  auto registered = (*held)->register_import(*imported, version, std::nullopt);
  if (!registered) return std::unexpected(ApiError::from(registered.error()));
  return std::move(*registered);
}

}  // namespace corvale::app

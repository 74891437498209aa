// The self-update commands. update_install and update_check answer later from a task of the
// async runtime; the other three answer before they return. Their rejections are plain texts.
//
// Each command is a thin reader of its call over an operation below that takes a `Context`, so
// that the operations run without a window.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "handle.hpp"
#include "main/state.hpp"
#include "model.hpp"
#include "update/updater.hpp"

namespace corvale::update {

// The update found by the last check, until update_install takes it.
struct Pending {
  app::Guarded<std::optional<updater::Update>> update{std::nullopt};
};

struct UpdateDto {
  std::string version;
  std::string current;
  std::optional<std::string> notes;  // untrimmed; none when blank
  std::optional<std::int64_t> date;  // seconds since the Unix epoch
  bool operator==(const UpdateDto&) const = default;
};
// "version", "current", "notes", "date".
nlohmann::ordered_json to_json(const UpdateDto& dto);
UpdateDto dto_of(const updater::Update& update);

struct UpdateStatus {
  std::string current;
  bool configured = false;
  model::UpdatePrefs prefs;
};
// "current", "configured", "autoCheck", "channel", "skipped".
nlohmann::ordered_json to_json(const UpdateStatus& status);

struct Progress {
  std::size_t downloaded = 0;
  std::optional<std::uint64_t> total;
};
// "downloaded", "total".
nlohmann::ordered_json to_json(const Progress& progress);

// What the commands read of the running application: the manifest's plugin settings (the
// "updater" object with "pubkey" and "endpoints") and its package version.
struct Source {
  nlohmann::json plugins = nlohmann::json::object();
  desktop::SemVer version;
  bool require_signed_version = true;
  // The facility's means that the manifest never changes: the platform key, the program file an
  // install replaces (empty: the running one), plain HTTP (never in the program).
  std::string target = updater::default_target();
  std::filesystem::path executable;
  bool allow_insecure_transport = false;
};
Source source_of(const desktop::Manifest& manifest);

struct Context {
  Source source;
  std::shared_ptr<app::AppState> state;  // null while not registered
  std::shared_ptr<Pending> pending;
  std::shared_ptr<const app::EventSink> events;
  // Null: start the newly installed program in place of this process.
  std::shared_ptr<const app::Restarter> restarter;
};

inline constexpr std::string_view kUpdateUrlVariable = "CORVALE_UPDATE_URL";
inline constexpr std::chrono::seconds kTimeout{20};

// The feed URLs for a channel: CORVALE_UPDATE_URL when it holds an address, else the manifest's
// list; on the "beta" channel "latest.json" becomes "latest-beta.json".
std::expected<std::vector<std::string>, std::string> endpoints(const Source& source,
                                                               std::string_view channel);
// A public key and at least one parsable stable address.
bool configured(const Source& source);
// The stored preferences, or the defaults without a state or with a broken service mutex.
model::UpdatePrefs prefs(app::AppState* state);
// Changes the stored preferences and saves the whole settings.
std::expected<void, std::string> set_prefs(app::AppState* state,
                                           const std::function<void(model::UpdatePrefs&)>& change);

UpdateStatus status(const Context& context);
std::expected<std::optional<UpdateDto>, std::string> check(const Context& context, bool manual);
// Returns only on failure, unless the restarter returns.
std::expected<void, std::string> install(const Context& context);
std::expected<void, std::string> skip(const Context& context, std::string version);
std::expected<void, std::string> set_channel_prefs(const Context& context, bool auto_check,
                                                   std::string channel);

// Registers the empty update state next to AppState; false when one is already registered.
bool register_pending(const desktop::AppHandle& app);
// The operations' context over the running application and the command means.
Context context_of(const desktop::AppHandle& app, const app::CommandContext& context);

void update_install(desktop::Call& call, const app::CommandContext& context);
void update_check(desktop::Call& call, const app::CommandContext& context);
void update_skip(desktop::Call& call, const app::CommandContext& context);
void update_set_prefs(desktop::Call& call, const app::CommandContext& context);
void update_status(desktop::Call& call, const app::CommandContext& context);

}  // namespace corvale::update

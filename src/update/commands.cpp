/*
 * Finds, downloads and installs updates of the running program and stores the user's update
 * preferences. Each command handler builds a Context from the running application, hands it to an
 * operation and answers the call with the result. Feed addresses come from an environment variable
 * or the manifest, the channel and the skipped version from the saved settings. A check leaves the
 * update it found in the shared Pending, and an install takes it from there, so a check that
 * offers something has to come first. Errors travel as text in std::expected up to the handler,
 * which rejects the call with them.
 */
#include "update/commands.hpp"

#include <cstdlib>
#include <utility>

#include "main/records.hpp"
#include "text.hpp"

namespace corvale::update {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

constexpr std::string_view kNotConfigured =
    "esta build não tem atualização automática configurada (endereço ou chave pública ausente)";
constexpr std::string_view kPoisoned = "poisoned lock: another task failed inside";

// The pointer refers into source.plugins, so it is valid only while the Source lives unchanged.
// Null covers both an absent section and one of the wrong type, which callers treat as having no
// settings.
const json* updater_section(const Source& source) {
  if (!source.plugins.is_object()) return nullptr;
  auto it = source.plugins.find("updater");
  if (it == source.plugins.end() || !it->is_object()) return nullptr;
  return &*it;
}

std::vector<std::string> manifest_endpoints(const Source& source) {
  std::vector<std::string> list;
  const json* section = updater_section(source);
  if (section == nullptr) return list;
  auto it = section->find("endpoints");
  if (it == section->end() || !it->is_array()) return list;
  // Entries that are not strings are dropped without an error: ["a", 5, "b"] gives "a" and "b".
  for (const auto& item : *it) {
    if (item.is_string()) list.push_back(item.get<std::string>());
  }
  return list;
}

std::string manifest_pubkey(const Source& source) {
  const json* section = updater_section(source);
  if (section == nullptr) return {};
  auto it = section->find("pubkey");
  return it != section->end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The search resumes after the inserted text, so a replacement that contains the pattern is not
// matched again. With "a/latest.json" the match is at 2 and the 16 characters of
// "latest-beta.json" move the next search to 18, the end of the new string. The pattern must not
// be empty, since an empty one matches at every position and the loop would not end.
std::string replace_all(std::string s, std::string_view from, std::string_view to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
  return s;
}

updater::Settings facility_settings(const Source& source) {
  updater::Settings s;
  s.endpoints = manifest_endpoints(source);
  s.pubkey = manifest_pubkey(source);
  s.require_signed_version = source.require_signed_version;
  s.current = source.version;
  s.target = source.target;
  s.executable = source.executable;
  s.allow_insecure_transport = source.allow_insecure_transport;
  return s;
}

// Reads the call's arguments, runs the operation and answers; for the commands on the UI thread.
void answer_now(desktop::Call& call, const std::expected<void, std::string>& result) {
  // The operation has already run when this is called; success carries no value, so the page
  // receives null.
  if (result)
    call.responder.resolve(nullptr);
  else
    call.responder.reject(result.error());
}

// Runs a task on the async runtime, or in place when there is none.
void spawn(const app::CommandContext& context, std::function<void()> task) {
  // Without a runtime the task has finished, and the call has been answered, before this returns.
  if (context.runtime != nullptr)
    context.runtime->spawn(std::move(task));
  else
    task();
}

}  // namespace

ordered_json to_json(const UpdateDto& dto) {
  ordered_json j;
  j["version"] = dto.version;
  j["current"] = dto.current;
  // An absent value is written as null instead of leaving the key out, so the page finds the same
  // keys in every answer.
  j["notes"] = dto.notes ? ordered_json(*dto.notes) : ordered_json(nullptr);
  j["date"] = dto.date ? ordered_json(*dto.date) : ordered_json(nullptr);
  return j;
}

UpdateDto dto_of(const updater::Update& update) {
  UpdateDto dto{update.version(), update.current_version(), std::nullopt, update.date()};
  // Blank notes stay nullopt and reach the page as null; other notes are passed on with their
  // whitespace intact.
  if (update.notes() && !text::is_blank(*update.notes())) dto.notes = update.notes();
  return dto;
}

ordered_json to_json(const UpdateStatus& status) {
  ordered_json j;
  j["current"] = status.current;
  j["configured"] = status.configured;
  j["autoCheck"] = status.prefs.auto_check;
  j["channel"] = status.prefs.channel;
  j["skipped"] = status.prefs.skipped ? ordered_json(*status.prefs.skipped) : ordered_json(nullptr);
  return j;
}

ordered_json to_json(const Progress& progress) {
  ordered_json j;
  j["downloaded"] = progress.downloaded;
  j["total"] = progress.total ? ordered_json(*progress.total) : ordered_json(nullptr);
  return j;
}

// Target, executable and the transport flag keep the defaults of Source, as the manifest has no
// say in them.
Source source_of(const desktop::Manifest& manifest) {
  Source s;
  s.plugins = manifest.plugins;
  s.version = manifest.version;
  s.require_signed_version = manifest.updater.require_signed_version;
  return s;
}

std::expected<std::vector<std::string>, std::string> endpoints(const Source& source,
                                                               std::string_view channel) {
  std::vector<std::string> list;
  // getenv needs a terminated string, which a string_view does not promise, hence the temporary. A
  // variable that is unset, blank or not valid UTF-8 falls back to the manifest; a usable one
  // replaces the whole manifest list with a single address.
  const char* variable = std::getenv(std::string(kUpdateUrlVariable).c_str());
  if (variable != nullptr && text::is_valid_utf8(variable) && !text::is_blank(variable))
    list.push_back(text::trim_ws(variable));
  else
    list = manifest_endpoints(source);

  std::vector<std::string> parsed;
  for (auto& item : list) {
    // This applies to the environment address too. An address without "latest.json" in it stays
    // the same on both channels.
    if (channel == "beta") item = replace_all(std::move(item), "latest.json", "latest-beta.json");
    auto url = updater::parse_url(item);
    // One bad address fails the whole list; the good ones before it are not returned.
    if (!url) return std::unexpected("endereço de atualização inválido: " + url.error());
    parsed.push_back(std::move(*url));
  }
  return parsed;
}

bool configured(const Source& source) {
  // The environment variable supplies only an address, so the key must be in the manifest even
  // when the variable is set.
  if (text::is_blank(manifest_pubkey(source))) return false;
  auto list = endpoints(source, "stable");
  // An empty list parses without error, so it needs its own test.
  return list && !list->empty();
}

model::UpdatePrefs prefs(app::AppState* state) {
  if (state == nullptr) return model::UpdatePrefs::defaults();
  auto held = state->service.lock();
  if (held.broken()) return model::UpdatePrefs::defaults();
  return held->config().settings.updates;
}

std::expected<void, std::string> set_prefs(app::AppState* state,
                                           const std::function<void(model::UpdatePrefs&)>& change) {
  if (state == nullptr) return std::unexpected("estado do app indisponível");
  // The lock is held from reading the settings until they are saved, so two changes cannot
  // overwrite each other. The callback runs under it and must not call prefs or set_prefs, which
  // take the same lock.
  auto held = state->service.lock();
  if (held.broken()) return std::unexpected("estado interno travado");
  // The change is made on a copy, so the held configuration is altered only through save_settings.
  model::Settings settings = held->config().settings;
  change(settings.updates);
  if (auto saved = held->save_settings(std::move(settings)); !saved)
    return std::unexpected(saved.error().message());
  return {};
}

UpdateStatus status(const Context& context) {
  UpdateStatus s;
  s.prefs = prefs(context.state.get());
  s.current = context.source.version.to_string();
  s.configured = configured(context.source);
  return s;
}

std::expected<std::optional<UpdateDto>, std::string> check(const Context& context, bool manual) {
  if (!configured(context.source)) return std::unexpected(std::string(kNotConfigured));
  // One snapshot serves the whole check: the channel picks the addresses and the skipped version
  // is compared later, even if the preferences change during the request.
  const model::UpdatePrefs current = prefs(context.state.get());
  updater::Builder builder(facility_settings(context.source));
  auto urls = endpoints(context.source, current.channel);
  if (!urls) return std::unexpected(urls.error());
  if (auto ok = builder.endpoints(std::move(*urls)); !ok)
    return std::unexpected(ok.error().message());
  builder.timeout(kTimeout);
  auto built = builder.build();
  if (!built) return std::unexpected(built.error().message());

  auto found = built->check();
  if (!found) return std::unexpected("falha ao buscar atualização: " + found.error().message());
  // The feed has nothing newer to give, so an update left by an earlier check is dropped and
  // install can no longer take it.
  if (!*found) {
    auto held = context.pending->update.lock();
    if (held.broken()) return std::unexpected(std::string(kPoisoned));
    held->reset();
    return std::nullopt;
  }
  // A skipped version is held back only from automatic checks, by exact text. With "1.4.0"
  // skipped, an automatic check finding 1.4.0 returns nothing, a manual one offers it, and 1.5.0
  // is offered either way.
  const bool offered = manual || !current.skipped || *current.skipped != (*found)->version();
  if (!offered) return std::nullopt;
  // The description is copied out before the update is moved into Pending, after which *found must
  // not be read.
  UpdateDto dto = dto_of(**found);
  auto held = context.pending->update.lock();
  if (held.broken()) return std::unexpected(std::string(kPoisoned));
  *held = std::move(*found);
  return dto;
}

std::expected<void, std::string> install(const Context& context) {
  std::optional<updater::Update> taken;
  {
    auto held = context.pending->update.lock();
    if (held.broken()) return std::unexpected(std::string(kPoisoned));
    // Taking the update empties the slot, so a second install meanwhile reports that nothing is
    // pending. After a failed download a new check is needed. The inner block releases the lock
    // before the long download starts.
    taken = std::exchange(*held, std::nullopt);
  }
  if (!taken) return std::unexpected("nenhuma atualização pendente");

  std::size_t downloaded = 0;
  const auto on_chunk = [&](std::size_t chunk, std::optional<std::uint64_t> total) {
    // The chunk sizes are summed here, so chunks of 100 and 50 are reported as 100 and then 150.
    // The sum grows even when there is no event sink.
    downloaded += chunk;
    if (!context.events) return;
    try {
      context.events->emit("update-progress", to_json(Progress{downloaded, total}));
    } catch (...) {
      // The page missing one progress step is no reason to stop the download.
    }
  };
  auto target = taken->target_executable();
  if (auto done = taken->download_and_install(on_chunk, [] {}); !done)
    return std::unexpected("falha ao instalar a atualização: " + done.error().message());

  (void)set_prefs(context.state.get(), [](model::UpdatePrefs& p) { p.skipped.reset(); });
  // By now the skipped version has been cleared; a failure to save that is ignored because the
  // program is already installed. context_of sets no restarter, so the commands go on to
  // updater::restart below.
  if (context.restarter) {
    context.restarter->restart();
    return {};
  }
  // The framework's restart would start the replaced program again; start the installed one.
  updater::restart(*target);
}

std::expected<void, std::string> skip(const Context& context, std::string version) {
  return set_prefs(context.state.get(),
                   [&](model::UpdatePrefs& p) { p.skipped = std::move(version); });
}

std::expected<void, std::string> set_channel_prefs(const Context& context, bool auto_check,
                                                   std::string channel) {
  // The names are compared exactly, so "Beta" is refused, and nothing is saved in that case.
  if (channel != "stable" && channel != "beta")
    return std::unexpected("canal desconhecido: " + channel);
  return set_prefs(context.state.get(), [&](model::UpdatePrefs& p) {
    p.auto_check = auto_check;
    p.channel = std::move(channel);
  });
}

bool register_pending(const desktop::AppHandle& app) {
  return app.manage(std::make_shared<Pending>());
}

Context context_of(const desktop::AppHandle& app, const app::CommandContext& context) {
  Context c;
  c.source = source_of(app.manifest());
  c.state = context.state;
  c.pending = app.state<Pending>();
  // This keeps pending non-null for check and install, but the new object belongs to this context
  // alone. For an install to see what an earlier check found, register_pending must have run
  // before.
  if (!c.pending) c.pending = std::make_shared<Pending>();
  c.events = context.events;
  return c;
}

void update_install(desktop::Call& call, const app::CommandContext& context) {
  // The call and the context are captured by value because the task can outlive this handler. Only
  // failure is answered, as a successful install ends in the restart.
  spawn(context, [call, c = context_of(call.app, context)] {
    auto result = install(c);
    if (!result) call.responder.reject(result.error());
  });
}

void update_check(desktop::Call& call, const app::CommandContext& context) {
  auto manual = app::read_arg(call, "manual", app::read_bool);
  if (!manual) {
    call.responder.reject(manual.error());
    return;
  }
  // The argument was read beforehand, so a malformed call is rejected without starting a task. A
  // null answer means there is nothing to offer.
  spawn(context, [call, manual = *manual, c = context_of(call.app, context)] {
    auto found = check(c, manual);
    if (!found)
      call.responder.reject(found.error());
    else if (*found)
      call.responder.resolve(to_json(**found));
    else
      call.responder.resolve(nullptr);
  });
}

void update_skip(desktop::Call& call, const app::CommandContext& context) {
  auto version = app::read_arg(call, "version", app::read_text);
  if (!version) {
    call.responder.reject(version.error());
    return;
  }
  answer_now(call, skip(context_of(call.app, context), std::move(*version)));
}

void update_set_prefs(desktop::Call& call, const app::CommandContext& context) {
  auto auto_check = app::read_arg(call, "autoCheck", app::read_bool);
  if (!auto_check) {
    call.responder.reject(auto_check.error());
    return;
  }
  // Both arguments are read before anything is stored, so a bad channel does not leave a
  // half-applied change.
  auto channel = app::read_arg(call, "channel", app::read_text);
  if (!channel) {
    call.responder.reject(channel.error());
    return;
  }
  answer_now(call,
             set_channel_prefs(context_of(call.app, context), *auto_check, std::move(*channel)));
}

void update_status(desktop::Call& call, const app::CommandContext& context) {
  call.responder.resolve(to_json(status(context_of(call.app, context))));
}

}  // namespace corvale::update

/*
 * Reads and changes the stored environments, versions and settings, one call at a time. Each
 * command runs inside run_guarded, reads its argument before it takes the service mutex, makes its
 * change and builds the reply before the lock goes out of scope. A bad argument is rejected as
 * plain text through reject_text; a failed lock or change is rejected as an ApiError. The commands
 * that need nothing but an id share id_command and differ in the work they pass to it.
 */
#include "main/data_commands.hpp"

#include <string>
#include <utility>

#include "launcher_bundle.hpp"
#include "library.hpp"
#include "runtime.hpp"
#include "text.hpp"

namespace corvale::app {

namespace {

// Runs one command's body. A fault that escapes it has already marked every mutex it held when
// the stack unwound through the lock; here it becomes the command's rejection.
template <class Body>
Reply run_guarded(const desktop::Call& call, Body body) {
  try {
    return body();
  } catch (...) {
    return reject(
        ApiError::unexpected_failure("o comando " + call.command + " falhou inesperadamente: ",
                                     desktop::describe_current_exception()));
  }
}

// The whole state under the same hold of the mutex that did the work.
Reply state_reply(const ServiceLock& held) {
  // Taking the lock instead of the Service makes the caller show that it still holds the mutex
  // while the state is read.
  return state_json(*held);
}

// A state command whose argument is one text under "id".
template <class Work>
Reply id_command(AppState& state, const desktop::Call& call, Work work) {
  return run_guarded(call, [&]() -> Reply {
    // Read before the lock, so a malformed call does not wait for the mutex. The work passed in
    // must return a result that tests false on failure and whose error() ApiError::from accepts.
    auto id = read_arg(call, "id", read_text);
    if (!id) return reject_text(std::move(id.error()));
    auto held = lock_service(state);
    if (!held) return reject(held.error());
    if (auto done = work(**held, *id); !done) return reject(ApiError::from(done.error()));
    return state_reply(*held);
  });
}

// A new record's id over the text as sent; a taken one is made again with the next millisecond.
template <class Taken>
std::string fresh_id(std::string_view text, std::uint64_t now, Taken taken) {
  // If the id made with now = 1000 is taken, 1001 is tried, then 1002, until one is free. Callers
  // hold the service mutex from here to the upsert, so no other command that takes it can claim
  // the id in between.
  std::string id = model::new_id(text, now);
  while (taken(id)) id = model::new_id(text, ++now);
  return id;
}

}  // namespace

Reply get_state(AppState& state, const desktop::Call& call) {
  // The call serves just to name the command should a fault escape.
  return run_guarded(call, [&]() -> Reply {
    auto held = lock_service(state);
    if (!held) return reject(held.error());
    return state_reply(*held);
  });
}

Reply save_environment(AppState& state, const desktop::Call& call) {
  return run_guarded(call, [&]() -> Reply {
    auto payload = read_arg(call, "payload", read_environment_payload);
    if (!payload) return reject_text(std::move(payload.error()));
    auto held = lock_service(state);
    if (!held) return reject(held.error());
    Service& service = **held;

    const std::uint64_t now = now_ms();
    // An id in the payload is used as it stands, even if no record has it; the lookup further down
    // then finds nothing and created_at stays at now. A fresh id has to be made before the name is
    // moved into the record.
    std::string id = payload->id ? *payload->id : fresh_id(payload->name, now, [&](const auto& i) {
      return service.config().environment(i) != nullptr;
    });
    model::Environment environment{
        .id = id,
        .name = std::move(payload->name),
        .url = std::move(payload->url),
        .version_id = std::move(payload->version_id),
        .favorite = payload->favorite,
        .last_used_at = std::nullopt,
        .notes = std::move(payload->notes),
        .created_at = now,
    };
    // An edit keeps when the environment was made and last used.
    if (const model::Environment* stored = service.config().environment(id)) {
      environment.created_at = stored->created_at;
      environment.last_used_at = stored->last_used_at;
    }
    // The record is complete by now: what is sent to the service includes the fields that the
    // payload does not carry.
    if (auto saved = service.upsert_environment(std::move(environment)); !saved) {
      return reject(ApiError::from(saved.error()));
    }
    return state_reply(*held);
  });
}

Reply delete_environment(AppState& state, const desktop::Call& call) {
  return id_command(state, call, [](Service& service, const std::string& id) {
    return service.remove_environment(id);
  });
}

Reply save_version(AppState& state, const desktop::Call& call) {
  return run_guarded(call, [&]() -> Reply {
    auto payload = read_arg(call, "payload", read_version_payload);
    if (!payload) return reject_text(std::move(payload.error()));
    auto held = lock_service(state);
    if (!held) return reject(held.error());
    Service& service = **held;

    const std::uint64_t now = now_ms();
    std::string id = payload->id ? *payload->id : fresh_id(payload->label, now, [&](const auto& i) {
      return service.config().version(i) != nullptr;
    });
    // A copy of the stored record, empty for a new one; the fields that the payload lacks are
    // taken from it below.
    std::optional<model::Version> existing;
    if (const model::Version* stored = service.config().version(id)) existing = *stored;

    const std::filesystem::path program =
        launcher::resolve_executable(std::filesystem::path(text::trim_ws(payload->executable)));

    // The same program keeps what was learnt of it; any other is probed (under the mutex).
    std::optional<std::string> detected;
    // Compares the resolved path, which is also the form stored below. A change of label or port
    // alone therefore keeps detected and starts no probe, even if detected is empty. With a new
    // path whose probe fails, detected ends up empty, so the old program's version does not stick
    // to the new one.
    if (existing && model::same_path(existing->executable, program)) {
      detected = existing->detected;
    } else if (auto found = library::probe_version(program)) {
      detected = agentver::to_string(*found);
    }

    // managed is worked out again from the path at each save and is not read from the payload. A
    // new record gets Macos and the current time; an edit keeps its stored os and created_at.
    model::Version version{
        .id = std::move(id),
        .label = text::trim_ws(payload->label),
        .executable = program,
        .os = existing ? existing->os : model::OsKind::Macos,
        .port = payload->port,
        .created_at = existing ? existing->created_at : now,
        .managed = library::is_managed(program, library::library_dir()),
        .detected = std::move(detected),
    };
    if (auto saved = service.upsert_version(std::move(version)); !saved) {
      return reject(ApiError::from(saved.error()));
    }
    return state_reply(*held);
  });
}

Reply delete_version(AppState& state, const desktop::Call& call) {
  return id_command(state, call, [](Service& service, const std::string& id) {
    return service.remove_version(id);
  });
}

Reply toggle_favorite(AppState& state, const desktop::Call& call) {
  return id_command(state, call, [](Service& service, const std::string& id) {
    return service.toggle_favorite(id);
  });
}

Reply save_settings(AppState& state, const desktop::Call& call) {
  return run_guarded(call, [&]() -> Reply {
    // Wraps the model's own reader so that its error comes back through read_arg like that of the
    // other arguments.
    auto settings = read_arg(call, "settings", [](const nlohmann::json& value) {
      return model::settings_from_value(value);
    });
    if (!settings) return reject_text(std::move(settings.error()));
    auto held = lock_service(state);
    if (!held) return reject(held.error());
    if (auto saved = (*held)->save_settings(std::move(*settings)); !saved) {
      return reject(ApiError::from(saved.error()));
    }
    return state_reply(*held);
  });
}

}  // namespace corvale::app

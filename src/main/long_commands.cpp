/*
 * Runs the commands that may take long, in two layers. The handlers at the end of the file read
 * the arguments, reject bad ones at once and capture what the work needs. run_task then spawns a
 * task, the work goes to the blocking pool through await_blocking or, for the file dialog, through
 * pick_work, and the reply reaches the page through a ReplyDone that holds the responder. The work
 * functions take plain inputs and lock the service just around their use of it. An activation also
 * holds switch_lock from start to end.
 */
#include "main/long_commands.hpp"

#include <exception>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>

#include "library.hpp"
#include "library_import.hpp"
#include "main/long_work.hpp"
#include "main/provision.hpp"
#include "main/startup.hpp"
#include "text.hpp"

namespace corvale::app {

namespace {

namespace fs = std::filesystem;

// Swallows events, so activate_work can take a reference to a sink even when the context has none.
class NoEvents final : public EventSink {
 public:
  void emit(std::string_view, const nlohmann::json&) const override {}
};

AppState& registered(AppState* state) {
  // The setup hook registers it before the page can call anything; a call that still finds
  // nothing is a fault of the program, reported with the command's fixed text.
  if (state == nullptr) throw std::runtime_error("o estado do Corvale não está registrado");
  return *state;
}

ApiError plain(std::string message) {
  return ApiError{std::move(message), {}, {}};
}

// Captures the responder and not the call, because the answer is sent after the handler has
// returned.
ReplyDone answer_call(const desktop::Call& call) {
  return [responder = call.responder](const Reply& reply) { answer(responder, reply); };
}

// Shared ownership keeps the sink alive for as long as the task's closure holds it.
std::shared_ptr<const EventSink> events_of(const CommandContext& context) {
  if (context.events) return context.events;
  return std::make_shared<NoEvents>();
}

// The task reads nothing more: it moves the work to the blocking pool and waits for it.
void run_blocking_command(const desktop::Call& call, const CommandContext& context,
                          std::string_view fixed_text, std::function<Reply()> work) {
  // May be null here: run_task checks it before it spawns, so the dereference in the closure is
  // not reached without a runtime. fixed_text is captured as a view and must outlive the task, as
  // the constants passed by the handlers do.
  desktop::Runtime* runtime = context.runtime;
  run_task(
      runtime, fixed_text,
      [runtime, fixed_text, work = std::move(work)] {
        return await_blocking(*runtime, fixed_text, work);
      },
      answer_call(call));
}

}  // namespace

Reply activate_work(AppState* shared, const EventSink& events, const launcher::System& system,
                    const std::string& id, const webapp::Limits& limits) {
  AppState& state = registered(shared);
  // Held until the reply is built; an escaped fault leaves the broken mark on release.
  auto switching = state.switch_lock.try_lock();
  // try_lock does not wait, so a second activation is refused at once while one is running. A lock
  // marked broken by an earlier fault gets the same text.
  if (!switching || switching->broken()) return reject(plain(std::string(kSwitchBusy)));

  // Comes before the inputs are prepared and before the launcher is called, so a failure here
  // rejects with no switch begun. What it returns is kept for the reply at the end.
  auto assigned = ensure_version(events, state, id, limits);
  if (!assigned) return reject(assigned.error());

  // Declared outside the block so that the inputs outlive the lock, which is released at the
  // closing brace.
  std::optional<ActivationInputs> inputs;
  {
    auto held = lock_service(state);
    if (!held) return reject(held.error());
    auto prepared = (*held)->prepare_activation(id);
    if (!prepared) return reject(ApiError::from(prepared.error()));
    inputs = std::move(*prepared);
  }

  // The switch itself runs without the service mutex, so the state commands stay answered.
  auto report = launcher::activate(system, inputs->environment, inputs->version, inputs->settings);
  if (!report) return reject(plain(report.error().message()));

  {
    // Second hold of the mutex. State commands may have run since the first, so the record is
    // named again by id and finishing can fail; that rejection comes after the launcher has
    // already reported success.
    auto held = lock_service(state);
    if (!held) return reject(held.error());
    if (auto finished = (*held)->finish_activation(id); !finished) {
      return reject(ApiError::from(finished.error()));
    }
  }
  return to_json(ActivateOut{std::move(*report), std::move(*assigned)});
}

Reply import_work(AppState* shared, const ImportPayload& payload) {
  AppState& state = registered(shared);
  const std::string path = text::trim_ws(payload.path);
  // The import runs with the service mutex free; the lock is taken afterwards to register the
  // result and to build the reply that shows it.
  auto imported = library::import(fs::path(path), library::library_dir());
  if (!imported) return reject(ApiError::from(imported.error()));

  auto held = lock_service(state);
  if (!held) return reject(held.error());
  auto version = (*held)->register_import(*imported, payload.label, payload.port);
  if (!version) return reject(ApiError::from(version.error()));
  return import_json(state_json(**held), *version, imported->reused);
}

Reply scan_work(AppState* shared) {
  AppState& state = registered(shared);
  // Called before this function takes the mutex. Nothing it might report is looked at here: the
  // reply is the state as it stands afterwards.
  sync_library(state);
  auto held = lock_service(state);
  if (!held) return reject(held.error());
  return state_json(**held);
}

Reply probe_work(const std::string& path) {
  const fs::path program(text::trim_ws(path));
  auto version = library::probe_version(program);
  // The hint is a second choice for when the probe yields nothing. If both fail the answer is
  // null, a normal reply and not a rejection.
  if (!version) version = library::version_hint(program);
  if (!version) return nlohmann::ordered_json(nullptr);
  return nlohmann::ordered_json(version->text());
}

std::expected<std::string, std::string> dialog_title(const desktop::Call& call) {
  // A missing title gives the default text; one that cannot be read becomes a rejection text that
  // names the argument.
  auto title = read_optional_text(call.optional("title"));
  if (!title) return std::unexpected(call.invalid_args("title", title.error()));
  return title->value_or(std::string(kDefaultDialogTitle));
}

Reply pick_work(desktop::Runtime& runtime, const FileDialog& dialog, std::string title) {
  using Answer = std::optional<fs::path>;
  // std::function needs a copyable closure, and a promise and a future can only be moved, so both
  // are held through shared pointers.
  auto channel = std::make_shared<std::promise<Answer>>();
  auto receiver = std::make_shared<std::future<Answer>>(channel->get_future());

  // The callback owns the only sending end: once every copy of it is gone without an answer,
  // the channel is closed and the wait ends.
  dialog.pick_file(std::move(title), [sender = std::move(channel)](Answer chosen) mutable {
    // A copy of the callback that has already run has a null sender and does nothing. Another copy
    // still holds the same promise, and its second set_value throws and ends in the catch below.
    if (!sender) return;
    try {
      sender->set_value(std::move(chosen));
    } catch (const std::future_error&) {
      // Answered already; the first answer stands.
    }
    sender.reset();
  });

  auto received = runtime.run_blocking<Answer>([receiver]() -> Answer {
    try {
      // Blocks a pool thread until the answer comes. If the last sender goes without one, the
      // destroyed promise makes get() throw a future_error, which then counts as a cancel.
      return receiver->get();
    } catch (const std::future_error&) {
      return std::nullopt;  // closed without an answer
    }
  });
  if (!received) return reject(ApiError::unexpected_failure(kPickFailed, received.error()));
  const Answer& chosen = *received;
  // "/Applications/x" is answered as text; a relative path such as "x" gives null, just like a
  // cancel.
  if (!chosen || !chosen->is_absolute()) return nlohmann::ordered_json(nullptr);
  return nlohmann::ordered_json(text::path_text(*chosen));
}

void run_task(desktop::Runtime* runtime, std::string_view fixed_text, std::function<Reply()> task,
              ReplyDone done) {
  // Without a runtime no task can start, so done is called right here, before run_task returns,
  // and the call still gets its answer.
  if (runtime == nullptr) {
    done(reject(ApiError::unexpected_failure(fixed_text, "o runtime assíncrono não está ativo")));
    return;
  }
  runtime->spawn([fixed_text, task = std::move(task), done = std::move(done)] {
    Reply reply;
    try {
      reply = task();
    } catch (...) {
      reply =
          reject(ApiError::unexpected_failure(fixed_text, desktop::describe_current_exception()));
    }
    // Outside the try block, so a fault thrown by done itself is not caught and answered a second
    // time.
    done(reply);
  });
}

Reply await_blocking(desktop::Runtime& runtime, std::string_view fixed_text,
                     std::function<Reply()> work) {
  // A failure of the pool's work comes back as a value and is turned into a reply, so the caller
  // has no exception to handle for it.
  auto reply = runtime.run_blocking<Reply>(std::move(work));
  if (!reply) return reject(ApiError::unexpected_failure(fixed_text, reply.error()));
  return std::move(*reply);
}

void activate(desktop::Call& call, const CommandContext& context) {
  auto id = read_arg(call, "id", read_text);
  if (!id) {
    answer(call.responder, reject_text(std::move(id.error())));
    return;
  }
  // The closure shares ownership of the state, which keeps it alive until the work ends. A null
  // state is not checked here; activate_work throws for it and the fault becomes a rejection.
  run_blocking_command(call, context, kActivateFailed,
                       [state = context.state, events = events_of(context), id = *id] {
                         const launcher::RealSystem system;
                         return activate_work(state.get(), *events, system, id);
                       });
}

void pick_executable(desktop::Call& call, const CommandContext& context) {
  auto title = dialog_title(call);
  if (!title) {
    answer(call.responder, reject_text(std::move(title.error())));
    return;
  }
  desktop::Runtime* runtime = context.runtime;
  run_task(
      runtime, kPickFailed,
      [runtime, dialog = context.dialog, title = std::move(*title)]() mutable -> Reply {
        // With no dialog in the context the answer is null, the same as a cancel. The lambda is
        // mutable so that the title can be moved out, which suits a task that runs once.
        if (!dialog) return nlohmann::ordered_json(nullptr);
        return pick_work(*runtime, *dialog, std::move(title));
      },
      answer_call(call));
}

void import_webagent(desktop::Call& call, const CommandContext& context) {
  auto payload = read_arg(call, "payload", read_import_payload);
  if (!payload) {
    answer(call.responder, reject_text(std::move(payload.error())));
    return;
  }
  run_blocking_command(call, context, kImportFailed,
                       [state = context.state, payload = std::move(*payload)] {
                         return import_work(state.get(), payload);
                       });
}

void scan_installed(desktop::Call& call, const CommandContext& context) {
  run_blocking_command(call, context, kScanFailed,
                       [state = context.state] { return scan_work(state.get()); });
}

void probe_version(desktop::Call& call, const CommandContext& context) {
  auto path = read_arg(call, "path", read_text);
  if (!path) {
    answer(call.responder, reject_text(std::move(path.error())));
    return;
  }
  // Captures no state, so a version can be probed even when the context has none.
  run_blocking_command(call, context, kProbeFailed,
                       [path = std::move(*path)] { return probe_work(path); });
}

}  // namespace corvale::app

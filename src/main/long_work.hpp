// The blocking work of the commands that run as tasks of the async runtime, as plain functions
// over the shared state, and the thin way a task hands that work to the blocking pool.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "handle.hpp"
#include "launcher.hpp"
#include "main/ports.hpp"
#include "main/records.hpp"
#include "main/state.hpp"
#include "runtime.hpp"
#include "webapp/client.hpp"

namespace corvale::app {

inline constexpr std::string_view kSwitchBusy =
    "já existe uma troca em andamento; aguarde ela terminar";
inline constexpr std::string_view kDefaultDialogTitle = "Selecione o executável do WebAgent";

// The fixed texts that precede the description of a fault that escaped a command's work.
inline constexpr std::string_view kActivateFailed = "a troca falhou inesperadamente: ";
inline constexpr std::string_view kPickFailed = "seletor de arquivos falhou: ";
inline constexpr std::string_view kImportFailed = "a importação falhou inesperadamente: ";
inline constexpr std::string_view kScanFailed = "a busca falhou inesperadamente: ";
inline constexpr std::string_view kProbeFailed = "falha ao ler a versão: ";

// The whole of one activation, holding switch_lock throughout. A null state is a fault (it
// throws), as is anything else that escapes: switch_lock is then left with its broken mark.
Reply activate_work(AppState* state, const EventSink& events, const launcher::System& system,
                    const std::string& id, const webapp::Limits& limits = {});
Reply import_work(AppState* state, const ImportPayload& payload);
Reply scan_work(AppState* state);
Reply probe_work(const std::string& path);

// The dialog's title from the call's optional "title", or the bridge's rejection text.
std::expected<std::string, std::string> dialog_title(const desktop::Call& call);
// Starts the dialog with a one-shot channel and waits for its answer on the blocking pool: the
// chosen file as text, or null for a cancel, a dialog that never answers, or a non-local answer.
Reply pick_work(desktop::Runtime& runtime, const FileDialog& dialog, std::string title);

using ReplyDone = std::function<void(const Reply&)>;
// Runs `task` as a task of the runtime and hands its reply to `done`; a fault that escapes the
// task rejects with `fixed_text` and its description.
void run_task(desktop::Runtime* runtime, std::string_view fixed_text, std::function<Reply()> task,
              ReplyDone done);
// From a task: runs `work` on the blocking pool and waits for it, with the same rule for faults.
Reply await_blocking(desktop::Runtime& runtime, std::string_view fixed_text,
                     std::function<Reply()> work);

}  // namespace corvale::app

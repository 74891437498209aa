// One activation: stop the other agents (or keep the right one), start the chosen version, wait
// until it answers and open the environment's address.
#include <unicode/uchar.h>
#include <unicode/utf8.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "launcher.hpp"
#include "text.hpp"

namespace corvale::launcher {

namespace {

// Pause between two rounds of the readiness loop in activate. The deadline is tested just before
// this pause, so the wait can pass its limit by about one pause and one probe.
constexpr auto kReadinessInterval = std::chrono::milliseconds(150);

// Splits at every run of Unicode white space and joins the pieces with one blank.
std::string collapse_white_space(std::string_view input) {
  const std::string s = text::lossy_utf8(input);
  const auto* bytes = reinterpret_cast<const uint8_t*>(s.data());
  const auto size = static_cast<int32_t>(s.size());
  std::string out;
  // White space is only noted here and written as a blank just before the next visible character.
  // Leading and trailing runs therefore vanish: "  a \n b " becomes "a b".
  bool pending_blank = false;
  for (int32_t i = 0; i < size;) {
    const int32_t start = i;
    UChar32 c;
    U8_NEXT(bytes, i, size, c);
    // U8_NEXT gives a negative value for an ill-formed sequence, which must not reach the property
    // lookup; such bytes are copied as they stand.
    if (c >= 0 && u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) {
      pending_blank = !out.empty();
      continue;
    }
    if (pending_blank) out += ' ';
    pending_blank = false;
    out.append(s, static_cast<size_t>(start), static_cast<size_t>(i - start));
  }
  return out;
}

// The search resumes where the last piece was cut out. `what` must not be empty, because an empty
// match removes nothing and the loop would never advance.
void remove_all(std::string& s, std::string_view what) {
  for (auto at = s.find(what); at != std::string::npos; at = s.find(what, at))
    s.erase(at, what.size());
}

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

std::string join_pids(std::span<const std::uint32_t> pids) {
  std::string out;
  for (std::uint32_t pid : pids) {
    if (!out.empty()) out += ", ";
    out += std::to_string(pid);
  }
  return out;
}

// Matches by executable path, not by pid. A process whose path is unknown never counts as a match.
bool runs_program(std::span<const procs::ProcInfo> table, const std::filesystem::path& program) {
  return std::any_of(table.begin(), table.end(), [&](const procs::ProcInfo& p) {
    return p.exe && procs::same_exe(*p.exe, program);
  });
}

}  // namespace

// Absent optional values are written as null instead of being left out, so readers find the same
// keys in every report. Strings pass through lossy_utf8 because nlohmann's dump throws on invalid
// UTF-8 by default.
nlohmann::ordered_json to_json(const ActivationReport& report) {
  nlohmann::ordered_json out;
  out["environment"] = text::lossy_utf8(report.environment);
  out["version"] = text::lossy_utf8(report.version);
  out["port"] = report.port;
  out["killed"] = report.killed;
  out["alreadyRunning"] = report.already_running;
  out["startedPid"] = report.started_pid ? nlohmann::ordered_json(*report.started_pid) : nullptr;
  out["browserOpened"] = report.browser_opened;
  out["browserRoute"] = report.browser_route
                            ? nlohmann::ordered_json(std::string(route_text(*report.browser_route)))
                            : nullptr;
  out["openedUrl"] =
      report.opened_url ? nlohmann::ordered_json(text::lossy_utf8(*report.opened_url)) : nullptr;
  auto warnings = nlohmann::ordered_json::array();
  for (const std::string& w : report.warnings) warnings.push_back(text::lossy_utf8(w));
  out["warnings"] = std::move(warnings);
  out["elapsedMs"] = report.elapsed_ms;
  return out;
}

// The first matching test wins, so the order matters: a text with both "permission denied" and
// "ssl" gets the permission sentence, not the certificate one.
std::string explain_agent_failure(std::string_view output, std::string_view label) {
  std::string cleaned = collapse_white_space(output);
  // Runs after the white space is collapsed, so a prompt that was split over two lines still
  // equals one of these spellings. The comparison is case-sensitive.
  for (std::string_view prompt :
       {"Pressione qualquer tecla para continuar. . .",
        "Pressione qualquer tecla para continuar...", "Press any key to continue . . .",
        "Press any key to continue..."}) {
    remove_all(cleaned, prompt);
  }
  // Cutting a prompt off the end leaves the blank that stood before it.
  const std::string text = text::trim_ws(cleaned);
  // The lower-case copy serves only the tests below; the sentences quote `text` with its own
  // letters.
  const std::string lower = text::ascii_lower(text);
  const std::string subject = "O WebAgent " + std::string(label);

  if (contains(lower, "no valid browser")) {
    return subject +
           " não encontrou um navegador que saiba abrir. Instale o Edge, o Chrome ou o Firefox, ou "
           "escolha um deles em Configurações → Navegador.";
  }
  // The last test looks for the two parts separately, so "port 8080 is in use" matches as well.
  if (contains(lower, "address already in use") || contains(lower, "eaddrinuse") ||
      (contains(lower, "port") && contains(lower, "in use"))) {
    return subject +
           " não conseguiu ouvir na porta: outro programa (talvez outro WebAgent) já está usando. "
           "Feche-o ou troque a porta da versão.";
  }
  if (contains(lower, "access is denied") || contains(lower, "acesso negado") ||
      contains(lower, "permission denied")) {
    return subject +
           " não teve permissão para iniciar. Confira o antivírus ou reimporte a versão em "
           "Versões.";
  }
  if (contains(lower, "certificate") || contains(lower, "ssl") || contains(lower, "tls")) {
    return subject + " falhou no certificado de segurança: “" + text +
           "”. Reimporte a versão em Versões.";
  }
  if (!text.empty()) return subject + " parou com um erro: “" + text + "”.";
  return subject + " parou ao iniciar sem dizer o motivo.";
}

// Only a missing executable, a failed spawn or a reported startup failure gives an error. Other
// trouble becomes a warning in the report, and the activation goes on.
std::expected<ActivationReport, LaunchError> activate(const System& system,
                                                      const model::Environment& environment,
                                                      const model::Version& version,
                                                      const model::Settings& settings) {
  // A steady clock, so that setting the system time does not distort the measured duration.
  const auto started_at = std::chrono::steady_clock::now();
  ActivationReport report;
  report.environment = environment.name;
  report.version = version.label;
  report.port = agent_port(version);
  const std::filesystem::path& executable = version.executable;
  const auto kill_wait = procs::saturating_ms(settings.kill_timeout_ms);

  // Tested before any process is touched, so a missing program leaves the running agents alone.
  if (!system.exe_exists(executable)) {
    return std::unexpected(LaunchError::executable_not_found(text::path_text(executable)));
  }
  if (version.os != model::OsKind::Macos) {
    report.warnings.push_back("a versão " + version.label + " está cadastrada para " +
                              std::string(model::os_text(version.os)) + ", não para esta máquina");
  }

  // Decides whether the browser may open. It becomes true in two places: when a running agent is
  // kept, and when the readiness loop gets its answer.
  bool ready = false;
  // With stopping switched off the process table is not searched, so already_running stays false
  // and a spawn always follows.
  if (!settings.kill_others) {
    report.warnings.emplace_back("encerramento automático desativado nas configurações");
  } else {
    const auto table = system.snapshot();
    auto agents = procs::find_agents(table, settings.agent_process_names);
    // However the names are configured, the switch must not stop the program running it.
    const auto self = static_cast<std::uint32_t>(::getpid());
    std::erase_if(agents, [self](const procs::ProcInfo& p) { return p.pid == self; });
    const procs::SwitchPlan plan = procs::plan_switch(agents, executable);
    // Keeping needs an open port as well as a plan that says so. If the port is closed, the agent
    // is stopped with the others and started afresh; if it is kept, nothing is terminated.
    if (plan.keep && system.port_open(report.port)) {
      report.already_running = true;
      ready = true;
    } else if (!agents.empty()) {
      std::vector<std::uint32_t> pids;
      for (const auto& agent : agents) pids.push_back(agent.pid);
      std::sort(pids.begin(), pids.end());
      auto survivors = system.terminate(pids, kill_wait);
      // binary_search below needs this order. With pids 7, 12 and 30 and survivor 12, killed
      // becomes 7 and 30, and the warning names 12.
      std::sort(survivors.begin(), survivors.end());
      for (std::uint32_t pid : pids) {
        if (!std::binary_search(survivors.begin(), survivors.end(), pid)) {
          report.killed.push_back(pid);
        }
      }
      if (!survivors.empty()) {
        report.warnings.push_back("não consegui encerrar o PID " + join_pids(survivors) +
                                  " a tempo; ele pode disputar a porta");
      }
    }
  }

  if (!report.already_running) {
    // Has to be asked before the spawn, because afterwards an open port could belong to the new
    // agent. It only warns, and the start is still tried.
    if (system.port_open(report.port)) {
      report.warnings.push_back("a porta " + std::to_string(report.port) +
                                " já está ocupada por outro processo; o WebAgent novo pode não "
                                "conseguir ouvir nela");
    }
    auto pid = system.spawn(build_agent_launch(version));
    if (!pid) return std::unexpected(pid.error());
    // The pid goes to terminate even though the start failed, so that a process which reported an
    // error but lives on is not left behind. started_pid is set only after this check.
    if (auto failure = system.startup_failure(*pid)) {
      const std::uint32_t failed[] = {*pid};
      system.terminate(failed, kill_wait);
      return std::unexpected(LaunchError::failure(explain_agent_failure(*failure, version.label)));
    }
    report.started_pid = *pid;
    // Counted from here, so the time spent on stopping, spawning and the startup check does not
    // use up the wait.
    const auto deadline = procs::deadline_after(procs::saturating_ms(settings.start_timeout_ms));
    for (;;) {
      // An open port alone proves little, since another process may hold it; the chosen program
      // must be running too. The port comes first, so no snapshot is taken while it is closed.
      if (system.port_open(report.port) && runs_program(system.snapshot(), executable)) {
        ready = true;
        break;
      }
      // Tested after the probe, so even a timeout of 0 allows one try. Running out of time is no
      // error: the process stays, started_pid remains set and only the browser is skipped.
      if (std::chrono::steady_clock::now() >= deadline) {
        report.warnings.push_back("o WebAgent " + version.label + " não respondeu na porta " +
                                  std::to_string(report.port) +
                                  " dentro do tempo esperado; a página não foi aberta para não "
                                  "pedir instalação");
        break;
      }
      std::this_thread::sleep_for(kReadinessInterval);
    }
  }

  // On the default port the stored address is used as it is, only trimmed; any other port is
  // worked into it by url_with_agent_port.
  if (ready && settings.open_browser) {
    const std::string address = report.port == kDefaultPort
                                    ? text::trim_ws(environment.url)
                                    : url_with_agent_port(environment.url, report.port);
    // The stored address may predate the current rules; nothing unchecked reaches a browser.
    std::expected<BrowserRoute, LaunchError> route =
        model::validate_url(address).has_value()
            ? system.open_url(address, settings.browser_path)
            : std::unexpected(LaunchError::browser("invalid URL"));
    // Route and address are recorded only after a successful opening, so both stay null in the
    // JSON otherwise.
    if (route) {
      report.browser_opened = true;
      report.browser_route = *route;
      report.opened_url = address;
    } else {
      report.warnings.emplace_back("não consegui abrir o navegador; abra a URL manualmente");
    }
  }

  report.elapsed_ms =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now() - started_at)
                                     .count());
  return report;
}

}  // namespace corvale::launcher

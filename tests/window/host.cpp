// Test host: the desktop layer with the real manifest, a test page and a test command handler.
// The page runs one group of checks through the bridge and reports them with `report`; the host
// prints them, saves a snapshot of the page and exits 0 only when every check passed.
//
//   corvale-test-host --group NAME [--artefacts DIR] [--timeout SECONDS]
#include <gtk/gtk.h>
#include <sys/resource.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "app.hpp"
#include "plugins.hpp"

namespace corvale::testpage {
const desktop::Embedded& embedded();
}

namespace {

using namespace corvale::desktop;
using nlohmann::json;
namespace fs = std::filesystem;

struct Options {
  std::string group = "bridge";
  fs::path artefacts = "artefacts";
  int timeout_s = 60;
};

struct Host {
  Options options;
  int status = 2;  // no report yet
  bool answered_first = false;
  double first_answer_ms = -1;
  std::mutex emit_mutex;
  double max_emit_ms = 0;
  int emitted = 0;
  fs::path pick_target;
};

Host g_host;

std::int64_t now_ns() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return std::int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// Milliseconds since the process was started, from the runner's clock when it gives one.
double since_exec_ms() {
  if (const char* start = std::getenv("CORVALE_TEST_EXEC_NS")) {
    return double(now_ns() - std::stoll(start)) / 1e6;
  }
  std::ifstream stat("/proc/self/stat");
  std::string content((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  auto rest = content.substr(content.rfind(')') + 2);
  std::istringstream fields(rest);
  std::string field;
  for (int i = 3; i <= 22 && fields >> field; ++i) {
  }
  timespec up{};
  clock_gettime(CLOCK_BOOTTIME, &up);
  double start_s = std::stod(field) / double(sysconf(_SC_CLK_TCK));
  return (double(up.tv_sec) + up.tv_nsec / 1e9 - start_s) * 1000;
}

long status_kb(pid_t pid, std::string_view field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(field)) return std::stol(line.substr(field.size()));
  }
  return 0;
}

long vm_hwm_kb(pid_t pid) {
  return status_kb(pid, "VmHWM:");
}

// The web process and the network process (directly, or below a sandbox launcher).
long children_hwm_kb() {
  long total = 0;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string content((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    auto close = content.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(content.substr(close + 2));
    std::string state;
    pid_t ppid = 0;
    fields >> state >> ppid;
    if (ppid == getpid()) total += vm_hwm_kb(std::stoi(name));
  }
  return total;
}

void save_snapshot(WebKitWebView* view, const fs::path& path, std::function<void()> then) {
  struct Job {
    fs::path path;
    std::function<void()> then;
  };
  auto* job = new Job{path, std::move(then)};
  webkit_web_view_get_snapshot(
      view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Job> job(static_cast<Job*>(data));
        GError* error = nullptr;
        cairo_surface_t* surface =
            webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (surface) {
          cairo_surface_write_to_png(surface, job->path.c_str());
          cairo_surface_destroy(surface);
          std::printf("snapshot: %s\n", job->path.c_str());
        } else {
          std::printf("snapshot failed: %s\n", error ? error->message : "?");
          g_clear_error(&error);
        }
        job->then();
      },
      job);
}

// The whole screen, to show where the window sits.
void save_screen(const fs::path& path) {
  GdkWindow* root = gdk_get_default_root_window();
  GdkPixbuf* shot = gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root),
                                               gdk_window_get_height(root));
  if (shot) {
    gdk_pixbuf_save(shot, path.c_str(), "png", nullptr, nullptr);
    g_object_unref(shot);
    std::printf("screen: %s\n", path.c_str());
  }
}

// Answers the next file dialog as planned, the way a user would: pick the file, or cancel. The
// chooser accepts only once it has taken the file in, so acceptance is retried until it closes.
struct DialogPlan {
  std::string title;
  std::string plan;
  bool filename_set = false;
  bool responded = false;
};

gboolean answer_dialog(gpointer data) {
  auto* plan = static_cast<DialogPlan*>(data);
  GList* toplevels = gtk_window_list_toplevels();
  GtkWidget* found = nullptr;
  for (GList* l = toplevels; l; l = l->next) {
    auto* w = GTK_WIDGET(l->data);
    if (GTK_IS_FILE_CHOOSER_DIALOG(w) && gtk_widget_get_visible(w) &&
        g_strcmp0(gtk_window_get_title(GTK_WINDOW(w)), plan->title.c_str()) == 0)
      found = w;
  }
  g_list_free(toplevels);
  if (!found) {
    if (!plan->responded) return G_SOURCE_CONTINUE;
    delete plan;
    return G_SOURCE_REMOVE;
  }
  if (plan->plan == "accept") {
    if (!plan->filename_set) {
      gtk_file_chooser_set_filename(GTK_FILE_CHOOSER(found), g_host.pick_target.c_str());
      plan->filename_set = true;
      return G_SOURCE_CONTINUE;
    }
    gtk_dialog_response(GTK_DIALOG(found), GTK_RESPONSE_ACCEPT);
  } else {
    gtk_dialog_response(GTK_DIALOG(found), GTK_RESPONSE_CANCEL);
  }
  plan->responded = true;
  return G_SOURCE_CONTINUE;
}

void expect_dialog(std::string title, std::string plan) {
  g_timeout_add(150, answer_dialog, new DialogPlan{std::move(title), std::move(plan)});
}

void note_answer() {
  if (!g_host.answered_first) {
    g_host.answered_first = true;
    g_host.first_answer_ms = since_exec_ms();
  }
}

void finish(const AppHandle& app, const json& results) {
  bool all_ok = results.is_array() && !results.empty();
  for (const auto& r : results.is_array() ? results : json::array()) {
    bool ok = r.value("ok", false);
    all_ok = all_ok && ok;
    std::printf("%s %s%s%s\n", ok ? "PASS" : "FAIL", r.value("name", "?").c_str(), ok ? "" : ": ",
                ok ? "" : r.value("detail", "").c_str());
  }
  g_host.status = all_ok ? 0 : 1;
  fs::create_directories(g_host.options.artefacts);
  // The whole screen shows where the window sits and what the display really shows.
  save_screen(g_host.options.artefacts / ("screen-" + g_host.options.group + ".png"));
  auto shot = g_host.options.artefacts / ("window-" + g_host.options.group + ".png");
  save_snapshot(app.webview("main"), shot, [app] {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("first command answered %.1f ms after exec\n", g_host.first_answer_ms);
    std::printf(
        "peak resident memory: host %ld KiB (now %ld KiB anonymous, %ld KiB file-backed), its web "
        "and network processes %ld KiB\n",
        usage.ru_maxrss, status_kb(getpid(), "RssAnon:"), status_kb(getpid(), "RssFile:"),
        children_hwm_kb());
    std::fflush(stdout);
    app.exit(g_host.status);
  });
}

bool handle(Call& call) {
  const std::string& cmd = call.command;
  const Responder& r = call.responder;
  AppHandle app = call.app;

  if (cmd == "test_config") {
    r.resolve({{"group", g_host.options.group},
               {"pickTarget", g_host.pick_target.string()},
               {"restarted", std::getenv("CORVALE_TEST_RESTARTED") != nullptr},
               {"registered", *app.state<std::string>()}});
  } else if (cmd == "echo") {
    r.resolve({{"echo", call.args}, {"ok", true}});
  } else if (cmd == "reject_object") {
    r.reject({{"code", "needs_version"}, {"message", "escolha uma versão"}, {"suggested", "v1"}});
  } else if (cmd == "reject_text") {
    r.reject("uma falha em texto");
  } else if (cmd == "arg_required") {
    auto value = call.required("payload");
    if (!value)
      r.reject(value.error());
    else
      r.resolve(value->get());
  } else if (cmd == "emit_from_thread") {
    std::string event = call.optional("event").get<std::string>();
    json payload = call.optional("payload");
    int count = call.optional("count").is_number() ? call.optional("count").get<int>() : 1;
    int delay = call.optional("delayMs").is_number() ? call.optional("delayMs").get<int>() : 20;
    std::thread([app, event, payload, count, delay] {
      for (int i = 0; i < count; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));
        json p = payload;
        p["seq"] = i;
        auto t0 = std::chrono::steady_clock::now();
        app.emit(event, p);
        double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                        .count();
        std::lock_guard lock(g_host.emit_mutex);
        g_host.max_emit_ms = std::max(g_host.max_emit_ms, ms);
        ++g_host.emitted;
      }
    }).detach();
    r.resolve(nullptr);
  } else if (cmd == "emit_stats") {
    std::lock_guard lock(g_host.emit_mutex);
    r.resolve({{"emitted", g_host.emitted}, {"maxEmitMs", g_host.max_emit_ms}});
  } else if (cmd == "blocking_work") {
    auto ui = std::this_thread::get_id();
    app.runtime().blocking_then_ui<bool>(
        [ui] { return std::this_thread::get_id() != ui; },
        [r](std::expected<bool, std::string> other) {
          r.resolve(
              {{"workerWasOtherThread", other.value_or(false)}, {"doneOnUi", on_ui_thread()}});
        });
  } else if (cmd == "blocking_fault") {
    app.runtime().blocking_then_ui<std::string>(
        []() -> std::string { throw std::runtime_error("boom"); },
        [r](std::expected<std::string, std::string> result) {
          if (result)
            r.resolve(*result);
          else
            r.reject("a tarefa falhou inesperadamente: " + result.error());
        });
  } else if (cmd == "task_awaits_blocking") {
    // A task that waits for blocking work and answers from its worker thread.
    app.runtime().spawn([app, r] {
      auto sum = app.runtime().run_blocking<int>([] { return 20 + 22; });
      r.resolve({{"sum", sum.value_or(-1)}, {"fromUi", on_ui_thread()}});
    });
  } else if (cmd == "drop_unanswered") {
    // Every holder lets go without answering.
  } else if (cmd == "pick_file") {
    std::string title = call.optional("title").get<std::string>();
    expect_dialog(title, call.optional("plan").get<std::string>());
    app.plugin<FileDialogPlugin>()->pick_file(title, [r](std::optional<fs::path> path) {
      r.resolve({{"path", path ? json(path->string()) : json(nullptr)}, {"onUi", on_ui_thread()}});
    });
  } else if (cmd == "expect_dialog") {
    expect_dialog(call.optional("title").get<std::string>(),
                  call.optional("plan").get<std::string>());
    r.resolve(nullptr);
  } else if (cmd == "resize") {
    gtk_window_resize(app.window("main"), call.optional("width").get<int>(),
                      call.optional("height").get<int>());
    r.resolve(nullptr);
  } else if (cmd == "window_facts") {
    GtkWindow* win = app.window("main");
    int x = 0, y = 0;
    gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(win)), &x, &y);
    GdkWindow* root = gdk_get_default_root_window();
    GdkPixbuf* icon = gtk_window_get_icon(win);
    r.resolve({{"x", x},
               {"y", y},
               {"screenWidth", gdk_window_get_width(root)},
               {"screenHeight", gdk_window_get_height(root)},
               {"iconWidth", icon ? gdk_pixbuf_get_width(icon) : 0},
               {"iconHeight", icon ? gdk_pixbuf_get_height(icon) : 0}});
  } else if (cmd == "restart_app") {
    setenv("CORVALE_TEST_RESTARTED", "1", 1);
    r.resolve(nullptr);
    app.restart();
  } else if (cmd == "report") {
    r.resolve(nullptr);
    finish(app, call.optional("results"));
  } else {
    return false;
  }
  note_answer();
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--group") g_host.options.group = argv[i + 1];
    if (a == "--artefacts") g_host.options.artefacts = argv[i + 1];
    if (a == "--timeout") g_host.options.timeout_s = std::stoi(argv[i + 1]);
  }
  const char* tmp = std::getenv("CORVALE_TEST_TMP");
  g_host.pick_target = fs::path(tmp ? tmp : "/tmp") / "agente-escolhido";
  std::ofstream(g_host.pick_target) << "#!/bin/sh\n";

  auto context = generate_context(corvale::testpage::embedded());
  if (!context) {
    std::fprintf(stderr, "erro ao iniciar o Corvale: %s\n", context.error().message().c_str());
    return 1;
  }
  auto app = Builder()
                 .plugin(file_dialog_plugin())
                 .plugin(updater_plugin())
                 .setup([](const AppHandle& app) -> std::expected<void, std::string> {
                   if (g_host.options.group == "setup_fails")
                     return std::unexpected("falha de I/O em /dados/config.json: negado");
                   if (!app.webview("main")) return std::unexpected("no window main at setup");
                   if (!app.manage(std::make_shared<std::string>("registered")) ||
                       app.manage(std::make_shared<std::string>("twice")))
                     return std::unexpected("state registry broken");
                   return {};
                 })
                 .invoke_handler(handle)
                 .build(std::move(*context));
  if (!app) {
    std::fprintf(stderr, "erro ao iniciar o Corvale: %s\n", app.error().message().c_str());
    return 1;
  }
  g_timeout_add_seconds(
      static_cast<guint>(g_host.options.timeout_s),
      [](gpointer) -> gboolean {
        std::printf("FAIL timed out without a report\n");
        std::fflush(stdout);
        _exit(3);
      },
      nullptr);
  int status = app->run();
  std::fflush(stdout);
  return status;
}

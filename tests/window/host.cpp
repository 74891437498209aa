// Test host: the desktop layer with the real manifest, a test page and a test command handler.
// The page runs one group of checks through the bridge and reports them with `report`; the host
// prints them, saves a snapshot of the page and exits 0 only when every check passed.
//
//   corvale-test-host --group NAME [--artefacts DIR] [--timeout SECONDS]
#include <gtk/gtk.h>
#include <sys/resource.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app.hpp"
#include "plugins.hpp"

namespace corvale::testpage {
const desktop::Embedded& embedded();
}
namespace corvale::page {
const desktop::Embedded& embedded();
}

namespace {

using namespace corvale::desktop;
using nlohmann::json;
namespace fs = std::filesystem;

// main fills these from pairs of flag and value; a flag that is not given keeps its default here.
struct Options {
  std::string group = "bridge";
  fs::path artefacts = "artefacts";
  int timeout_s = 60;
};

// State shared by main, the command handlers, the dialog timer and the final report. emitted and
// max_emit_ms are also written by the threads that emit_from_thread starts, so they are read and
// written under emit_mutex.
struct Host {
  Options options;
  int status = 2;  // no report yet
  bool answered_first = false;
  // Stays at -1 until note_answer sets it. Group look returns from handle before reaching
  // note_answer, so its report shows -1.0.
  double first_answer_ms = -1;
  std::mutex emit_mutex;
  // The longest single call of app.emit so far, measured on the emitting thread.
  double max_emit_ms = 0;
  int emitted = 0;
  fs::path pick_target;
  // Lets the first update_status start the look steps and keeps later ones from starting a second
  // run.
  bool look_started = false;
};

Host g_host;

// Wall clock time, because since_exec_ms compares it with a start time taken in another process.
std::int64_t now_ns() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return std::int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// Milliseconds since the process was started, from the runner's clock when it gives one.
double since_exec_ms() {
  // The variable must hold nanoseconds on the same real-time clock as now_ns, and std::stoll
  // throws if it is not a number. A difference of 250,000,000 ns gives 250 ms.
  if (const char* start = std::getenv("CORVALE_TEST_EXEC_NS")) {
    return double(now_ns() - std::stoll(start)) / 1e6;
  }
  std::ifstream stat("/proc/self/stat");
  std::string content((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The process name stands in parentheses and may itself contain spaces or parentheses, so the
  // search is for the last one. Skipping two characters lands on field 3, the state.
  auto rest = content.substr(content.rfind(')') + 2);
  std::istringstream fields(rest);
  std::string field;
  // The work is done in the loop condition: after twenty reads, field holds number 22, the start
  // time in clock ticks since boot.
  for (int i = 3; i <= 22 && fields >> field; ++i) {
  }
  timespec up{};
  // The start time in stat counts from boot with suspended time included, and so does this clock.
  // With 100 ticks a second, a start at tick 500000 is 5000 s; an uptime of 5000.25 s then gives
  // 250 ms.
  clock_gettime(CLOCK_BOOTTIME, &up);
  double start_s = std::stod(field) / double(sysconf(_SC_CLK_TCK));
  return (double(up.tv_sec) + up.tv_nsec / 1e9 - start_s) * 1000;
}

// Returns the number on the first line that starts with field, which must include the colon.
// std::stol skips the blanks before the number and stops at the unit, so "VmHWM:   1234 kB" gives
// 1234. A process that has ended, or a missing field, gives 0.
long status_kb(pid_t pid, std::string_view field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(field)) return std::stol(line.substr(field.size()));
  }
  return 0;
}

// VmHWM is the peak resident size, not the current one.
long vm_hwm_kb(pid_t pid) {
  return status_kb(pid, "VmHWM:");
}

// The web process and the network process (directly, or below a sandbox launcher).
long children_hwm_kb() {
  long total = 0;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::string name = entry.path().filename();
    // Process folders have purely numeric names; other entries of /proc are skipped, which also
    // keeps std::stoi below from failing on them.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string content((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    auto close = content.rfind(')');
    // A process can end between the listing and the read, which leaves the content empty.
    if (close == std::string::npos) continue;
    std::istringstream fields(content.substr(close + 2));
    std::string state;
    pid_t ppid = 0;
    // After the name come the state and then the parent's id: "4242 (name) S 4200" gives S and
    // 4200.
    fields >> state >> ppid;
    if (ppid == getpid()) total += vm_hwm_kb(std::stoi(name));
  }
  return total;
}

// Returns at once; the picture is written later from the main loop. then runs whether or not the
// snapshot worked, so a caller can hang its next step on it.
void save_snapshot(WebKitWebView* view, const fs::path& path, std::function<void()> then) {
  struct Job {
    fs::path path;
    std::function<void()> then;
  };
  // The job must outlive this call, so it lives on the heap and the callback takes ownership of
  // it.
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
        // Outside both branches on purpose: finish requests the exit from here, and a failed
        // picture must not leave the host running until its timeout.
        job->then();
      },
      job);
}

// The whole screen, to show where the window sits.
void save_screen(const fs::path& path) {
  GdkWindow* root = gdk_get_default_root_window();
  GdkPixbuf* shot = gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root),
                                               gdk_window_get_height(root));
  // No picture is a null pointer here; the report then goes on without the file and without a line
  // about it.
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
  // Splits acceptance over two timer ticks: one sets the file name, a later one sends the
  // response.
  bool filename_set = false;
  // Tells a dialog that has not opened yet from one that has closed after its answer.
  bool responded = false;
};

// Timer callback that works through one plan. For "accept", the first tick that finds the dialog
// sets the file name, the next one sends the response, and further ticks repeat it while the
// dialog is still visible. The first tick that no longer finds it frees the plan and ends the
// timer. Cancelling is the same without the file name tick.
gboolean answer_dialog(gpointer data) {
  auto* plan = static_cast<DialogPlan*>(data);
  GList* toplevels = gtk_window_list_toplevels();
  GtkWidget* found = nullptr;
  for (GList* l = toplevels; l; l = l->next) {
    auto* w = GTK_WIDGET(l->data);
    // Matching on the title as well as the type keeps a plan from answering a dialog meant for
    // another one.
    if (GTK_IS_FILE_CHOOSER_DIALOG(w) && gtk_widget_get_visible(w) &&
        g_strcmp0(gtk_window_get_title(GTK_WINDOW(w)), plan->title.c_str()) == 0)
      found = w;
  }
  // Frees just the list; the windows in it belong to GTK.
  g_list_free(toplevels);
  if (!found) {
    // Nothing found and nothing answered yet means the dialog is still to come, so polling goes on
    // without a limit of its own.
    if (!plan->responded) return G_SOURCE_CONTINUE;
    delete plan;
    return G_SOURCE_REMOVE;
  }
  if (plan->plan == "accept") {
    if (!plan->filename_set) {
      gtk_file_chooser_set_filename(GTK_FILE_CHOOSER(found), g_host.pick_target.c_str());
      plan->filename_set = true;
      // Goes back to the main loop so that the chooser can process the file name before the
      // response.
      return G_SOURCE_CONTINUE;
    }
    gtk_dialog_response(GTK_DIALOG(found), GTK_RESPONSE_ACCEPT);
  } else {
    // A plan with any text other than "accept" cancels the dialog.
    gtk_dialog_response(GTK_DIALOG(found), GTK_RESPONSE_CANCEL);
  }
  plan->responded = true;
  return G_SOURCE_CONTINUE;
}

void expect_dialog(std::string title, std::string plan) {
  // May be called before the dialog exists. The timer polls every 150 ms and answer_dialog deletes
  // the plan when it is done.
  g_timeout_add(150, answer_dialog, new DialogPlan{std::move(title), std::move(plan)});
}

// Records the time of the first command that handle finishes; later calls change nothing.
void note_answer() {
  if (!g_host.answered_first) {
    g_host.answered_first = true;
    g_host.first_answer_ms = since_exec_ms();
  }
}

// Ends a run: prints one line per check, settles the status, takes both pictures and requests the
// exit once the window's picture is done. results should be an array of objects with name, ok and,
// for failures, detail.
void finish(const AppHandle& app, const json& results) {
  // An empty array, or something that is no array, counts as a failure, so a page that checked
  // nothing cannot pass.
  bool all_ok = results.is_array() && !results.empty();
  for (const auto& r : results.is_array() ? results : json::array()) {
    // A result without an ok field counts as failed.
    bool ok = r.value("ok", false);
    all_ok = all_ok && ok;
    std::printf("%s %s%s%s\n", ok ? "PASS" : "FAIL", r.value("name", "?").c_str(), ok ? "" : ": ",
                ok ? "" : r.value("detail", "").c_str());
  }
  // Set before the asynchronous snapshot, whose callback passes it to app.exit.
  g_host.status = all_ok ? 0 : 1;
  // Both pictures go into this folder, so it must exist before the first is written.
  fs::create_directories(g_host.options.artefacts);
  // The whole screen shows where the window sits and what the display really shows.
  save_screen(g_host.options.artefacts / ("screen-" + g_host.options.group + ".png"));
  auto shot = g_host.options.artefacts / ("window-" + g_host.options.group + ".png");
  // app is captured by value because the callback runs after finish has returned.
  save_snapshot(app.webview("main"), shot, [app] {
    rusage usage{};
    // On Linux ru_maxrss is in kilobytes, the same unit as the values from status_kb.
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

// ---------------------------------------------------------------------------------------------
// The group "look": Corvale's own page in the real web view, driven from here (its policy admits
// no test script), photographed in a few states, with the pixels of its form controls checked.

json look_state() {
  auto version = [](const char* id, const char* label) {
    return json{{"id", id},
                {"label", label},
                {"executable", std::string("/Applications/WebAgent ") + label + ".app"},
                {"os", "macos"},
                {"port", nullptr},
                {"createdAt", 1},
                {"managed", true},
                {"detected", label}};
  };
  // version_id and last_used are json rather than text so that they can be null.
  auto environment = [](const char* id, const char* name, json version_id, json last_used) {
    return json{{"id", id},
                {"name", name},
                {"url", std::string("http://") + id + ".example.test:8080/webapp/"},
                {"versionId", version_id},
                {"favorite", false},
                {"lastUsedAt", last_used},
                {"notes", ""},
                {"createdAt", 1}};
  };
  json settings = {{"browserPath", nullptr},
                   {"openBrowser", true},
                   {"killOthers", true},
                   {"killTimeoutMs", 8000},
                   {"startTimeoutMs", 15000},
                   {"agentProcessNames", {"web-agent", "web_agent", "webagent"}},
                   {"updates", {{"autoCheck", true}, {"channel", "stable"}, {"skipped", nullptr}}},
                   {"keepLibrary", false},
                   {"downloadMissing", true}};
  // The steps depend on this data. Environment b has no version, so opening it in the choose step
  // leads to the choice of one, and none of the names or addresses contains "zz", the text the
  // search step types to get an empty list.
  return {{"config",
           {{"schema", 1},
            {"settings", settings},
            {"versions", {version("v1", "1.1.1"), version("v0", "1.0.24")}},
            {"environments",
             {environment("a", "Cliente Alfa", "v1", nullptr),
              environment("b", "Cliente Beta", nullptr, nullptr)}}}},
          {"running", json::array()},
          {"dataPath", "/Users/ana/Library/Application Support/Corvale/config.json"},
          {"warning", nullptr},
          {"platform", "macos"}};
}

// In CSS pixels relative to the visible page, as getBoundingClientRect gives them.
struct Rect {
  double x = 0, y = 0, w = 0, h = 0;
};

// Brightness of the pixels inside a rectangle of the snapshot (CSS pixels times the scale).
struct Light {
  // Brightness runs from 0 for black to 255 for white. pixels is 0 when the rectangle covered
  // nothing, and then mean and max are 0 as well.
  double mean = 0;
  double max = 0;
  int pixels = 0;
};

// Measures an image surface with 32-bit pixels. Left and top are rounded up, right and bottom
// down, so pixels only partly inside are left out, and the result is clipped to the image. With x
// 10.3, w 20 and scale 2 the edges 20.6 and 60.6 become 21 and 60, which covers the 39 columns 21
// to 59.
Light light_in(cairo_surface_t* surface, Rect r, double scale) {
  int width = cairo_image_surface_get_width(surface),
      height = cairo_image_surface_get_height(surface);
  int stride = cairo_image_surface_get_stride(surface);
  const unsigned char* data = cairo_image_surface_get_data(surface);
  int x0 = std::max(0, int(std::ceil(r.x * scale))), y0 = std::max(0, int(std::ceil(r.y * scale)));
  int x1 = std::min(width, int(std::floor((r.x + r.w) * scale)));
  int y1 = std::min(height, int(std::floor((r.y + r.h) * scale)));
  Light light;
  double sum = 0;
  for (int y = y0; y < y1; ++y) {
    // The stride is in bytes and may exceed four times the width, so rows are found through it
    // before the cast.
    const auto* row = reinterpret_cast<const std::uint32_t*>(data + std::ptrdiff_t(y) * stride);
    for (int x = x0; x < x1; ++x) {
      std::uint32_t p = row[x];
      // Red, green and blue sit in bits 16 to 23, 8 to 15 and 0 to 7. The weights add up to 1, so
      // white gives 255 while pure green gives about 182.
      double lum = 0.2126 * double((p >> 16) & 0xff) + 0.7152 * double((p >> 8) & 0xff) +
                   0.0722 * double(p & 0xff);
      sum += lum;
      light.max = std::max(light.max, lum);
      ++light.pixels;
    }
  }
  // Avoids dividing by zero. An empty area then looks perfectly black, which is why checks with
  // only upper limits also ask for pixels > 0.
  light.mean = light.pixels ? sum / light.pixels : 0;
  return light;
}

// The disabled select of the settings screen, kept for the comparison with an enabled one.
Light g_disabled_select;

std::string describe(const Light& l) {
  char text[96];
  std::snprintf(text, sizeof text, "mean %.0f, brightest %.0f over %d pixels", l.mean, l.max,
                l.pixels);
  return text;
}

// One state of the page: a script that brings it about and answers the rectangles to look at,
// and the checks of the photographed pixels.
struct LookStep {
  // Also names the step's picture, look-NAME.png, and its failures.
  std::string name;
  // Runs as the body of an async function after kLookPrelude and must return the JSON text that
  // rects makes.
  std::string script;
  // May throw when a rectangle is missing; look_snapshot turns that into a failed check.
  std::function<void(cairo_surface_t*, const json& rects, double scale, json& results)> check;
};

// Throws if the key or one of its four numbers is missing, so a wrong script shows up as a failure
// and not as an empty rectangle.
Rect rect_of(const json& rects, const std::string& key) {
  const json& r = rects.at(key);
  return {r.at("x").get<double>(), r.at("y").get<double>(), r.at("w").get<double>(),
          r.at("h").get<double>()};
}

// Leaves a control's border out of the measurement: 100 by 30 inset by 2 becomes 96 by 26, moved
// by 2 each way.
Rect inset(Rect r, double by) {
  return {r.x + by, r.y + by, r.w - 2 * by, r.h - 2 * by};
}

// Builds the object that finish reads. The detail is stored for passing checks too, but finish
// prints it only for failures.
void expect(json& results, std::string name, bool ok, std::string detail) {
  results.push_back({{"name", std::move(name)}, {"ok", ok}, {"detail", std::move(detail)}});
}

// The snapshot shows just the visible region, so pixels of an element outside it could not be
// measured. Only the size of view is used, not its position.
void expect_in_view(json& results, const std::string& what, Rect r, Rect view) {
  bool inside = r.x >= 0 && r.y >= 0 && r.x + r.w <= view.w && r.y + r.h <= view.h;
  expect(results, what + " is in view", inside, "it lies outside the visible part of the page");
}

// Runs in the page before every step: waits for the fonts, finds elements and measures them.
constexpr const char* kLookPrelude = R"JS(
const frames = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
const pause = (ms) => new Promise((r) => setTimeout(r, ms));
const until = async (what, f) => {
  for (let i = 0; i < 200; ++i) {
    if (f()) return;
    await pause(25);
  }
  throw new Error('timed out waiting for ' + what);
};
const box = (el) => {
  const r = el.getBoundingClientRect();
  return { x: r.x, y: r.y, w: r.width, h: r.height };
};
const rects = (map) => {
  const out = { scale: window.devicePixelRatio };
  for (const [key, el] of Object.entries(map)) {
    if (!el) throw new Error('missing ' + key);
    out[key] = box(el);
  }
  return JSON.stringify(out);
};
const $ = (s) => document.querySelector(s);
await document.fonts.ready;
)JS";

// The steps build on each other, so their order matters: updates needs the screen that settings
// opened, dialog compares with the brightness updates kept, and choose closes the dialog and
// clears the search left by the steps before it. The list is built anew on each call, so a value
// that must survive between steps cannot live in a step.
std::vector<LookStep> look_steps() {
  std::vector<LookStep> steps;
  steps.push_back({"settings",
                   R"JS(
$('.nav-item[data-view="settings"]').click();
await until('the settings screen', () => $('#setKillTimeout'));
$('#setKillTimeout').scrollIntoView({ block: 'center' });
await frames();
await pause(300);
return rects({ number: $('#setKillTimeout'), view: document.documentElement });
)JS",
                   [](cairo_surface_t* shot, const json& rects, double scale, json& results) {
                     Rect number = rect_of(rects, "number");
                     expect_in_view(results, "the number field", number, rect_of(rects, "view"));
                     // The right end of the number field, where a native spinner would sit.
                     Rect end{number.x + number.w - 30, number.y + 4, 26, number.h - 8};
                     // The strip starts 30 pixels before the field's right edge and is 26 wide,
                     // which leaves 4 for the border. A field at x 100 with width 120 is measured
                     // from 190 to 216.
                     Light spin = light_in(shot, end, scale);
                     // The limit is on the brightest pixel, so even a small light arrow in the
                     // strip fails the check.
                     expect(results, "the number field has no spinner",
                            spin.pixels > 0 && spin.max < 40, describe(spin));
                   }});
  // Clicks nothing, as the settings screen is still open. The select is disabled because
  // handle_look answers update_status with configured set to false.
  steps.push_back({"updates",
                   R"JS(
await until('the updates panel', () => $('#setChannel'));
$('#setChannel').scrollIntoView({ block: 'center' });
await frames();
await pause(300);
return rects({ channel: $('#setChannel'), view: document.documentElement });
)JS",
                   [](cairo_surface_t* shot, const json& rects, double scale, json& results) {
                     Rect channel = rect_of(rects, "channel");
                     expect_in_view(results, "the disabled select", channel,
                                    rect_of(rects, "view"));
                     Light sel = light_in(shot, inset(channel, 2), scale);
                     // Stored before the check, so the comparison in the dialog step has its
                     // values even if this check fails.
                     g_disabled_select = sel;
                     // The mean limits the background, while the looser limit on the maximum
                     // leaves room for the lighter text.
                     expect(results, "the disabled select is drawn dark",
                            sel.pixels > 0 && sel.mean < 45 && sel.max < 170, describe(sel));
                   }});
  // Setting value from a script fires no event, so the input event is sent by hand to make the
  // page filter its list.
  steps.push_back({"search",
                   R"JS(
$('.nav-item[data-view="all"]').click();
const field = $('#search');
field.value = 'zz';
field.dispatchEvent(new Event('input', { bubbles: true }));
field.focus();
await until('the empty list', () => $('#listWrap .empty'));
await frames();
await pause(300);
return rects({ search: field });
)JS",
                   [](cairo_surface_t* shot, const json& rects, double scale, json& results) {
                     Rect field = rect_of(rects, "search");
                     // The clear button sits at the field's right end; the typed text at its left.
                     Rect end{field.x + field.w - 22, field.y + 2, 22, field.h - 4};
                     Light clear = light_in(shot, end, scale);
                     // The lower limit shows that something is drawn at all, and fails an empty
                     // area too; the upper one rejects a bright button.
                     expect(results, "the search field's clear button is drawn in the muted colour",
                            clear.max > 60 && clear.max < 150, describe(clear));
                     // A whole cross is brightest where its strokes meet, in the middle of the
                     // button.
                     Rect middle{field.x + field.w - 9.5, field.y + field.h / 2 - 1.5, 3, 3};
                     // The square of 3 by 3 is centred 8 pixels from the field's right edge and
                     // halfway down its height.
                     Light cross = light_in(shot, middle, scale);
                     expect(results, "the clear button's cross is whole", cross.max > 90,
                            describe(cross));
                   }});
  steps.push_back({"dialog",
                   R"JS(
$('#newEnvBtn').click();
await until('the dialog', () => !$('#modalRoot').hidden && $('#fFav'));
document.activeElement.blur();
await frames();
await pause(300);
return rects({ box: $('#fFav'), select: $('#fVersion') });
)JS",
                   [](cairo_surface_t* shot, const json& rects, double scale, json& results) {
                     Light box = light_in(shot, rect_of(rects, "box"), scale);
                     expect(results, "an unchecked check box is drawn dark, not white",
                            box.pixels > 0 && box.mean < 80 && box.max < 170, describe(box));
                     // The inset keeps the border out, as for the disabled select, so the two
                     // measurements can be compared.
                     Light sel = light_in(shot, inset(rect_of(rects, "select"), 2), scale);
                     expect(results, "the select is drawn dark", sel.pixels > 0 && sel.mean < 60,
                            describe(sel));
                     // The disabled one's text and chevron are dimmed the way disabled buttons are.
                     const Light& off = g_disabled_select;
                     // With an enabled maximum of 200 the disabled one must stay below 140. If the
                     // updates step never reached its check, off.pixels is still 0 and this fails.
                     expect(results, "the disabled select is visibly dimmer than an enabled one",
                            off.pixels > 0 && sel.pixels > 0 && off.max < 0.7 * sel.max,
                            "disabled: " + describe(off) + "; enabled: " + describe(sel));
                   }});
  // The search has to be emptied first, since its filter hides environment b. The click on b makes
  // the page send activate, which handle_look rejects with needs_version, and the script then
  // waits for the version choice.
  steps.push_back({"choose",
                   R"JS(
$('#modalRoot [data-close]').click();
$('#search').value = '';
$('#search').dispatchEvent(new Event('input', { bubbles: true }));
await until('the list', () => $('#listWrap [data-id="b"] [data-go]'));
$('#listWrap [data-id="b"] [data-go]').click();
await until('the choice', () => !$('#modalRoot').hidden && $('input[name="chooseVer"]'));
document.activeElement.blur();
await frames();
await pause(300);
return rects({ off: $('input[name="chooseVer"]:not(:checked)') });
)JS",
                   [](cairo_surface_t* shot, const json& rects, double scale, json& results) {
                     Light off = light_in(shot, rect_of(rects, "off"), scale);
                     expect(results, "an unchecked radio button is drawn dark, not white",
                            off.pixels > 0 && off.mean < 80 && off.max < 170, describe(off));
                   }});
  return steps;
}

// Declared ahead because run_look_step and look_snapshot call each other until the steps run out.
void run_look_step(const AppHandle& app, std::size_t index, std::shared_ptr<json> results);

// Second half of a step: photographs the page, runs the step's checks on the picture and goes on
// to the next step, also after a failure.
void look_snapshot(const AppHandle& app, std::size_t index, std::shared_ptr<json> results,
                   json rects) {
  struct Job {
    AppHandle app;
    std::size_t index;
    std::shared_ptr<json> results;
    json rects;
  };
  // Carries the step's state to the callback, which owns and frees it.
  auto* job = new Job{app, index, std::move(results), std::move(rects)};
  webkit_web_view_get_snapshot(
      app.webview("main"), WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Job> job(static_cast<Job*>(data));
        // Kept in a local variable because step refers into it until the check is done.
        auto steps = look_steps();
        const LookStep& step = steps[job->index];
        GError* error = nullptr;
        cairo_surface_t* surface =
            webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
        // A failed snapshot becomes a failed check, so the later steps still run and the report
        // still comes.
        if (!surface) {
          expect(*job->results, step.name + ": snapshot", false, error ? error->message : "?");
          g_clear_error(&error);
        } else {
          // Copied into an image surface of known layout.
          int w = 0, h = 0;
          // With another kind of surface the size stays 0 by 0, so the checks that require pixels
          // fail instead of measuring a blank image.
          if (cairo_surface_get_type(surface) == CAIRO_SURFACE_TYPE_IMAGE) {
            w = cairo_image_surface_get_width(surface);
            h = cairo_image_surface_get_height(surface);
          }
          // Matches the 32-bit pixel layout that light_in reads.
          cairo_surface_t* image = cairo_image_surface_create(CAIRO_FORMAT_RGB24, w, h);
          cairo_t* cr = cairo_create(image);
          cairo_set_source_surface(cr, surface, 0, 0);
          cairo_paint(cr);
          cairo_destroy(cr);
          // Cairo must finish pending drawing before light_in reads the pixel memory directly.
          cairo_surface_flush(image);
          fs::create_directories(g_host.options.artefacts);
          auto path = g_host.options.artefacts / ("look-" + step.name + ".png");
          cairo_surface_write_to_png(image, path.c_str());
          std::printf("snapshot: %s\n", path.c_str());
          // The page's devicePixelRatio, put in by rects. At 2, a control 20 CSS pixels wide
          // covers about 40 pixels of the picture.
          double scale = job->rects.value("scale", 1.0);
          // Missing rectangles throw from rect_of. The exception is caught here because it must
          // not pass through the C code that called back.
          try {
            step.check(image, job->rects, scale, *job->results);
          } catch (const std::exception& e) {
            expect(*job->results, step.name + ": rectangles", false, e.what());
          }
          cairo_surface_destroy(image);
          cairo_surface_destroy(surface);
        }
        run_look_step(job->app, job->index + 1, std::move(job->results));
      },
      job);
}

// First half of a step: runs its script in the page and, if rectangles come back, hands over to
// look_snapshot. Past the last step it reports through finish. results travels along the whole
// chain of callbacks.
void run_look_step(const AppHandle& app, std::size_t index, std::shared_ptr<json> results) {
  auto steps = look_steps();
  if (index >= steps.size()) {
    finish(app, *results);
    return;
  }
  struct Job {
    AppHandle app;
    std::size_t index;
    std::shared_ptr<json> results;
  };
  // The prelude comes first because the scripts use its helpers. Both may use await at their top
  // level, since the text becomes the body of an async function.
  std::string body = std::string(kLookPrelude) + steps[index].script;
  webkit_web_view_call_async_javascript_function(
      app.webview("main"), body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Job> job(static_cast<Job*>(data));
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
            WEBKIT_WEB_VIEW(source), result, &error);
        // Copied, because the list of steps is a temporary that is gone after this statement.
        std::string name = look_steps()[job->index].name;
        json rects;
        if (value && jsc_value_is_string(value)) {
          char* text = jsc_value_to_string(value);
          // Parsing without exceptions: bad text gives a discarded value, which the is_object test
          // below turns into a failure.
          rects = json::parse(text, nullptr, false);
          g_free(text);
        }
        if (value) g_object_unref(value);
        // Reached when the script threw, for example when until gave up after 200 waits of 25 ms,
        // about 5 s. The failure is noted and the next step follows without a picture.
        if (!rects.is_object()) {
          expect(*job->results, name + ": the page reached its state", false,
                 error ? error->message : "no rectangles");
          g_clear_error(&error);
          run_look_step(job->app, job->index + 1, std::move(job->results));
          return;
        }
        look_snapshot(job->app, job->index, std::move(job->results), std::move(rects));
      },
      new Job{app, index, std::move(results)});
}

// The commands that Corvale's page sends on its way through the steps.
bool handle_look(Call& call) {
  const std::string& cmd = call.command;
  const Responder& r = call.responder;
  if (cmd == "get_state") {
    r.resolve(look_state());
  } else if (cmd == "update_status") {
    // Updates not configured: the panel's switch, select and button are disabled.
    r.resolve({{"current", "0.4.6"},
               {"configured", false},
               {"autoCheck", true},
               {"channel", "stable"},
               {"skipped", nullptr}});
    // The page may ask for its status again; a second chain of steps would click through the same
    // page at the same time.
    if (!g_host.look_started) {
      g_host.look_started = true;
      run_look_step(call.app, 0, std::make_shared<json>(json::array()));
    }
  } else if (cmd == "activate") {
    // The answer that brings up the version choice the choose step waits for.
    r.reject({{"code", "needs_version"},
              {"message",
               "Não consegui escolher o WebAgent sozinho: o WebApp não informou a "
               "versão de WebAgent."},
              {"suggested", "v1"}});
  } else {
    r.reject("Command " + cmd + " not found");
  }
  // True for unknown commands as well, since they were rejected above; handle returns false for
  // those instead.
  return true;
}

// Runs one command of the page and returns whether it was known. The branches cover the ways to
// answer: at once, from the UI thread after background work, from a worker thread, or not at all.
bool handle(Call& call) {
  const std::string& cmd = call.command;
  const Responder& r = call.responder;
  // A copy of the handle, which threads and tasks capture because they can outlive this call.
  AppHandle app = call.app;

  if (g_host.options.group == "look") return handle_look(call);
  if (cmd == "test_config") {
    // restarted is true in the process that follows restart_app, and registered reads back the
    // string that setup stored.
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
    // Holds either the value or an error that can be passed straight to reject.
    auto value = call.required("payload");
    if (!value)
      r.reject(value.error());
    else
      r.resolve(value->get());
  } else if (cmd == "emit_from_thread") {
    std::string event = call.optional("event").get<std::string>();
    json payload = call.optional("payload");
    // Without a number, count falls back to 1 and delayMs to 20.
    int count = call.optional("count").is_number() ? call.optional("count").get<int>() : 1;
    int delay = call.optional("delayMs").is_number() ? call.optional("delayMs").get<int>() : 20;
    // Captures by value, since the call is over before the thread finishes. The payload must be an
    // object or null, because adding seq to another kind of JSON throws. A count of 3 sends seq 0,
    // 1 and 2.
    std::thread([app, event, payload, count, delay] {
      for (int i = 0; i < count; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));
        json p = payload;
        p["seq"] = i;
        // Times only the emit call, to show how long it holds up the calling thread.
        auto t0 = std::chrono::steady_clock::now();
        app.emit(event, p);
        double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                        .count();
        // Locked after the timing ends, so waiting for the mutex does not count as emit time.
        std::lock_guard lock(g_host.emit_mutex);
        g_host.max_emit_ms = std::max(g_host.max_emit_ms, ms);
        ++g_host.emitted;
      }
    }).detach();
    r.resolve(nullptr);
  } else if (cmd == "emit_stats") {
    // May be asked while threads are still emitting; the lock keeps the two numbers consistent
    // with each other.
    std::lock_guard lock(g_host.emit_mutex);
    r.resolve({{"emitted", g_host.emitted}, {"maxEmitMs", g_host.max_emit_ms}});
  } else if (cmd == "blocking_work") {
    // Remembers the handler's thread so the work can tell whether it runs on a different one.
    auto ui = std::this_thread::get_id();
    app.runtime().blocking_then_ui<bool>(
        [ui] { return std::this_thread::get_id() != ui; },
        [r](std::expected<bool, std::string> other) {
          r.resolve(
              {{"workerWasOtherThread", other.value_or(false)}, {"doneOnUi", on_ui_thread()}});
        });
  } else if (cmd == "blocking_fault") {
    // The work throws on purpose; the page gets the error as a rejection with a fixed text in
    // front.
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
      // The task gets 42 back from the work, or answers -1 if the work failed.
      auto sum = app.runtime().run_blocking<int>([] { return 20 + 22; });
      r.resolve({{"sum", sum.value_or(-1)}, {"fromUi", on_ui_thread()}});
    });
  } else if (cmd == "drop_unanswered") {
    // Every holder lets go without answering.
  } else if (cmd == "pick_file") {
    std::string title = call.optional("title").get<std::string>();
    // Armed before the dialog is opened, so the timer is already looking for it when it appears.
    expect_dialog(title, call.optional("plan").get<std::string>());
    app.plugin<FileDialogPlugin>()->pick_file(title, [r](std::optional<fs::path> path) {
      // No path, as after a cancel, is answered as null.
      r.resolve({{"path", path ? json(path->string()) : json(nullptr)}, {"onUi", on_ui_thread()}});
    });
  } else if (cmd == "expect_dialog") {
    // Only plans the answer; the dialog itself has to be opened by something else.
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
    // Gives the position on the screen, which the page can compare with the root window's size.
    gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(win)), &x, &y);
    GdkWindow* root = gdk_get_default_root_window();
    // May be null when the window has no icon; the size is then reported as 0 by 0.
    GdkPixbuf* icon = gtk_window_get_icon(win);
    r.resolve({{"x", x},
               {"y", y},
               {"screenWidth", gdk_window_get_width(root)},
               {"screenHeight", gdk_window_get_height(root)},
               {"iconWidth", icon ? gdk_pixbuf_get_width(icon) : 0},
               {"iconHeight", icon ? gdk_pixbuf_get_height(icon) : 0}});
  } else if (cmd == "restart_app") {
    // Set before the restart so that the new process inherits it and test_config can report it.
    setenv("CORVALE_TEST_RESTARTED", "1", 1);
    // Answered first, because the restart ends the process that holds the responder.
    r.resolve(nullptr);
    app.restart();
  } else if (cmd == "report") {
    // Answered before finish, which sets off the exit.
    r.resolve(nullptr);
    finish(app, call.optional("results"));
  } else {
    // Leaves before note_answer, so an unknown command does not count as the first answer.
    return false;
  }
  // Marks when the handler is done, even if the answer itself comes later from a callback or
  // thread.
  note_answer();
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // Reads the arguments in pairs. An unknown flag is skipped with its value, and a last flag
  // without a value is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--group") g_host.options.group = argv[i + 1];
    if (a == "--artefacts") g_host.options.artefacts = argv[i + 1];
    if (a == "--timeout") g_host.options.timeout_s = std::stoi(argv[i + 1]);
  }
  const char* tmp = std::getenv("CORVALE_TEST_TMP");
  g_host.pick_target = fs::path(tmp ? tmp : "/tmp") / "agente-escolhido";
  // Creates the file that the accepting dialog plan picks. The stream is a temporary, so the file
  // is written and closed by the end of this statement.
  std::ofstream(g_host.pick_target) << "#!/bin/sh\n";

  // The group "look" shows Corvale's own page; every other group the test page.
  auto context = generate_context(g_host.options.group == "look" ? corvale::page::embedded()
                                                                 : corvale::testpage::embedded());
  if (!context) {
    std::fprintf(stderr, "erro ao iniciar o Corvale: %s\n", context.error().message().c_str());
    return 1;
  }
  auto app = Builder()
                 .plugin(file_dialog_plugin())
                 .plugin(updater_plugin())
                 .setup([](const AppHandle& app) -> std::expected<void, std::string> {
                   // This group makes setup fail on purpose, to exercise the error path.
                   if (g_host.options.group == "setup_fails")
                     return std::unexpected("falha de I/O em /dados/config.json: negado");
                   if (!app.webview("main")) return std::unexpected("no window main at setup");
                   // The first registration of a string must succeed and a second of the same type
                   // must be refused; test_config later expects the first value.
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
  // Guards against a page that never reports. It is a main loop timer, so it fires only while that
  // loop is running.
  g_timeout_add_seconds(
      static_cast<guint>(g_host.options.timeout_s),
      [](gpointer) -> gboolean {
        std::printf("FAIL timed out without a report\n");
        // _exit does not flush the standard streams, so without this the line above could be lost.
        std::fflush(stdout);
        // Leaves at once without cleanup. Status 3 sets a timeout apart from failed checks, which
        // give 1.
        _exit(3);
      },
      nullptr);
  int status = app->run();
  std::fflush(stdout);
  return status;
}

/*
 * Runs a GTK application whose windows show WebKit pages, and carries calls and events between
 * those pages and C++ code. Builder collects plugins and hooks and hands them to a shared AppCore;
 * App::run then sets up the plugins, opens the windows and enters the main loop. A page's message
 * passes from on_message to route, which asks the ACL before core_command, a plugin or the
 * application's handler may run, and the answer returns through Responder. Events travel the other
 * way, through AppCore::deliver. Windows and their listeners are touched on the UI thread, so work
 * from elsewhere is posted there, while the managed states have their own mutex.
 */
#include "app.hpp"

#include <gtk/gtk.h>
#include <pthread.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <typeindex>

#include "assets.hpp"
#include "bridge_scripts.hpp"
#include "json_write.hpp"
#include "startup_probe.hpp"

namespace corvale::desktop {

using json_write::compact_text;
using nlohmann::json;

// One open window and its page. Signal handlers keep a raw pointer to the entry, so it lives
// behind a unique_ptr: its address stays the same when the list of windows grows or shrinks.
struct WindowEntry {
  AppCore* core = nullptr;
  std::string label;
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  std::map<std::uint64_t, std::string> listeners;  // the page's handler id → event name
};

// What every AppHandle shares. It must be owned by a shared_ptr, as Builder::build arranges,
// because on_message calls shared_from_this to make a handle from a plain reference.
struct AppCore : std::enable_shared_from_this<AppCore> {
  Context context;
  std::vector<std::unique_ptr<Plugin>> plugins;
  SetupHook setup;
  CommandHandler handler;
  std::unique_ptr<Runtime> runtime = std::make_unique<Runtime>();
  std::vector<std::string> argv;
  bool automation = false;

  std::mutex state_mutex;
  std::map<std::type_index, std::shared_ptr<void>> states;

  std::vector<std::unique_ptr<WindowEntry>> windows;  // UI thread only
  int exit_code = 0;

  // The pointer holds until that window is destroyed, which frees the entry; null when no open
  // window has the label.
  WindowEntry* entry(std::string_view label) {
    for (auto& w : windows) {
      if (w->label == label) return w.get();
    }
    return nullptr;
  }

  // Sends an event to every window, or with a target only to windows of that label. Each page gets
  // a single script naming all its matching handlers: if 3 and 7 listen to "saved", the ids passed
  // are [3,7]. A page without a matching listener gets no script at all.
  void deliver(const std::string& event, const json& payload, const std::string* target) {
    for (auto& w : windows) {
      if (target && w->label != *target) continue;
      json ids = json::array();
      for (const auto& [id, name] : w->listeners) {
        if (name == event) ids.push_back(id);
      }
      if (ids.empty()) continue;
      // The guard before && makes the script do nothing in a page where the bridge function is not
      // defined.
      std::string script = "window.__CORVALE_DELIVER__&&window.__CORVALE_DELIVER__(" +
                           compact_text(ids) + "," +
                           compact_text(json{{"event", event}, {"payload", payload}}) + ")";
      // Fire and forget: the emitter never waits for the page.
      webkit_web_view_evaluate_javascript(w->view, script.c_str(), -1, nullptr, nullptr, nullptr,
                                          nullptr, nullptr);
    }
  }
};

// ---------------------------------------------------------------------------------------------
// Answers to the page

struct Responder::State {
  // The reply and the context are owned references, taken in on_message and given up by send_now.
  WebKitScriptMessageReply* reply = nullptr;
  JSCContext* js = nullptr;
  std::string command;
  std::atomic<bool> answered{false};

  // Uses up both references, so it may run only once for a reply, and on the UI thread, where
  // WebKit objects belong.
  static void send_now(WebKitScriptMessageReply* reply, JSCContext* js, const std::string& text) {
    JSCValue* value = jsc_value_new_string(js, text.c_str());
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
    webkit_script_message_reply_unref(reply);
    g_object_unref(js);
  }

  // May be called from any thread and more than once: the atomic exchange lets the first answer
  // through and drops the rest.
  void send(std::string envelope) {
    if (answered.exchange(true)) return;
    auto* r = std::exchange(reply, nullptr);
    auto* j = std::exchange(js, nullptr);
    if (on_ui_thread()) {
      send_now(r, j, envelope);
    } else {
      // The job carries the two pointers and the text, not this State, which may be gone by the
      // time the job runs; the destructor itself answers this way.
      post_to_ui([r, j, envelope = std::move(envelope)] { send_now(r, j, envelope); });
    }
  }

  // Runs when the last copy of the Responder goes. A command that forgot to answer, or dropped its
  // responder on a failed path, still gives the page an error, so its call does not wait forever.
  ~State() {
    if (!answered.load()) {
      send(compact_text(
          json{{"ok", false}, {"error", "Command " + command + " ended without an answer"}}));
    }
  }
};

// Builds the text the page reads: a payload of 5 gives {"ok":true,"value":5}, or
// {"ok":false,"error":5} for a rejection.
std::string envelope_text(bool ok, const nlohmann::ordered_json& payload) {
  // Written around the payload's own text: an envelope object would hold a copy of the payload.
  std::string text = ok ? R"({"ok":true,"value":)" : R"({"ok":false,"error":)";
  json_write::append_compact_text(text, payload);
  text += '}';
  return text;
}

void Responder::resolve(const nlohmann::ordered_json& value) const {
  if (state_) state_->send(envelope_text(true, value));
}

void Responder::reject(const nlohmann::ordered_json& error) const {
  if (state_) state_->send(envelope_text(false, error));
}

// A responder without a state counts as answered, since resolve and reject do nothing on it.
bool Responder::answered() const {
  return !state_ || state_->answered.load();
}

// The reference points into this call's args, so it must not outlive them or a change to them. A
// key that is present with the value null is found; args that are not an object are reported as a
// missing key.
std::expected<std::reference_wrapper<const json>, std::string> Call::required(
    std::string_view key) const {
  if (args.is_object()) {
    auto it = args.find(key);
    if (it != args.end()) return std::cref(*it);
  }
  return std::unexpected(
      invalid_args(key, "command " + command + " missing required key " + std::string(key)));
}

// The static null gives a missing key something to refer to. Callers therefore cannot tell a
// missing key from an explicit null, and mostly test the type they want.
const json& Call::optional(std::string_view key) const {
  static const json null_value;
  if (!args.is_object()) return null_value;
  auto it = args.find(key);
  return it == args.end() ? null_value : *it;
}

// For key "handler" the text reads: invalid args `handler` for command `plugin:event|listen`:
// expected a handler id.
std::string Call::invalid_args(std::string_view key, std::string_view reader_message) const {
  return "invalid args `" + std::string(key) + "` for command `" + command +
         "`: " + std::string(reader_message);
}

// ---------------------------------------------------------------------------------------------
// AppHandle

const Manifest& AppHandle::manifest() const {
  return core_->context.manifest;
}
Runtime& AppHandle::runtime() const {
  return *core_->runtime;
}

void AppHandle::emit(std::string_view event, const json& payload) const {
  // The job owns copies of the name and payload, as the caller's may be gone when it runs, and its
  // shared pointer keeps the core alive until then.
  post_to_ui([core = core_, event = std::string(event), payload] {
    core->deliver(event, payload, nullptr);
  });
}

bool AppHandle::manage_any(std::type_index type, std::shared_ptr<void> value) const {
  std::lock_guard lock(core_->state_mutex);
  // emplace never replaces: the first value of a type stays, and a second one answers false.
  return core_->states.emplace(type, std::move(value)).second;
}

// Hands out a shared pointer, so the value stays alive after the lock is released. The lock covers
// the map alone; the value needs its own protection if several threads use it.
std::shared_ptr<void> AppHandle::state_any(std::type_index type) const {
  std::lock_guard lock(core_->state_mutex);
  auto it = core_->states.find(type);
  return it == core_->states.end() ? nullptr : it->second;
}

Plugin* AppHandle::plugin_named(std::string_view name) const {
  for (auto& p : core_->plugins) {
    if (p->name() == name) return p.get();
  }
  return nullptr;
}

// Replaces the process image and keeps the process id, with the arguments it was first started
// with. /proc/self/exe names the running program whatever the working directory is. execv returns
// only on failure, and _exit then ends the process without running exit handlers.
void AppHandle::restart() const {
  post_to_ui([core = core_] {
    std::vector<char*> args;
    for (auto& a : core->argv) args.push_back(a.data());
    // execv finds the end of the arguments by this null pointer.
    args.push_back(nullptr);
    execv("/proc/self/exe", args.data());
    // A page left waiting for an application that cannot come back helps nobody.
    std::perror("restart");
    _exit(1);
  });
}

void AppHandle::exit(int code) const {
  post_to_ui([core = core_, code] {
    // Stored before the loop is told to stop, because App::run reads it once gtk_main returns.
    core->exit_code = code;
    gtk_main_quit();
  });
}

GtkWindow* AppHandle::window(std::string_view label) const {
  auto* e = core_->entry(label);
  return e ? e->window : nullptr;
}

WebKitWebView* AppHandle::webview(std::string_view label) const {
  auto* e = core_->entry(label);
  return e ? e->view : nullptr;
}

// ---------------------------------------------------------------------------------------------
// The framework's own commands that this layer carries

namespace {

// A page is local only with the application's own scheme and the host "localhost". No address, or
// one that does not parse, leaves local false, so the ACL judges the page as remote.
Origin origin_of(WebKitWebView* view) {
  Origin o;
  const char* uri = webkit_web_view_get_uri(view);
  o.url = uri ? uri : "";
  if (GUri* parsed = g_uri_parse(o.url.c_str(), G_URI_FLAGS_NONE, nullptr)) {
    const char* host = g_uri_get_host(parsed);
    o.local = g_strcmp0(g_uri_get_scheme(parsed), kScheme.data()) == 0 &&
              g_strcmp0(host, "localhost") == 0;
    g_uri_unref(parsed);
  }
  return o;
}

// GTK measures in logical pixels and the page is told device pixels: 800 by 600 at scale 2 gives
// 1600 by 1200.
json size_json(int w, int h, int scale) {
  return {{"width", w * scale}, {"height", h * scale}};
}

// Answers true when it knows the command.
bool core_command(AppCore& core, WindowEntry& self, std::string_view module, std::string_view name,
                  Call& call) {
  const Responder& r = call.responder;
  GtkWindow* win = self.window;
  int scale = gtk_widget_get_scale_factor(GTK_WIDGET(win));

  if (module == "event") {
    // Rejects the call itself when the name is missing or not a string. A caller that gets nothing
    // therefore returns true: the command was known and already has its answer.
    auto event_name = [&]() -> std::optional<std::string> {
      const json& e = call.optional("event");
      if (e.is_string()) return e.get<std::string>();
      r.reject(call.invalid_args("event", "expected an event name"));
      return std::nullopt;
    };
    if (name == "listen") {
      auto event = event_name();
      if (!event) return true;
      const json& id = call.optional("handler");
      if (!id.is_number_unsigned()) {
        r.reject(call.invalid_args("handler", "expected a handler id"));
        return true;
      }
      // Listening again with the same id replaces the event it was tied to, so an id has one event
      // at a time.
      self.listeners[id.get<std::uint64_t>()] = *event;
      r.resolve(id);
      return true;
    }
    if (name == "unlisten") {
      if (!event_name()) return true;
      const json& id = call.optional("eventId");
      // An id that is unknown or malformed removes nothing and the call still succeeds, so a page
      // may unlisten twice.
      if (id.is_number_unsigned()) self.listeners.erase(id.get<std::uint64_t>());
      r.resolve(nullptr);
      return true;
    }
    if (name == "emit" || name == "emit_to") {
      auto event = event_name();
      if (!event) return true;
      std::optional<std::string> target;
      if (name == "emit_to") {
        const json& t = call.optional("target");
        // A target that is not a string becomes an empty label rather than no target, which would
        // have sent the event to every window.
        target = t.is_string() ? t.get<std::string>() : std::string();
      }
      // A plain emit goes to all windows, the sender's own included if it listens.
      core.deliver(*event, call.optional("payload"), target ? &*target : nullptr);
      r.resolve(nullptr);
      return true;
    }
    return false;
  }

  if (module == "app") {
    const Manifest& m = core.context.manifest;
    // The comma answers the page and returns true in one statement; the lines of this form below
    // do the same.
    if (name == "name") return r.resolve(m.product_name), true;
    if (name == "version") return r.resolve(m.version.to_string()), true;
    if (name == "identifier") return r.resolve(m.identifier), true;
    if (name == "framework_version") return r.resolve(m.version.to_string()), true;
    if (name == "supports_multiple_windows") return r.resolve(false), true;
    return false;
  }

  if (module == "window" || module == "webview") {
    if (module == "webview") {
      if (name == "list") {
        json list = json::array();
        for (auto& w : core.windows)
          list.push_back({{"label", w->label}, {"windowLabel", w->label}});
        return r.resolve(list), true;
      }
      if (name == "size") {
        GtkAllocation a;
        gtk_widget_get_allocation(GTK_WIDGET(self.view), &a);
        return r.resolve(size_json(a.width, a.height, scale)), true;
      }
      // The view is the window's only child and fills it, so its place inside the window is fixed.
      if (name == "position") return r.resolve(json{{"x", 0}, {"y", 0}}), true;
      return false;
    }
    if (name == "list") {
      json list = json::array();
      for (auto& w : core.windows) list.push_back(w->label);
      return r.resolve(list), true;
    }
    if (name == "inner_size") {
      // The inner size is the area of the view; the outer size below also counts the frame that
      // the window manager draws.
      GtkAllocation a;
      gtk_widget_get_allocation(GTK_WIDGET(self.view), &a);
      return r.resolve(size_json(a.width, a.height, scale)), true;
    }
    if (name == "outer_size") {
      GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(win));
      GdkRectangle frame{};
      // A window that is not realized has no GdkWindow; the zeroed frame then answers 0 by 0.
      if (gdk) gdk_window_get_frame_extents(gdk, &frame);
      return r.resolve(size_json(frame.width, frame.height, scale)), true;
    }
    if (name == "inner_position" || name == "outer_position") {
      GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(win));
      int x = 0, y = 0;
      // The origin is the top left corner of the content on the screen, while the frame extents
      // start at the decoration around it.
      if (gdk && name == "inner_position") gdk_window_get_origin(gdk, &x, &y);
      if (gdk && name == "outer_position") {
        GdkRectangle frame{};
        gdk_window_get_frame_extents(gdk, &frame);
        x = frame.x;
        y = frame.y;
      }
      return r.resolve(json{{"x", x * scale}, {"y", y * scale}}), true;
    }
    if (name == "scale_factor") return r.resolve(scale), true;
    if (name == "title")
      return r.resolve(gtk_window_get_title(win) ? gtk_window_get_title(win) : ""), true;
    if (name == "theme") {
      gboolean dark = FALSE;
      g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
      return r.resolve(dark ? "dark" : "light"), true;
    }
    if (name == "is_resizable") return r.resolve(bool(gtk_window_get_resizable(win))), true;
    if (name == "is_maximized") return r.resolve(bool(gtk_window_is_maximized(win))), true;
    if (name == "is_visible") return r.resolve(bool(gtk_widget_get_visible(GTK_WIDGET(win)))), true;
    if (name == "is_focused") return r.resolve(bool(gtk_window_is_active(win))), true;
    if (name == "is_decorated") return r.resolve(bool(gtk_window_get_decorated(win))), true;
    if (name == "toggle_maximize") {
      if (gtk_window_is_maximized(win))
        gtk_window_unmaximize(win);
      else
        gtk_window_maximize(win);
      return r.resolve(nullptr), true;
    }
    return false;
  }
  return false;
}

// Finds who runs a command. The ACL comes before any lookup, so a refused call reaches no code of
// its command and gets the refusal even if no such command exists.
void route(AppCore& core, WindowEntry& self, Call& call) {
  const std::string& cmd = call.command;
  Origin origin = origin_of(self.view);
  if (!core.context.acl.allows(cmd, self.label, origin)) {
    call.responder.reject(Acl::refusal(cmd));
    return;
  }
  bool handled = false;
  if (cmd.starts_with("plugin:")) {
    // Seven is the length of "plugin:". From "plugin:event|listen" the module is "event" and the
    // name "listen"; without a bar the command ends as not found.
    std::string_view rest = std::string_view(cmd).substr(7);
    auto bar = rest.find('|');
    if (bar != std::string_view::npos) {
      std::string_view module = rest.substr(0, bar), name = rest.substr(bar + 1);
      handled = core_command(core, self, module, name, call);
      for (auto& p : core.plugins) {
        // The built-in commands go first, so a plugin that shares a module's name gets just the
        // commands core_command does not know. The first plugin to answer true ends the search.
        if (!handled && p->name() == module) handled = p->handle(name, call);
      }
    }
  } else if (core.handler) {
    handled = core.handler(call);
  }
  if (!handled) call.responder.reject("Command " + cmd + " not found");
}

// Entry point for every message a page sends through the channel. TRUE tells WebKit that the reply
// is taken care of, even if it comes later, which is why a reference to it is taken.
gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                    gpointer data) {
  auto* self = static_cast<WindowEntry*>(data);
  AppCore& core = *self->core;
  auto state = std::make_shared<Responder::State>();
  state->reply = webkit_script_message_reply_ref(reply);
  state->js = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));

  Call call;
  call.window_label = self->label;
  call.responder = Responder(state);
  call.app = AppHandle(core.shared_from_this());

  json message;
  if (jsc_value_is_string(value)) {
    char* text = jsc_value_to_string(value);
    // With exceptions turned off, broken JSON gives a discarded value. That is not an object, so
    // the check below rejects it together with messages that were not strings.
    message = json::parse(text, nullptr, false);
    g_free(text);
  }
  if (!message.is_object() || !message.contains("cmd") || !message["cmd"].is_string()) {
    state->command = "(unknown)";
    call.responder.reject("invalid bridge message");
    return TRUE;
  }
  // The state keeps the name too, because its destructor needs it after this Call is gone.
  call.command = state->command = message["cmd"].get<std::string>();
  if (message.contains("args")) call.args = std::move(message["args"]);
  try {
    route(core, *self, call);
  } catch (...) {
    // No C++ exception may unwind through WebKit's C frames. If the command had answered before it
    // threw, that answer stands and this one is dropped.
    call.responder.reject("Command " + call.command + " failed: " + describe_current_exception());
  }
  return TRUE;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  // A new document has none of the old one's listeners.
  if (event == WEBKIT_LOAD_STARTED) static_cast<WindowEntry*>(data)->listeners.clear();
}

// Serves the application's own scheme from the embedded files, without a network or disk read by
// the page. A request without a path is treated as "/".
void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* core = static_cast<AppCore*>(data);
  const char* path = webkit_uri_scheme_request_get_path(request);
  auto served = serve_asset(*core->context.embedded, core->context.manifest.csp, path ? path : "/");
  if (!served) {
    GError* error =
        g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, served.error().message().c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  // The bytes move to the heap because WebKit reads the stream after this function returns. The
  // GBytes borrows them without a copy, and its free function deletes the vector when the last
  // reference goes.
  auto* owned = new std::vector<unsigned char>(std::move(served->bytes));
  GBytes* bytes = g_bytes_new_with_free_func(
      owned->data(), owned->size(),
      [](gpointer p) { delete static_cast<std::vector<unsigned char>*>(p); }, owned);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  webkit_uri_scheme_response_set_content_type(response, served->mime.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", served->mime.c_str());
  if (served->csp)
    soup_message_headers_append(headers, "Content-Security-Policy", served->csp->c_str());
  // The response takes over the headers, which is why they are not released below with the other
  // objects.
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

void add_script(WebKitUserContentManager* ucm, std::string_view source) {
  // WebKit wants zero-terminated text, which a string_view does not promise. The script runs in
  // the top frame only, before the page's own scripts, so these can rely on what it defines.
  std::string text(source);
  WebKitUserScript* script =
      webkit_user_script_new(text.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(ucm, script);
  webkit_user_script_unref(script);
}

void on_window_destroyed(GtkWidget* widget, gpointer data) {
  auto* core = static_cast<AppCore*>(data);
  // Erasing the entry frees it, so pointers got from entry() for this window end here. The
  // application stops with its last window.
  std::erase_if(core->windows, [&](auto& w) { return GTK_WIDGET(w->window) == widget; });
  if (core->windows.empty()) gtk_main_quit();
}

// The order matters: scripts and the message handler are in place before the view exists, the page
// starts loading before the window shows, and the entry joins the list once its signals are
// connected.
void create_window(AppCore& core, const WindowConfig& cfg) {
  auto entry = std::make_unique<WindowEntry>();
  entry->core = &core;
  entry->label = cfg.label;

  GtkWindow* win = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(win, cfg.title.c_str());
  gtk_window_set_default_size(win, cfg.width, cfg.height);
  gtk_window_set_resizable(win, cfg.resizable);
  gtk_window_set_decorated(win, cfg.decorations);
  GdkGeometry geometry{};
  int hints = 0;
  if (cfg.min_width || cfg.min_height) {
    // A limit given for one side only leaves the other open: a maximum width of 900 alone gives
    // 900 by 32767, a minimum width alone a minimum height of 0.
    geometry.min_width = cfg.min_width.value_or(0);
    geometry.min_height = cfg.min_height.value_or(0);
    hints |= GDK_HINT_MIN_SIZE;
  }
  if (cfg.max_width || cfg.max_height) {
    geometry.max_width = cfg.max_width.value_or(G_MAXINT16);
    geometry.max_height = cfg.max_height.value_or(G_MAXINT16);
    hints |= GDK_HINT_MAX_SIZE;
  }
  if (hints) gtk_window_set_geometry_hints(win, nullptr, &geometry, GdkWindowHints(hints));
  // Centring wins over a position, and a position counts only when both x and y are given.
  if (cfg.center)
    gtk_window_set_position(win, GTK_WIN_POS_CENTER);
  else if (cfg.x && cfg.y)
    gtk_window_move(win, *cfg.x, *cfg.y);

  const auto& icon = core.context.embedded->window_icon_rgba;
  // Expects 32 by 32 RGBA pixels, 4096 bytes; with another size the window keeps the default icon.
  // The pixels are borrowed, not copied, so the embedded data must outlive the window.
  if (icon.size() == 32 * 32 * 4) {
    GBytes* bytes = g_bytes_new_static(icon.data(), icon.size());
    GdkPixbuf* pixbuf =
        gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, 32, 32, 32 * 4);
    gtk_window_set_icon(win, pixbuf);
    g_object_unref(pixbuf);
    g_bytes_unref(bytes);
  }

  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  if (core.context.manifest.bridge_inject) {
    add_script(ucm, kCoreScript);
    // Plugin scripts follow the core script, in the order the plugins were added, so they can use
    // what it defines. Turning injection off leaves out both.
    for (auto& p : core.plugins) {
      if (auto s = p->init_script(); !s.empty()) add_script(ucm, s);
    }
  }
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, kChannel.data(),
                                                                         nullptr);
  // The part after "::" limits the handler to messages of this one channel.
  std::string signal = "script-message-with-reply-received::" + std::string(kChannel);
  g_signal_connect(ucm, signal.c_str(), G_CALLBACK(on_message), entry.get());

  // These properties can be set only while the view is being constructed, hence g_object_new with
  // all of them at once.
  WebKitWebView* view =
      WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", ucm, "web-context",
                                   webkit_web_context_get_default(), "is-controlled-by-automation",
                                   gboolean(core.automation), nullptr));
  // The view holds its own reference from here on.
  g_object_unref(ucm);
  entry->window = win;
  entry->view = view;
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), entry.get());
  // A driver closes its browsing context through the view; the window goes with it.
  if (core.automation) g_signal_connect_swapped(view, "close", G_CALLBACK(gtk_widget_destroy), win);
  gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(view));
  g_signal_connect(win, "destroy", G_CALLBACK(on_window_destroyed), &core);

  std::string url = std::string(kScheme) + "://localhost/" + cfg.url;
  webkit_web_view_load_uri(view, url.c_str());
  if (cfg.theme != Theme::system) {
    // GTK 3 has one appearance switch for the whole application. Switching loads the theme
    // again, so it comes once the page's web process is starting (the two overlap) and before
    // the window is shown (it is never drawn in the other look).
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme",
                 cfg.theme == Theme::dark, nullptr);
  }
  // Moving the unique_ptr leaves the entry where it is, so the pointer given to the signals above
  // stays valid.
  core.windows.push_back(std::move(entry));
  if (cfg.visible) {
    gtk_widget_show_all(GTK_WIDGET(win));
    if (cfg.focus) gtk_window_present(win);
  }
}

// The driver asks for a browsing context once its session starts: it gets the main window, whose
// view was made under automation's control from the start.
WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer data) {
  auto* core = static_cast<AppCore*>(data);
  return core->windows.empty() ? nullptr : core->windows.front()->view;
}

// Tells the driver the application's name and version, and answers its request for a browsing
// context with an existing view, since none is made for it.
void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  auto* core = static_cast<AppCore*>(data);
  const Manifest& m = core->context.manifest;
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, m.product_name.c_str());
  webkit_application_info_set_version(info, m.version.major, m.version.minor, m.version.patch);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), core);
}

// The kernel keeps the arguments separated by zero bytes, so splitting there preserves spaces and
// empty arguments. AppHandle::restart passes the list on unchanged.
std::vector<std::string> own_argv() {
  std::vector<std::string> args;
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string arg;
  while (std::getline(in, arg, '\0')) args.push_back(arg);
  return args;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Context, builder, run

std::expected<Context, Error> generate_context(const Embedded& embedded) {
  // Parsing runs on a thread of its own with an 8 MiB stack, so it does not depend on how much
  // stack the caller has left. The job can live on the caller's stack because the join comes
  // before the return.
  struct Job {
    const Embedded* embedded;
    std::optional<std::expected<Context, Error>> result;
  } job{&embedded, std::nullopt};

  auto body = [](void* p) -> void* {
    auto* j = static_cast<Job*>(p);
    try {
      auto manifest = parse_manifest(j->embedded->manifest);
      if (!manifest) {
        j->result = std::unexpected(manifest.error());
        return nullptr;
      }
      // Resolved while the manifest still holds its grants; it is moved into the context only
      // after both steps succeed.
      auto acl = Acl::resolve(manifest->grants);
      if (!acl) {
        j->result = std::unexpected(acl.error());
        return nullptr;
      }
      // The context keeps a pointer to the embedded files, so these must outlive it and the
      // application built from it.
      j->result = Context{std::move(*manifest), std::move(*acl), j->embedded};
    } catch (...) {
      // An exception that left the thread's start function would end the process, so it becomes an
      // ordinary error.
      j->result = std::unexpected(Error(describe_current_exception()));
    }
    return nullptr;
  };

  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8 * 1024 * 1024);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, body, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) return std::unexpected(Error("cannot start the context thread"));
  pthread_join(thread, nullptr);
  // Each way through the thread body sets a result, so after the join there is one to take.
  return std::move(*job.result);
}

Builder& Builder::plugin(std::unique_ptr<Plugin> plugin) {
  // The order of adding is kept and matters: it is the order of set-up, of script injection and of
  // the search for a command.
  plugins_.push_back(std::move(plugin));
  return *this;
}

Builder& Builder::setup(SetupHook hook) {
  setup_ = std::move(hook);
  return *this;
}

Builder& Builder::invoke_handler(CommandHandler handler) {
  handler_ = std::move(handler);
  return *this;
}

Builder& Builder::automation(bool allowed) {
  automation_ = allowed;
  return *this;
}

// Both checks come before anything is moved, so a failed build leaves the builder's plugins and
// hooks in place. A successful one moves them into the application and leaves the builder spent.
std::expected<App, Error> Builder::build(Context context) {
  if (!context.embedded) return std::unexpected(Error("the context has no embedded files"));
  if (!gtk_init_check(nullptr, nullptr)) return std::unexpected(Error("cannot open the display"));
  auto core = std::make_shared<AppCore>();
  core->context = std::move(context);
  core->plugins = std::move(plugins_);
  core->setup = std::move(setup_);
  core->handler = std::move(handler_);
  core->argv = own_argv();
  core->automation = automation_;
  return App(std::move(core));
}

int App::run() {
  // Comes first because Responder's send asks whether it is on the UI thread to choose between
  // answering at once and posting.
  mark_ui_thread();
  AppCore& core = *core_;
  WebKitWebContext* web = webkit_web_context_get_default();
  // The default web context belongs to the whole process, so the scheme is registered in it once,
  // and before a window loads its first address.
  static bool scheme_registered = false;
  if (!scheme_registered) {
    webkit_web_context_register_uri_scheme(web, kScheme.data(), on_scheme_request, &core, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web);
    webkit_security_manager_register_uri_scheme_as_secure(security, kScheme.data());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme.data());
    scheme_registered = true;
  }
  // Has to happen before the views are made, since they are created as controlled by automation.
  if (core.automation && !webkit_web_context_is_automation_allowed(web)) {
    webkit_web_context_set_automation_allowed(web, TRUE);
    g_signal_connect(web, "automation-started", G_CALLBACK(on_automation_started), &core);
  }

  AppHandle handle(core_);
  // Plugins are set up before the windows open, so they are ready when create_window asks for
  // their scripts and when a page sends its first command.
  for (auto& p : core.plugins) p->setup(handle);
  for (const auto& w : core.context.manifest.windows) {
    if (w.create) create_window(core, w);
  }
  // The start-up benchmark watches the first window; without its variable this connects nothing.
  if (!core.windows.empty()) arm_startup_probe(core.windows.front()->view);
  if (core.setup) {
    // Runs after the windows were created, so the hook can find them through the handle. On
    // failure the error goes to stderr and the main loop is never entered.
    auto ok = core.setup(handle);
    if (!ok) {
      std::fprintf(stderr, "%s\n", ok.error().c_str());
      return 1;
    }
  }
  // Without a window there is none whose closing would end the main loop, so it is not started.
  if (core.windows.empty()) return core.exit_code;
  gtk_main();
  return core.exit_code;
}

}  // namespace corvale::desktop

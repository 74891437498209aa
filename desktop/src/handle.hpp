// What commands, plugins and the setup hook see of the running application.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <typeindex>

#include "manifest.hpp"
#include "runtime.hpp"

struct _GtkWindow;
struct _WebKitWebView;

namespace corvale::desktop {

struct AppCore;
class Plugin;

class AppHandle {
 public:
  AppHandle() = default;
  explicit AppHandle(std::shared_ptr<AppCore> core) : core_(std::move(core)) {}

  const Manifest& manifest() const;
  Runtime& runtime() const;

  // Sends an event to every page that listens; callable from any thread, never waits for the
  // page. A delivery that fails is dropped.
  void emit(std::string_view event, const nlohmann::json& payload) const;

  // Shared state, registered once per type; false when that type is already registered.
  template <class T>
  bool manage(std::shared_ptr<T> value) const {
    return manage_any(typeid(T), std::static_pointer_cast<void>(std::move(value)));
  }
  // The registered state of that type, or null.
  template <class T>
  std::shared_ptr<T> state() const {
    return std::static_pointer_cast<T>(state_any(typeid(T)));
  }

  template <class P>
  P* plugin() const {
    return dynamic_cast<P*>(plugin_named(P::kName));
  }

  // Starts the program again (same executable and arguments); ends the process if it cannot.
  void restart() const;
  // Ends the event loop; run() then answers code.
  void exit(int code) const;

  // UI thread only.
  _GtkWindow* window(std::string_view label) const;
  _WebKitWebView* webview(std::string_view label) const;

 private:
  bool manage_any(std::type_index type, std::shared_ptr<void> value) const;
  std::shared_ptr<void> state_any(std::type_index type) const;
  Plugin* plugin_named(std::string_view name) const;
  std::shared_ptr<AppCore> core_;
};

// Answers one call of the page, at most once, from any thread; the answer is sent from the UI
// thread. A call dropped by every holder without an answer is rejected, so the page never waits
// forever.
class Responder {
 public:
  struct State;
  Responder() = default;
  explicit Responder(std::shared_ptr<State> state) : state_(std::move(state)) {}

  // Keys reach the page in the value's own order (records keep their declaration order).
  void resolve(const nlohmann::ordered_json& value) const;
  // The rejection reaches the page unchanged: an object stays an object, a text a text.
  void reject(const nlohmann::ordered_json& error) const;
  bool answered() const;

 private:
  std::shared_ptr<State> state_;
};

struct Call {
  std::string command;
  nlohmann::json args = nlohmann::json::object();
  std::string window_label;
  Responder responder;
  AppHandle app;

  // The value under a required argument key, or the bridge's rejection text for a missing key.
  std::expected<std::reference_wrapper<const nlohmann::json>, std::string> required(
      std::string_view key) const;
  // The value under an optional key; null when missing.
  const nlohmann::json& optional(std::string_view key) const;
  // The bridge's rejection text for an argument that its reader refused.
  std::string invalid_args(std::string_view key, std::string_view reader_message) const;
};

class Plugin {
 public:
  virtual ~Plugin() = default;
  // The module name: its commands are "plugin:<name>|<command>".
  virtual std::string_view name() const = 0;
  // Its part of the bridge, run after the core part in every page.
  virtual std::string init_script() const { return {}; }
  virtual void setup(const AppHandle&) {}
  // Runs one of its commands (the short name); false when it has no such command.
  virtual bool handle(std::string_view, Call&) { return false; }
};

}  // namespace corvale::desktop

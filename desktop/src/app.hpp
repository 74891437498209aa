// The application: builder with plugins, setup hook and command handler, run over GTK 3 and
// WebKitGTK.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "acl.hpp"
#include "embedded.hpp"
#include "error.hpp"
#include "handle.hpp"
#include "manifest.hpp"

namespace corvale::desktop {

// Everything the application is built from, compiled in.
struct Context {
  Manifest manifest;
  Acl acl;
  const Embedded* embedded = nullptr;
};

// Builds the context from the embedded manifest and files, on a thread of its own with an 8 MiB
// stack, and waits for it.
std::expected<Context, Error> generate_context(const Embedded& embedded);

// The text one answer reaches the page as: {"ok":true,"value":…} or {"ok":false,"error":…},
// compact, with invalid UTF-8 replaced.
std::string envelope_text(bool ok, const nlohmann::ordered_json& payload);

// The URL scheme the page is served on: corvale://localhost/…
inline constexpr std::string_view kScheme = "corvale";

using SetupHook = std::function<std::expected<void, std::string>(const AppHandle&)>;
// Answers true when it takes the call (and answers it, now or later), false for a name it does
// not know.
using CommandHandler = std::function<bool(Call&)>;

class App {
 public:
  // Creates the windows, calls the setup hook, runs the event loop; answers the exit status.
  int run();
  AppHandle handle() const { return AppHandle(core_); }

 private:
  friend class Builder;
  explicit App(std::shared_ptr<AppCore> core) : core_(std::move(core)) {}
  std::shared_ptr<AppCore> core_;
};

class Builder {
 public:
  Builder& plugin(std::unique_ptr<Plugin> plugin);
  Builder& setup(SetupHook hook);
  Builder& invoke_handler(CommandHandler handler);
  // Lets a WebDriver client take the main window through WebKit's automation; off unless asked.
  Builder& automation(bool allowed);
  // Fails when there is no display or the context is unusable.
  std::expected<App, Error> build(Context context);

 private:
  std::vector<std::unique_ptr<Plugin>> plugins_;
  SetupHook setup_;
  CommandHandler handler_;
  bool automation_ = false;
};

}  // namespace corvale::desktop

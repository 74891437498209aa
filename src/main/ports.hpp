// The small interfaces through which the backend reaches the desktop layer, so that every command
// can be driven without a window: events, the file dialog and the restart.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "handle.hpp"

namespace corvale::app {

// Sends an event to the page; callable from any thread, never waits for the page.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void emit(std::string_view event, const nlohmann::json& payload) const = 0;
};

// Asks the user for one file; `done` gets the chosen path, or nothing when cancelled.
class FileDialog {
 public:
  virtual ~FileDialog() = default;
  using Done = std::function<void(std::optional<std::filesystem::path>)>;
  virtual void pick_file(std::string title, Done done) const = 0;
};

// Starts the program again.
class Restarter {
 public:
  virtual ~Restarter() = default;
  virtual void restart() const = 0;
};

// The three over the running application.
class AppEvents final : public EventSink {
 public:
  explicit AppEvents(desktop::AppHandle app) : app_(std::move(app)) {}
  void emit(std::string_view event, const nlohmann::json& payload) const override;

 private:
  desktop::AppHandle app_;
};

class AppFileDialog final : public FileDialog {
 public:
  explicit AppFileDialog(desktop::AppHandle app) : app_(std::move(app)) {}
  void pick_file(std::string title, Done done) const override;

 private:
  desktop::AppHandle app_;
};

class AppRestarter final : public Restarter {
 public:
  explicit AppRestarter(desktop::AppHandle app) : app_(std::move(app)) {}
  void restart() const override;

 private:
  desktop::AppHandle app_;
};

}  // namespace corvale::app

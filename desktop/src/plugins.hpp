// The two plugins the application is built with: the file dialog and the self-update part.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "handle.hpp"

namespace corvale::desktop {

class FileDialogPlugin : public Plugin {
 public:
  static constexpr std::string_view kName = "dialog";
  std::string_view name() const override { return kName; }
  std::string init_script() const override;
  void setup(const AppHandle& app) override { app_ = app; }
  bool handle(std::string_view command, Call& call) override;

  using Done = std::function<void(std::optional<std::filesystem::path>)>;
  // Asks for one existing file; callable from any thread. The dialog runs on the UI thread and
  // done is called there with the chosen path, or nothing when the user cancels.
  void pick_file(std::string title, Done done);

 private:
  AppHandle app_;
};

// The self-update facility's place in the framework: its bridge part and its settings from the
// manifest. Its page commands are in the permission catalogue and not granted to the window.
class UpdaterPlugin : public Plugin {
 public:
  static constexpr std::string_view kName = "updater";
  std::string_view name() const override { return kName; }
  std::string init_script() const override;
  void setup(const AppHandle& app) override { app_ = app; }
  const UpdaterConfig& config() const { return app_.manifest().updater; }

 private:
  AppHandle app_;
};

std::unique_ptr<Plugin> file_dialog_plugin();
std::unique_ptr<Plugin> updater_plugin();

}  // namespace corvale::desktop

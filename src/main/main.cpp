// Corvale's entry point: builds the desktop application and runs it until its event loop ends.
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>

#include "app.hpp"
#include "main/commands.hpp"
#include "main/startup.hpp"
#include "page.hpp"
#include "plugins.hpp"

namespace {

[[noreturn]] void fail_to_start(const std::string& error) {
  std::fprintf(stderr, "erro ao iniciar o Corvale: %s\n", error.c_str());
  std::exit(EXIT_FAILURE);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace corvale;
  const auto line = app::parse_command_line(
      std::span<const char* const>(const_cast<const char* const*>(argv) + 1, argc - 1));
  // Built on a thread of its own with an 8 MiB stack.
  auto context = desktop::generate_context(page::embedded());
  if (!context) fail_to_start(context.error().message());
  auto app = desktop::Builder()
                 .plugin(desktop::file_dialog_plugin())
                 .plugin(desktop::updater_plugin())
                 .setup(app::setup_hook)
                 .invoke_handler(app::dispatch_command)
                 .automation(line.automation)
                 .build(std::move(*context));
  if (!app) fail_to_start(app.error().message());
  return app->run();
}

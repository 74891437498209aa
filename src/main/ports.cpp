/*
 * Passes events, file requests and restarts on to the running application.
 */
#include "main/ports.hpp"

#include "plugins.hpp"

namespace corvale::app {

void AppEvents::emit(std::string_view event, const nlohmann::json& payload) const {
  app_.emit(event, payload);
}

void AppFileDialog::pick_file(std::string title, Done done) const {
  auto* dialog = app_.plugin<desktop::FileDialogPlugin>();
  if (dialog == nullptr) {
    // done must still be called, or pick_work would have to wait for the callback's destruction.
    done(std::nullopt);
    return;
  }
  dialog->pick_file(std::move(title), std::move(done));
}

void AppRestarter::restart() const { app_.restart(); }

}  // namespace corvale::app

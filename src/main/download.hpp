// Fetching the WebAgent that a WebApp offers: the installer for this platform is downloaded,
// checked against the offered MD5, imported into the library and registered. The downloaded file
// never outlives the call.
#pragma once

#include <expected>

#include "agentver.hpp"
#include "main/ports.hpp"
#include "main/records.hpp"
#include "main/state.hpp"
#include "model.hpp"
#include "webapp/client.hpp"

namespace corvale::app {

// The platform this build fetches installers for.
inline constexpr model::OsKind kInstallerOs = model::OsKind::Macos;
inline constexpr std::string_view kInstallerArch = "x86_64";

// Reports progress as "activation-step" texts. Takes the service mutex only to register the
// import; the download, the check and the import run without it.
std::expected<model::Version, ApiError> download_offer(const EventSink& events, AppState& state,
                                                       webapp::WebAppClient& client,
                                                       const agentver::AgentOffer& offer);

}  // namespace corvale::app

// Making sure an environment has a usable WebAgent before it is activated: the WebApp is read to
// learn what it requires, and a version is chosen from the library, from the agents installed on
// the machine, or from the installer that the WebApp offers.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agentver.hpp"
#include "main/ports.hpp"
#include "main/records.hpp"
#include "main/state.hpp"
#include "service.hpp"
#include "webapp/client.hpp"

namespace corvale::app {

// What the WebApp requires: the agent it names exactly, else by the WebApp's own version (10.2
// and later take 1.1.0 or newer, older ones 1.0.24 or older), else nothing known.
agentver::Requirement requirement_for(const agentver::WebAppInfo& info);

// "WebAgent {label} {how} — {reason}."
std::string auto_assigned_sentence(const AutoAssign::Assigned& assigned, bool downloaded);

// The "needs_version" error that lets the page ask the user, with what the WebApp reading noted.
ApiError needs_version(const AutoAssign::Unmet& unmet, const std::vector<std::string>& notes);

// Nothing when the environment already has a usable version; otherwise the sentence naming the
// version chosen for it. Emits "activation-step" and "state-changed" as it goes and takes the
// service mutex only for short steps. `limits` are the WebApp client's.
std::expected<std::optional<std::string>, ApiError> ensure_version(
    const EventSink& events, AppState& state, std::string_view environment_id,
    const webapp::Limits& limits = {});

}  // namespace corvale::app

// The seven state commands. Each reads its argument, holds the service mutex for its one change
// and the state that answers it, and answers the whole state.
#pragma once

#include "handle.hpp"
#include "main/records.hpp"
#include "main/state.hpp"

namespace corvale::app {

Reply get_state(AppState& state, const desktop::Call& call);
Reply save_environment(AppState& state, const desktop::Call& call);
Reply delete_environment(AppState& state, const desktop::Call& call);
Reply save_version(AppState& state, const desktop::Call& call);
Reply delete_version(AppState& state, const desktop::Call& call);
Reply toggle_favorite(AppState& state, const desktop::Call& call);
Reply save_settings(AppState& state, const desktop::Call& call);

}  // namespace corvale::app

// The wiring of the command table: every feature's commands in one table, and get_state, which
// gathers facts from several features.
#pragma once

#include <nlohmann/json.hpp>

#include "app/app_state.hpp"
#include "app/commands.hpp"

namespace pxl {

// The table with all fifteen commands.
CommandTable build_command_table();

// get_state, exposed for hosts that need the state without the table.
nlohmann::json get_state(AppState& app);

}  // namespace pxl

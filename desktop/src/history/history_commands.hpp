// The history commands: history_list, history_remove, history_clear.
#pragma once

#include "app/commands.hpp"

namespace pxl {

void register_history_commands(CommandTable& t);

}  // namespace pxl

// The update commands: check_update and install_update.
#pragma once

#include "app/commands.hpp"

namespace pxl {

void register_update_commands(CommandTable& t);

}  // namespace pxl

// The update commands of the command table.
#include "main/commands.hpp"

namespace pxl {

void register_update_commands(CommandTable&) {}

}  // namespace pxl

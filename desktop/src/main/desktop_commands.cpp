// The desktop commands of the command table.
#include "main/commands.hpp"

namespace pxl {

void register_desktop_commands(CommandTable&) {}

}  // namespace pxl

// The engine commands of the command table.
#include "main/commands.hpp"

namespace pxl {

void register_engine_commands(CommandTable&) {}

}  // namespace pxl

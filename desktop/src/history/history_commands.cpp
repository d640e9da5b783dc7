// The history commands of the command table.
#include "main/commands.hpp"

namespace pxl {

void register_history_commands(CommandTable&) {}

}  // namespace pxl

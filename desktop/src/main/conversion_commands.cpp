// The conversion commands of the command table.
#include "main/commands.hpp"

namespace pxl {

void register_conversion_commands(CommandTable&) {}

}  // namespace pxl

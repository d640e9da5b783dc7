// The conversion commands: convert, cancel, probe_files.
#pragma once

#include "app/commands.hpp"

namespace pxl {

void register_conversion_commands(CommandTable& t);

}  // namespace pxl

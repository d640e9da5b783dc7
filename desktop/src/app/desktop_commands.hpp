// The commands that only reach the host's desktop services: pick_files, choose_folder,
// open_path, open_url.
#pragma once

#include "app/commands.hpp"

namespace pxl {

void register_desktop_commands(CommandTable& t);

}  // namespace pxl

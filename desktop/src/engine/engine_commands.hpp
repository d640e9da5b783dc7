// The engine command: retry_engine, which installs the engine and answers with the format list
// that `format_list` gives (the list belongs to the conversion side, so it is handed in).
#pragma once

#include <functional>

#include <nlohmann/json.hpp>

#include "app/commands.hpp"

namespace pxl {

void register_engine_commands(CommandTable& t, std::function<nlohmann::json()> format_list);

}  // namespace pxl

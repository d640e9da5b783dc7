// The engine commands of the command table: retry_engine.
#include "engine/engine_install.hpp"
#include "engine/formats.hpp"
#include "main/commands.hpp"

namespace pxl {

void register_engine_commands(CommandTable& t) {
  t.add("retry_engine",
        Command{CommandKind::async, {}, [](AppState& app, const nlohmann::json&) -> CommandResult {
                  auto installed = ensure_engine(app);
                  if (!installed) return std::unexpected(installed.error());
                  return format_list();
                }});
}

}  // namespace pxl

// The engine commands of the command table: retry_engine.
#include "engine/engine_commands.hpp"

#include "engine/engine_install.hpp"

namespace pxl {

void register_engine_commands(CommandTable& t, std::function<nlohmann::json()> format_list) {
  t.add("retry_engine",
        Command{CommandKind::async, {},
                [format_list = std::move(format_list)](AppState& app,
                                                       const nlohmann::json&) -> CommandResult {
                  // The format list is asked for only after ensure_engine has succeeded, so the
                  // answer is built after the installation; on failure its error text is returned
                  // and format_list is not called.
                  auto installed = ensure_engine(app);
                  if (!installed) return std::unexpected(installed.error());
                  return format_list();
                }});
}

}  // namespace pxl

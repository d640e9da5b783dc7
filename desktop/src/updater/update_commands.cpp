// The update commands of the command table: check_update and install_update.
#include "app/app_info.hpp"
#include "updater/update_commands.hpp"
#include "updater/ready_update.hpp"
#include "updater/update_check.hpp"

namespace pxl {

// Adds two handlers to the command table, one that runs a check and one that starts the held
// installer and then quits the program. The check's reply takes its state from the outcome but its
// version from a separate read of the ready update, null when there is none.
void register_update_commands(CommandTable& t) {
  t.add("check_update",
        Command{CommandKind::async, {}, [](AppState& app, const nlohmann::json&) -> CommandResult {
                  UpdateOutcome outcome = check_for_update(app);
                  auto update = ready_update();
                  return nlohmann::json{
                      {"state", outcome_text(outcome)},
                      {"current", app::VERSION},
                      {"ready", update ? nlohmann::json(update->version) : nlohmann::json()}};
                }});
  t.add("install_update",
        Command{CommandKind::sync, {}, [](AppState& app, const nlohmann::json&) -> CommandResult {
                  auto started = start_ready_installer();
                  // Returning here keeps the program running when the installer could not be
                  // started.
                  if (!started) return std::unexpected(started.error());
                  if (app.desktop) app.desktop->quit(0);
                  return nlohmann::json();
                }});
}

}  // namespace pxl

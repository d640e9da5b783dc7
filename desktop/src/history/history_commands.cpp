// The history commands of the command table.
#include "history/history.hpp"
#include "history/history_commands.hpp"

namespace pxl {

void register_history_commands(CommandTable& t) {
  using enum CommandKind;
  // On the task pool: a list looks up every entry's file, a change writes the file (synced), and
  // either may wait for a batch's scheduled write; none of it belongs on the window's thread.
  t.add("history_list", Command{async, {}, [](AppState&, const nlohmann::json&) -> CommandResult {
                                  return history_list();
                                }});
  t.add("history_remove",
        Command{async, {{"file", ArgType::text}},
                [](AppState&, const nlohmann::json& args) -> CommandResult {
                  history_remove(args["file"].get<std::string>());
                  return nullptr;
                }});
  t.add("history_clear", Command{async, {}, [](AppState&, const nlohmann::json&) -> CommandResult {
                                   history_clear();
                                   return nullptr;
                                 }});
}

}  // namespace pxl

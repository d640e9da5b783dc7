// The history commands of the command table.
#include "history/history.hpp"
#include "history/history_commands.hpp"

namespace pxl {

void register_history_commands(CommandTable& t) {
  using enum CommandKind;
  t.add("history_list", Command{sync, {}, [](AppState&, const nlohmann::json&) -> CommandResult {
                                  return history_list();
                                }});
  t.add("history_remove",
        Command{sync, {{"file", ArgType::text}},
                [](AppState&, const nlohmann::json& args) -> CommandResult {
                  history_remove(args["file"].get<std::string>());
                  return nullptr;
                }});
  t.add("history_clear", Command{sync, {}, [](AppState&, const nlohmann::json&) -> CommandResult {
                                   history_clear();
                                   return nullptr;
                                 }});
}

}  // namespace pxl

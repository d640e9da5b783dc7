// The command table: the fifteen commands the page may call, their argument decoding (done
// once, here, with the wording for unknown commands and malformed arguments), and dispatch of
// sync commands on the calling thread and async ones on the task pool.
#pragma once

#include <expected>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "main/app_state.hpp"

namespace pxl {

using CommandResult = std::expected<nlohmann::json, std::string>;
using CommandDone = std::function<void(CommandResult)>;

enum class CommandKind { sync, async };

enum class ArgType {
  any,            // any JSON value
  boolean,        // true or false
  optional_bool,  // true, false, null, or absent
  text,           // a string
  texts,          // an array of strings
  ids,            // an array of unsigned 64-bit integers
  items,          // an array of {id, path} (or [id, path])
};

struct ArgSpec {
  std::string key;
  ArgType type;
};

struct Command {
  CommandKind kind = CommandKind::sync;
  std::vector<ArgSpec> args;
  // Gets the decoded arguments: an object holding every declared key (optional ones may be
  // null), items normalised to {id, path} objects.
  std::function<CommandResult(AppState&, const nlohmann::json&)> run;
};

class CommandTable {
 public:
  void add(const std::string& name, Command command);
  const Command* find(const std::string& name) const;
  bool is_async(const std::string& name) const;
  // Answers through `done`: sync commands before returning, async ones later from the pool.
  void dispatch(AppState& app, const std::string& name, const nlohmann::json& args,
                CommandDone done) const;
  std::vector<std::string> names() const;

 private:
  std::map<std::string, Command> commands_;
};

// Checks and normalises the arguments of `name`; the error is the text the page shows.
std::expected<nlohmann::json, std::string> decode_args(const std::string& name,
                                                       const Command& command,
                                                       const nlohmann::json& args);

// The table with all fifteen commands.
CommandTable build_command_table();

// Each feature registers its own commands over the "not available yet" placeholders.
void register_conversion_commands(CommandTable& t);  // convert, cancel, probe_files
void register_history_commands(CommandTable& t);     // history_list, history_remove, history_clear
void register_engine_commands(CommandTable& t);      // retry_engine
void register_update_commands(CommandTable& t);      // check_update, install_update
void register_desktop_commands(CommandTable& t);     // pick_files, choose_folder, open_path, open_url

// get_state, exposed for hosts that need the state without the table.
nlohmann::json get_state(AppState& app);

}  // namespace pxl

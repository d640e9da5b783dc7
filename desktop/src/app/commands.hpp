// The command table by which features register what the page may call: argument decoding (done
// once, here, with the wording for unknown commands and malformed arguments), and dispatch of
// sync commands on the calling thread and async ones on the task pool.
#pragma once

#include <expected>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app_state.hpp"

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

}  // namespace pxl

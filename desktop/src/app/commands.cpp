// Command dispatch and argument decoding.
#include "app/commands.hpp"

#include "util/task_pool.hpp"

namespace pxl {
namespace {

// Shared wording for an argument of the wrong type; a missing one gets its own sentence in
// decode_args.
std::string malformed(const std::string& command, const std::string& key, const char* expected) {
  return "The command " + command + " got a malformed argument " + key + ": expected " +
         expected + ".";
}

// The JSON library stores an integer as signed or unsigned depending on how the value was made, so
// a signed 5 passes as well. Negative numbers and floating-point values such as 3.0 do not.
bool is_u64(const nlohmann::json& v) {
  return v.is_number_unsigned() || (v.is_number_integer() && v.get<int64_t>() >= 0);
}

}  // namespace

// Adding a name again replaces the earlier command.
void CommandTable::add(const std::string& name, Command command) {
  commands_[name] = std::move(command);
}

// The pointer refers to the entry inside the map. Adding other names leaves it valid, because map
// nodes do not move.
const Command* CommandTable::find(const std::string& name) const {
  auto it = commands_.find(name);
  return it == commands_.end() ? nullptr : &it->second;
}

// An unknown name counts as not async; dispatch answers such a name on the calling thread too.
bool CommandTable::is_async(const std::string& name) const {
  auto* c = find(name);
  return c && c->kind == CommandKind::async;
}

// The names come out sorted, since the map is ordered by key.
std::vector<std::string> CommandTable::names() const {
  std::vector<std::string> out;
  for (const auto& [name, _] : commands_) out.push_back(name);
  return out;
}

// Builds a new object from the declared arguments alone, so undeclared keys are silently dropped.
// Null arguments count as an empty object, which is enough for a command without required
// arguments. The first problem found, in declaration order, ends the decoding.
std::expected<nlohmann::json, std::string> decode_args(const std::string& name,
                                                       const Command& command,
                                                       const nlohmann::json& args) {
  if (!args.is_null() && !args.is_object()) {
    return std::unexpected("The command " + name + " got malformed arguments: expected an object.");
  }
  nlohmann::json out = nlohmann::json::object();
  for (const auto& arg : command.args) {
    const nlohmann::json* v = nullptr;
    if (args.is_object()) {
      auto it = args.find(arg.key);
      if (it != args.end()) v = &*it;
    }
    // Optional values are settled before the check for missing ones. Absent and null both become
    // null, so a command can index the key without looking for it first.
    if (arg.type == ArgType::optional_bool) {
      if (v && !v->is_null() && !v->is_boolean()) {
        return std::unexpected(malformed(name, arg.key, "true, false or null"));
      }
      out[arg.key] = v ? *v : nlohmann::json(nullptr);
      continue;
    }
    // Only an absent key is missing. A key that is present with null goes on to the type check,
    // where "any" accepts it and the other types refuse it.
    if (!v) {
      return std::unexpected("The command " + name + " is missing its argument " + arg.key + ".");
    }
    switch (arg.type) {
      case ArgType::any:
        out[arg.key] = *v;
        break;
      case ArgType::boolean:
        if (!v->is_boolean()) return std::unexpected(malformed(name, arg.key, "true or false"));
        out[arg.key] = *v;
        break;
      case ArgType::text:
        if (!v->is_string()) return std::unexpected(malformed(name, arg.key, "a text"));
        out[arg.key] = *v;
        break;
      case ArgType::texts: {
        if (!v->is_array()) return std::unexpected(malformed(name, arg.key, "an array of texts"));
        for (const auto& e : *v) {
          if (!e.is_string()) {
            return std::unexpected(malformed(name, arg.key, "an array of texts"));
          }
        }
        out[arg.key] = *v;
        break;
      }
      case ArgType::ids: {
        const char* what = "an array of non-negative integers";
        if (!v->is_array()) return std::unexpected(malformed(name, arg.key, what));
        for (const auto& e : *v) {
          if (!is_u64(e)) return std::unexpected(malformed(name, arg.key, what));
        }
        out[arg.key] = *v;
        break;
      }
      // Both spellings end up the same: [7, "/a.png"] and {"id": 7, "path": "/a.png"} each give
      // {id: 7, path: "/a.png"}. Other keys of a record are left out, and one bad record rejects
      // the whole argument.
      case ArgType::items: {
        const char* what = "an array of {id, path} records";
        if (!v->is_array()) return std::unexpected(malformed(name, arg.key, what));
        nlohmann::json items = nlohmann::json::array();
        for (const auto& e : *v) {
          const nlohmann::json* id = nullptr;
          const nlohmann::json* path = nullptr;
          if (e.is_object()) {
            if (auto it = e.find("id"); it != e.end()) id = &*it;
            if (auto it = e.find("path"); it != e.end()) path = &*it;
          } else if (e.is_array() && e.size() == 2) {
            id = &e[0];
            path = &e[1];
          }
          if (!id || !path || !is_u64(*id) || !path->is_string()) {
            return std::unexpected(malformed(name, arg.key, what));
          }
          items.push_back({{"id", id->get<uint64_t>()}, {"path", *path}});
        }
        out[arg.key] = std::move(items);
        break;
      }
      case ArgType::optional_bool:
        break;
    }
  }
  return out;
}

void CommandTable::dispatch(AppState& app, const std::string& name, const nlohmann::json& args,
                            CommandDone done) const {
  const Command* command = find(name);
  if (!command) {
    done(std::unexpected("Unknown command: " + name + "."));
    return;
  }
  // Decoding happens on the calling thread for async commands as well, so their argument errors
  // are answered before dispatch returns.
  auto decoded = decode_args(name, *command, args);
  if (!decoded) {
    done(std::unexpected(decoded.error()));
    return;
  }
  // An async run can outlive this call, so the name, arguments and callback are owned by the
  // closure. The app is held by reference and the command by pointer into the table; both must
  // stay alive until the task ends.
  auto run = [&app, command, name, decoded = std::move(*decoded), done = std::move(done)]() {
    CommandResult result;
    // Anything thrown becomes an error result, so the caller still gets an answer. The callback is
    // called outside the try block, so an exception from it is not taken for a failed command and
    // answered a second time.
    try {
      result = command->run(app, decoded);
    } catch (const std::exception& e) {
      result = std::unexpected("The command " + name + " failed: " + e.what());
    } catch (...) {
      result = std::unexpected("The command " + name + " failed.");
    }
    done(std::move(result));
  };
  if (command->kind == CommandKind::sync) {
    run();
  } else {
    spawn_task(std::move(run));
  }
}

}  // namespace pxl

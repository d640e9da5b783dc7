// The fifteen commands: names, kinds, arguments, and the handlers behind them.
#include <optional>

#include "main/command_table.hpp"

#include "app/app_info.hpp"
#include "app/desktop_commands.hpp"
#include "convert/conversion_commands.hpp"
#include "convert/formats.hpp"
#include "engine/engine_commands.hpp"
#include "engine/engine_program.hpp"
#include "history/history_commands.hpp"
#include "updater/ready_update.hpp"
#include "updater/update_commands.hpp"
#include "util/text.hpp"

namespace pxl {
namespace {

// Keeps the kind and argument list it is given, so a placeholder is declared just like a working
// command. The handler ignores both the state and the arguments and answers with the error text.
Command not_available(CommandKind kind, std::vector<ArgSpec> args) {
  return Command{kind, std::move(args), [](AppState&, const nlohmann::json&) -> CommandResult {
                   return std::unexpected(std::string("This is not available yet."));
                 }};
}

}  // namespace

nlohmann::json get_state(AppState& app) {
  Settings settings = app.settings->copy();
  nlohmann::json state = nlohmann::json::object();
  state["app"] = app::NAME;
  state["version"] = app::VERSION;
  state["developer"] = app::DEVELOPER;
  state["site"] = app::SITE;
  // Installed by the package manager: it supplies the engine and the updates.
  state["packaged"] = app.packaged;
  state["settings"] = settings_to_json(settings);
  nlohmann::json engine = engine_description();
  state["engine_ready"] = !engine.is_null();
  state["engine"] = engine;
  state["formats"] = format_list();
  auto update = ready_update();
  state["update_ready"] = update ? nlohmann::json(update->version) : nlohmann::json(nullptr);
  auto page = env_unicode("PXL_PAGE");
  state["start_page"] = page ? nlohmann::json(*page) : nlohmann::json(nullptr);
  return state;
}

// The handlers written out here capture nothing and get AppState at each call, so the table can be
// built without one.
CommandTable build_command_table() {
  using enum CommandKind;
  CommandTable t;
  // Every name is known from the start; features that are not built yet say so plainly.
  t.add("convert", not_available(sync, {{"items", ArgType::items}}));
  t.add("cancel", not_available(sync, {{"ids", ArgType::ids}}));
  t.add("probe_files", not_available(async, {{"paths", ArgType::texts}}));
  t.add("retry_engine", not_available(async, {}));
  t.add("history_list", not_available(async, {}));
  t.add("history_remove", not_available(async, {{"file", ArgType::text}}));
  t.add("history_clear", not_available(async, {}));
  t.add("check_update", not_available(async, {}));
  t.add("install_update", not_available(sync, {}));
  t.add("pick_files", not_available(async, {{"folder", ArgType::boolean}}));
  t.add("choose_folder", not_available(async, {}));
  // `play` may be left out or null, while `path` and `select` must be given.
  t.add("open_path", not_available(sync, {{"path", ArgType::text},
                                          {"select", ArgType::boolean},
                                          {"play", ArgType::optional_bool}}));
  t.add("open_url", not_available(sync, {{"url", ArgType::text}}));

  // On the task pool: the engine search may ask a program its version, and the format list runs
  // the engine's listings; the window's thread must not wait for either.
  t.add("get_state", Command{async, {}, [](AppState& app, const nlohmann::json&) -> CommandResult {
                               return get_state(app);
                             }});
  t.add("save_settings",
        Command{sync, {{"patch", ArgType::any}},
                [](AppState& app, const nlohmann::json& args) -> CommandResult {
                  std::optional<std::filesystem::path> kept;
                  // The patch is applied and the reply built inside one callback, so the page gets
                  // the settings as this patch left them, not as a later change might.
                  auto result = app.settings->with([&](Settings& s) {
                    s = save_settings_patch(s, args["patch"], is_format_id, &kept);
                    return nlohmann::json(settings_to_json(s));
                  });
                  // `kept` is set only when a damaged settings.json was put aside. The event goes
                  // out after with() has returned, so the sink is not called from inside the
                  // settings callback.
                  if (kept) emit_event(*app.events, events::damaged("settings.json", path_wire_text(*kept)));
                  return result;
                }});
  // The features come after the placeholders because they add the same names again, history_list
  // for one; run earlier, they would be followed by the placeholders.
  register_conversion_commands(t);
  register_history_commands(t);
  // Passed as a callable, so the engine's listings are not run just to evaluate this argument.
  register_engine_commands(t, [] { return format_list(); });
  register_update_commands(t);
  register_desktop_commands(t);
  return t;
}

}  // namespace pxl

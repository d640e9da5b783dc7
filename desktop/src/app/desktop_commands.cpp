// The desktop commands: the file and folder pickers, opening files and folders with the
// desktop, and opening https links in the browser.
#include <filesystem>

#include "app/desktop_commands.hpp"
#include "platform/launch_plan.hpp"

namespace pxl {
namespace {

void launch(AppState& app, const platform::LaunchPlan& plan) {
  if (plan.argv.empty() || !app.desktop) return;
  if (plan.fallback.empty()) {
    app.desktop->launch(plan.argv);
  } else {
    app.desktop->launch_or(plan.argv, plan.fallback);
  }
}

std::string absolute_path(const std::string& path) {
  if (path.empty()) return path;
  std::error_code ec;
  auto abs = std::filesystem::absolute(path, ec);
  return ec ? path : abs.string();
}

}  // namespace

void register_desktop_commands(CommandTable& t) {
  using enum CommandKind;
  t.add("pick_files", Command{async, {{"folder", ArgType::boolean}},
                              [](AppState& app, const nlohmann::json& args) -> CommandResult {
                                nlohmann::json out = nlohmann::json::array();
                                if (!app.desktop) return out;
                                for (auto& p : app.desktop->pick_files(args["folder"].get<bool>())) {
                                  out.push_back(std::move(p));
                                }
                                return out;
                              }});
  t.add("choose_folder", Command{async, {}, [](AppState& app, const nlohmann::json&) -> CommandResult {
                                   std::string start = app.settings->copy().folder;
                                   if (!app.desktop) return nullptr;
                                   auto chosen = app.desktop->choose_folder(start);
                                   if (!chosen) return nullptr;
                                   return *chosen;
                                 }});
  t.add("open_path", Command{sync,
                             {{"path", ArgType::text},
                              {"select", ArgType::boolean},
                              {"play", ArgType::optional_bool}},
                             [](AppState& app, const nlohmann::json& args) -> CommandResult {
                               std::string path = absolute_path(args["path"].get<std::string>());
                               bool play = args["play"].is_boolean() && args["play"].get<bool>();
                               auto plan = platform::open_path_plan(
                                   path, args["select"].get<bool>(), play, platform::path_kind(path));
                               launch(app, plan);
                               return nullptr;
                             }});
  t.add("open_url", Command{sync, {{"url", ArgType::text}},
                            [](AppState& app, const nlohmann::json& args) -> CommandResult {
                              launch(app, platform::open_url_plan(args["url"].get<std::string>()));
                              return nullptr;
                            }});
}

}  // namespace pxl

// The desktop commands: the file and folder pickers, opening files and folders with the
// desktop, and opening https links in the browser.
#include <filesystem>

#include "app/desktop_commands.hpp"
#include "platform/launch_plan.hpp"
#include "platform/text.hpp"
#include "util/settings.hpp"
#include "util/text.hpp"

namespace pxl {
namespace {

// Registers the page's picker and opening commands, each a lambda that gets already decoded
// arguments and works through `app.desktop`. The pickers are async because their dialogs block,
// while the two opening commands run on the calling thread. `open_path` makes the text absolute,
// finds out what kind of thing is there, settles a missing path and only then builds a launch plan
// from the kind. Without a desktop host the pickers answer as if cancelled and nothing is
// launched.
void launch(AppState& app, const platform::LaunchPlan& plan) {
  if (plan.argv.empty() || !app.desktop) return;
  // Only a plan with a fallback needs `launch_or`, which has to watch how the first program ends.
  if (plan.fallback.empty()) {
    app.desktop->launch(plan.argv);
  } else {
    app.desktop->launch_or(plan.argv, plan.fallback);
  }
}

// The exact path a wire text stands for, made absolute.
std::string absolute_path(const std::string& text) {
  const std::filesystem::path path = path_from_wire(text);
  // Empty text stays empty rather than becoming the working folder; `open_path` tests for that.
  if (path.empty()) return {};
  std::error_code ec;
  auto abs = std::filesystem::absolute(path, ec);
  return platform::path_bytes(ec ? path : abs);
}

// Compares text only, without touching the disk, so it works for missing paths and follows no
// links: "/a/b/../c" equals "/a/c", but "/a/c/" does not.
bool same_path(const std::string& a, const std::string& b) {
  return platform::path_from_bytes(a).lexically_normal() ==
         platform::path_from_bytes(b).lexically_normal();
}

// What a path that is not there means: the default output folder is simply not made yet (a fresh
// install), anything else was moved or deleted. The error is the page's text.
std::expected<platform::PathKind, std::string> settle_missing(const std::string& path) {
  // Compared with the default folder, not the one now in the settings, so a missing custom folder
  // gets the error below.
  if (same_path(path, absolute_path(default_settings().folder))) {
    std::error_code ec;
    std::filesystem::create_directories(platform::path_from_bytes(path), ec);
    // A folder that appeared in the meantime is no error here; a failed creation falls through to
    // the message.
    if (!ec) return platform::PathKind::folder;
  }
  std::string name = file_name_text(platform::path_from_bytes(path).lexically_normal());
  if (name.empty()) name = path_text(platform::path_from_bytes(path));
  return std::unexpected("\u201c" + name +
                         "\u201d is no longer there \u2014 it was moved or deleted.");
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
                                   // Works on a copy, so the settings lock is not held while the
                                   // dialog is open.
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
                               // `play` may be null, on which `get<bool>` would throw, hence the
                               // type check first.
                               bool play = args["play"].is_boolean() && args["play"].get<bool>();
                               auto kind = platform::path_kind(path);
                               if (kind == platform::PathKind::missing && !path.empty()) {
                                 auto settled = settle_missing(path);
                                 if (!settled) return std::unexpected(settled.error());
                                 // The kind is now folder, so the play branch is skipped and the
                                 // new folder is opened.
                                 kind = *settled;
                               }
                               if (play && kind == platform::PathKind::file && app.desktop) {
                                 auto usual = platform::open_path_plan(path, false, true, kind);
                                 // Second plan with `select` set, for when no other program takes
                                 // the file.
                                 auto show = platform::open_path_plan(path, true, false, kind);
                                 app.desktop->open_file(path, usual.argv, show.argv, show.fallback);
                                 return nullptr;
                               }
                               launch(app, platform::open_path_plan(
                                               path, args["select"].get<bool>(), play, kind));
                               return nullptr;
                             }});
  t.add("open_url", Command{sync, {{"url", ArgType::text}},
                            [](AppState& app, const nlohmann::json& args) -> CommandResult {
                              // An empty plan starts nothing, and the page still gets null.
                              launch(app, platform::open_url_plan(args["url"].get<std::string>()));
                              return nullptr;
                            }});
}

}  // namespace pxl

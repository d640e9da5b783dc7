// The desktop window's entry points for the process entry: the event sink and desktop
// services it hands to AppState, building the application context, and running the window.
// No GTK type appears here, so the process entry stays free of GUI headers.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "app/app_state.hpp"
#include "app/commands.hpp"

namespace pxl::shell {

// What the window needs before it is created: the command table and the web view's profile.
struct Context {
  CommandTable commands;
  std::filesystem::path profile_dir;
  // The page's Content-Security-Policy: own files only, its inline scripts by their digest.
  std::string csp;
};

// Chooses how the window draws (graphics card or software) and prepares GTK for it; returns the
// reason, one line. Call first thing in the process: it may set environment variables, which is
// only safe while no other thread runs.
std::string prepare_rendering();

// Pushes events from any thread; they reach the page on the main thread, in order.
std::shared_ptr<EventSink> make_event_sink();
// Real dialogs (run on the main thread while the caller waits), detached program starts, quit.
std::shared_ptr<Desktop> make_desktop();

// Builds the context around the command table; runs on the start-up thread with the large stack
// (no GTK calls here).
std::expected<Context, std::string> build_context(CommandTable commands);

// The process's setup step, given the way to set the window title.
using SetupStep =
    std::function<void(AppState& app, const std::function<void(const std::string&)>& set_title)>;

// Opens the display; the first start of the user session then opens the window, runs the setup
// step and the event loop, and adds the files named in `argv` (and those of every later start)
// like PXL_ADD's. A later start hands its files to the running window and ends. Ends the process
// when the window closes (exit code 0). Returns only when the display cannot be opened, with
// the reason.
std::string run(AppState& app, Context context, const SetupStep& setup, int argc, char** argv);

}  // namespace pxl::shell

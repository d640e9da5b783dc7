// Start-up without the window: building AppState (HTTP client, settings), and the setup step
// that starts the three background tasks and sets the window title.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_state.hpp"

namespace pxl {

// Steps 1-3 of start-up: the HTTP client (its failure text is returned), the settings, AppState.
std::expected<AppState, std::string> make_app_state(std::shared_ptr<EventSink> events,
                                                    std::shared_ptr<Desktop> desktop);

// PXL_ADD's value split at every "|", empty pieces dropped, nothing trimmed.
std::vector<std::string> split_add_paths(std::string_view value);

// The add task: when PXL_ADD holds valid Unicode, waits `delay`, then pushes "add".
void start_add_task(AppState& app, std::chrono::milliseconds delay = std::chrono::milliseconds(2500));
// The engine start-up task: installs the engine when needed, then pushes "formats".
void start_engine_task(AppState& app);
// The update loop: first check after 20 s, then every 6 hours.
void start_update_loop(AppState& app);

// The setup step: the three tasks (not awaited), then the window title through `set_title`.
void run_setup(AppState& app, const std::function<void(const std::string&)>& set_title);

}  // namespace pxl

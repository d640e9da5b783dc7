// Background tasks of the setup step.
#include "main/setup.hpp"

#include <thread>

#include "engine/engine_install.hpp"
#include "history/history.hpp"
#include "convert/formats.hpp"
#include "app/app_info.hpp"
#include "platform/env.hpp"
#include "platform/installation.hpp"
#include "platform/text.hpp"
#include "updater/update_check.hpp"
#include "util/task_pool.hpp"
#include "util/text.hpp"

namespace pxl {

std::expected<AppState, std::string> make_app_state(std::shared_ptr<EventSink> events,
                                                    std::shared_ptr<Desktop> desktop) {
  auto http = HttpClient::create();
  if (!http) return std::unexpected("http client " + http.error());
  AppState app;
  app.http = std::move(*http);
  std::optional<std::filesystem::path> kept;
  app.settings = std::make_shared<SharedSettings>(load_settings(&kept));
  app.events = std::move(events);
  app.desktop = std::move(desktop);
  app.packaged = platform::installed_by_package();
  // The page hears of it once it listens (events wait for it).
  if (kept) emit_event(*app.events, events::damaged("settings.json", path_wire_text(*kept)));
  set_history_events(app.events);
  return app;
}

std::vector<std::string> split_add_paths(std::string_view value) {
  // The value's bytes are the paths' bytes: each leaves as its wire text.
  std::vector<std::string> paths;
  for (auto piece : split_nonempty(value, '|')) {
    paths.push_back(path_wire_text(platform::path_from_bytes(piece)));
  }
  return paths;
}

void start_add_task(AppState& app, std::chrono::milliseconds delay) {
  auto value = platform::env_raw("PXL_ADD");
  if (!value) return;
  auto events = app.events;
  spawn_task([events, value = *value, delay] {
    std::this_thread::sleep_for(delay);
    bool autoconvert = env_unicode("PXL_AUTOCONVERT").has_value();
    emit_event(*events, events::add(split_add_paths(value), autoconvert));
  });
}

void start_engine_task(AppState& app) {
  spawn_task([app]() mutable {
    // The result is not used: a failure has already been shown through the "engine" events.
    if (!platform::env_is_set("PXL_NO_ENGINE")) (void)ensure_engine(app);
    emit_event(*app.events, events::formats(format_list()));
  });
}

void start_update_loop(AppState& app) {
  spawn_task([app] {
    using namespace std::chrono_literals;
    run_update_loop(app, 20s, 21600s, std::stop_token());
  });
}

void run_setup(AppState& app, const std::function<void(const std::string&)>& set_title) {
  start_engine_task(app);
  start_add_task(app);
  // The package manager updates a packaged program; there is nothing to check for here.
  if (!app.packaged) start_update_loop(app);
  if (set_title) set_title(app::WINDOW_TITLE);
}

}  // namespace pxl

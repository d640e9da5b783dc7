// AppState: the record handed to every command and background task (the application handle):
// the shared HTTP client, the live settings behind their lock, the event sink and the desktop
// services of whatever hosts the core (the window, the test bridge, the command line).
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/events.hpp"
#include "util/http_client.hpp"
#include "util/settings.hpp"

namespace pxl {

// What only a desktop host can do. The window implements it with real dialogs; headless hosts
// answer as a cancelled dialog would.
class Desktop {
 public:
  virtual ~Desktop() = default;
  // Blocking; called on a pool thread, never on the window's main thread.
  virtual std::vector<std::string> pick_files(bool folder) = 0;
  virtual std::optional<std::string> choose_folder(const std::string& start) = 0;
  // Starts an outside program without waiting for it (opening files, folders and links).
  virtual void launch(const std::vector<std::string>& argv) = 0;
  // Starts argv; when it cannot be started or exits non-zero, starts `fallback` instead (so
  // waits for argv in the background). Hosts that never run programs record argv alone.
  virtual void launch_or(const std::vector<std::string>& argv,
                         const std::vector<std::string>& fallback) {
    (void)fallback;
    launch(argv);
  }
  // Opens a file for viewing with the desktop's program for its type, never this program itself;
  // where no other program takes it, starts `show` (the file in its folder), or `show_fallback`
  // when that fails. Hosts that never run programs record `usual` (the plain way to open it).
  virtual void open_file(const std::string& path, const std::vector<std::string>& usual,
                         const std::vector<std::string>& show,
                         const std::vector<std::string>& show_fallback) {
    (void)path;
    (void)show;
    (void)show_fallback;
    launch(usual);
  }
  // Ends the program with `code` (after starting an installer).
  virtual void quit(int code) = 0;
};

class SharedSettings {
 public:
  explicit SharedSettings(Settings s) : settings_(std::move(s)) {}
  Settings copy() const {
    std::lock_guard lock(mu_);
    return settings_;
  }
  // Runs `f` with the record while holding the lock, returning what `f` returns.
  template <class F>
  auto with(F&& f) {
    std::lock_guard lock(mu_);
    return f(settings_);
  }

 private:
  mutable std::mutex mu_;
  Settings settings_;
};

struct AppState {
  std::shared_ptr<HttpClient> http;
  std::shared_ptr<SharedSettings> settings;
  std::shared_ptr<EventSink> events;
  std::shared_ptr<Desktop> desktop;
  // Installed by the system's package manager: the system's ImageMagick is the only engine and
  // the package manager brings updates, so nothing is downloaded.
  bool packaged = false;
};

}  // namespace pxl

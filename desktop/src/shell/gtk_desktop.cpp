// The window's desktop services: file and folder dialogs (shown on the main thread while the
// calling pool thread waits), programs started detached, and ending the process.
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>

#include "app/app_info.hpp"
#include "convert/formats.hpp"
#include "platform/launch.hpp"
#include "shell/shell_internal.hpp"
#include "shell/viewer.hpp"
#include "util/task_pool.hpp"
#include "util/text.hpp"

namespace pxl::shell {
namespace {

// Lets a pool thread ask the user for paths and sleep until the main thread has them. run_dialog
// posts a Request to show_dialog; when the user responds, on_response collects the paths and
// answer stores them here, under `mu`, and wakes the sleeper. GtkDesktop builds its file and
// folder choices on this, with an empty list meaning that nothing was chosen. Dialogs must not be
// asked for on the main thread: it would wait for work that only it can do.
struct DialogWait {
  std::mutex mu;
  std::condition_variable cv;
  bool answered = false;
  std::vector<std::string> paths;
};

// The chosen path's wire text, which leads back to its exact bytes.
std::string path_text(GFile* file) {
  // Null for a file without a local path; the empty text returned then is dropped by on_response.
  gchar* path = g_file_get_path(file);
  if (!path) return {};
  std::string out = path_wire_text(std::filesystem::path(path));
  g_free(path);
  return out;
}

void answer(const std::shared_ptr<DialogWait>& wait, std::vector<std::string> paths) {
  std::lock_guard lock(wait->mu);
  wait->paths = std::move(paths);
  wait->answered = true;
  wait->cv.notify_all();
}

// Lives on the heap from run_dialog until on_response, which frees it.
struct Request {
  std::string title;
  GtkFileChooserAction action;
  bool multiple;
  bool image_filters;
  // Wire text of the folder to open in; empty leaves that to the chooser.
  std::string start;
  std::shared_ptr<DialogWait> wait;
};

// Main thread only: one chooser at a time, and the folder the last one was left in.
bool chooser_open = false;
std::string last_folder;

// Where a chooser for images opens: the folder last used, else Pictures, else home.
std::string images_start() {
  if (!last_folder.empty() && std::filesystem::is_directory(last_folder)) return last_folder;
  const char* pictures = g_get_user_special_dir(G_USER_DIRECTORY_PICTURES);
  if (pictures && std::filesystem::is_directory(pictures)) return pictures;
  return g_get_home_dir();
}

void remember_folder(GFile* chosen) {
  GFile* folder = g_file_get_parent(chosen);
  if (!folder) return;
  if (gchar* path = g_file_get_path(folder)) {
    last_folder = path;
    g_free(path);
  }
  g_object_unref(folder);
}

void on_response(GtkNativeDialog* dialog, int response, gpointer data) {
  std::unique_ptr<Request> request(static_cast<Request*>(data));
  chooser_open = false;
  std::vector<std::string> paths;
  if (response == GTK_RESPONSE_ACCEPT) {
    GListModel* files = gtk_file_chooser_get_files(GTK_FILE_CHOOSER(dialog));
    for (guint i = 0; i < g_list_model_get_n_items(files); ++i) {
      auto* file = G_FILE(g_list_model_get_item(files, i));
      std::string p = path_text(file);
      if (!p.empty()) paths.push_back(std::move(p));
      // The next chooser for images opens where this one found them.
      if (i == 0 && request->start.empty()) remember_folder(file);
      g_object_unref(file);
    }
    g_object_unref(files);
  }
  gtk_native_dialog_destroy(dialog);
  g_object_unref(dialog);
  answer(request->wait, std::move(paths));
}

GtkFileFilter* images_filter() {
  GtkFileFilter* filter = gtk_file_filter_new();
  gtk_file_filter_set_name(filter, "Images");
  // Suffixes match in any letter case, so "PHOTO.JPG" is offered too.
  for (auto ext : FOLDER_IMAGE_EXTENSIONS) gtk_file_filter_add_suffix(filter, std::string(ext).c_str());
  return filter;
}

GtkFileFilter* all_files_filter() {
  GtkFileFilter* filter = gtk_file_filter_new();
  gtk_file_filter_set_name(filter, "All files");
  gtk_file_filter_add_pattern(filter, "*");
  return filter;
}

// Main thread. Attached to the window and modal, as a desktop program's choosers are; a second
// request while one is open is answered as a cancelled chooser.
void show_dialog(Request* request) {
  if (chooser_open) {
    answer(request->wait, {});
    delete request;
    return;
  }
  chooser_open = true;
  bool folder = request->action == GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER;
  Window* w = window();
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
      request->title.c_str(), w ? w->window : nullptr, request->action,
      folder ? "_Select" : "_Open", "_Cancel");
  auto* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  gtk_file_chooser_set_select_multiple(chooser, request->multiple);
  if (request->image_filters) {
    GtkFileFilter* images = images_filter();
    GtkFileFilter* all = all_files_filter();
    gtk_file_chooser_add_filter(chooser, images);
    gtk_file_chooser_add_filter(chooser, all);
    gtk_file_chooser_set_filter(chooser, images);
    g_object_unref(images);
    g_object_unref(all);
  }
  std::string start_path =
      request->start.empty() ? images_start() : path_from_wire(request->start).string();
  if (!start_path.empty()) {
    GFile* start = g_file_new_for_path(start_path.c_str());
    gtk_file_chooser_set_current_folder(chooser, start, nullptr);  // a missing folder is skipped
    g_object_unref(start);
  }
  g_signal_connect(dialog, "response", G_CALLBACK(on_response), request);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

// Pool thread: hands the dialog to the main thread and waits for its answer.
std::vector<std::string> run_dialog(Request request) {
  auto wait = std::make_shared<DialogWait>();
  request.wait = wait;
  auto* owned = new Request(std::move(request));
  post_to_main([owned] { show_dialog(owned); });
  std::unique_lock lock(wait->mu);
  // The flag covers both a wake-up without cause and an answer that came before the wait began.
  wait->cv.wait(lock, [&] { return wait->answered; });
  return std::move(wait->paths);
}

class GtkDesktop : public Desktop {
 public:
  std::vector<std::string> pick_files(bool folder) override {
    if (folder) {
      auto chosen = run_dialog({"Add a folder of images", GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER,
                                false, false, {}, nullptr});
      // Empty when the user cancelled; otherwise only one folder is possible, as multiple choice
      // is off.
      if (chosen.empty()) return {};
      return {chosen.front()};
    }
    return run_dialog({"Add images", GTK_FILE_CHOOSER_ACTION_OPEN, true, true, {}, nullptr});
  }

  std::optional<std::string> choose_folder(const std::string& start) override {
    auto chosen = run_dialog({"Save converted files to", GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER,
                              false, false, start, nullptr});
    if (chosen.empty()) return std::nullopt;
    return chosen.front();
  }

  void launch(const std::vector<std::string>& argv) override {
    (void)platform::spawn_detached(argv);  // a program that cannot be started is ignored
  }

  void launch_or(const std::vector<std::string>& argv,
                 const std::vector<std::string>& fallback) override {
    // run_to_exit waits for the program to end, so it runs as a task and the caller goes on at
    // once. The lists are copied because the caller's may be gone by then.
    spawn_task([argv, fallback] {
      if (platform::run_to_exit(argv) != 0) (void)platform::spawn_detached(fallback);
    });
  }

  void open_file(const std::string& path, const std::vector<std::string>&,
                 const std::vector<std::string>& show,
                 const std::vector<std::string>& show_fallback) override {
    spawn_task([path, show, show_fallback] {
      GAppInfo* viewer = viewer_for(path, std::string(app::IDENTIFIER) + ".desktop");
      bool opened = false;
      if (viewer) {
        GFile* file = g_file_new_for_path(path.c_str());
        GList files{file, nullptr, nullptr};
        opened = g_app_info_launch(viewer, &files, nullptr, nullptr);
        g_object_unref(file);
        g_object_unref(viewer);
      }
      if (opened) return;
      if (platform::run_to_exit(show) != 0) (void)platform::spawn_detached(show_fallback);
    });
  }

  // Starting an installer ends the program the one clean way.
  void quit(int code) override {
    post_to_main([code] { shut_down(code); });
  }
};

}  // namespace

std::shared_ptr<Desktop> make_desktop() { return std::make_shared<GtkDesktop>(); }

}  // namespace pxl::shell

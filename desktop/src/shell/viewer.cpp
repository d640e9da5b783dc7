/*
 * Chooses a program to open a file: GIO names the file's content type, then the default, the
 * recommended and the fallback programs are tried in that order, passing over `self_id` each time.
 * A file whose type cannot be read gives null.
 */
#include "shell/viewer.hpp"

namespace pxl::shell {
namespace {

bool is_self(GAppInfo* app, const std::string& self_id) {
  const char* id = g_app_info_get_id(app);
  // A program without a desktop id counts as another program.
  return id && self_id == id;
}

// The first program of `list` other than this one, referenced; the list is freed.
GAppInfo* first_other(GList* list, const std::string& self_id) {
  GAppInfo* found = nullptr;
  for (GList* l = list; l && !found; l = l->next) {
    auto* app = G_APP_INFO(l->data);
    // The extra reference keeps the match alive when the whole list is freed below.
    if (!is_self(app, self_id)) found = G_APP_INFO(g_object_ref(app));
  }
  g_list_free_full(list, g_object_unref);
  return found;
}

}  // namespace

GAppInfo* viewer_for(const std::string& path, const std::string& self_id) {
  GFile* file = g_file_new_for_path(path.c_str());
  GFileInfo* info = g_file_query_info(file, G_FILE_ATTRIBUTE_STANDARD_CONTENT_TYPE,
                                      G_FILE_QUERY_INFO_NONE, nullptr, nullptr);
  g_object_unref(file);
  if (!info) return nullptr;
  std::string type = g_file_info_get_content_type(info) ? g_file_info_get_content_type(info) : "";
  g_object_unref(info);
  if (type.empty()) return nullptr;
  GAppInfo* app = g_app_info_get_default_for_type(type.c_str(), FALSE);
  if (app && !is_self(app, self_id)) return app;
  // The default is `self_id` itself, so its reference is dropped before `app` is reused.
  if (app) g_object_unref(app);
  app = first_other(g_app_info_get_recommended_for_type(type.c_str()), self_id);
  if (!app) app = first_other(g_app_info_get_fallback_for_type(type.c_str()), self_id);
  return app;
}

}  // namespace pxl::shell

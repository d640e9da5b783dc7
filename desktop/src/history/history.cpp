// History store: no copy in memory; every operation is one read-modify-write of the file.
#include "history/history.hpp"

#include <chrono>
#include <mutex>
#include <vector>

#include "util/data_dir.hpp"
#include "util/json_file.hpp"
#include "util/text.hpp"

namespace fs = std::filesystem;

namespace pxl {
namespace {

std::mutex& history_lock() {
  static std::mutex m;
  return m;
}

std::vector<nlohmann::json> read_list() {
  auto v = read_json_file(history_path());
  if (!v || !v->is_array()) return {};
  return std::vector<nlohmann::json>(v->begin(), v->end());
}

bool entry_is(const nlohmann::json& e, const std::string& file) {
  if (!e.is_object()) return false;
  auto it = e.find("file");
  return it != e.end() && it->is_string() && it->get_ref<const std::string&>() == file;
}

void remove_file_entries(std::vector<nlohmann::json>& list, const std::string& file) {
  std::erase_if(list, [&](const nlohmann::json& e) { return entry_is(e, file); });
}

}  // namespace

void record_conversion(const fs::path& source, const fs::path& output,
                       const std::string& format_name) {
  std::error_code ec;
  uint64_t size = fs::file_size(output, ec);
  if (ec) size = 0;
  auto now = std::chrono::system_clock::now().time_since_epoch();
  uint64_t at = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now).count());
  std::string file = path_text(output);
  nlohmann::json entry = {{"name", file_name_text(output)}, {"file", file},
                          {"src", path_text(source)},       {"format", format_name},
                          {"size", size},                   {"at", at}};

  std::lock_guard lock(history_lock());
  auto list = read_list();
  remove_file_entries(list, file);
  list.insert(list.begin(), std::move(entry));
  if (list.size() > HISTORY_CAP) list.resize(HISTORY_CAP);
  write_json_list(list);
}

nlohmann::json history_list() {
  std::lock_guard lock(history_lock());
  nlohmann::json out = nlohmann::json::array();
  for (auto& e : read_list()) {
    // Hand-edited files may hold non-objects; the page can do nothing with them.
    if (!e.is_object()) continue;
    bool exists = false;
    if (auto it = e.find("file"); it != e.end() && it->is_string()) {
      std::error_code ec;
      exists = fs::exists(fs::path(it->get<std::string>()), ec);
    }
    e["exists"] = exists;
    out.push_back(std::move(e));
  }
  return out;
}

void history_remove(const std::string& file) {
  std::lock_guard lock(history_lock());
  auto list = read_list();
  remove_file_entries(list, file);
  write_json_list(list);
}

void history_clear() {
  std::lock_guard lock(history_lock());
  write_json_list({});
}

}  // namespace pxl

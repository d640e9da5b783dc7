// The conversion commands of the command table: convert, cancel, probe_files.
#include "convert/batch.hpp"
#include "convert/probe.hpp"
#include "convert/conversion_commands.hpp"
#include "util/text.hpp"

namespace pxl {
namespace {

// The very file probed under this id when the item's text is that file's (its wire text, or the
// text people read, which a look-alike name shares); otherwise the file the text leads to, so
// callers that did not probe the file still convert what they name.
std::filesystem::path source_of(uint64_t id, const std::string& text) {
  if (auto probed = probed_item_path(id)) {
    if (text == path_wire_text(*probed) || text == path_text(*probed)) return *probed;
  }
  return path_from_wire(text);
}

}  // namespace

void register_conversion_commands(CommandTable& t) {
  using enum CommandKind;
  t.add("convert", Command{sync, {{"items", ArgType::items}},
                           [](AppState& app, const nlohmann::json& args) -> CommandResult {
                             std::vector<JobItem> items;
                             for (const auto& i : args["items"]) {
                               const uint64_t id = i["id"].get<uint64_t>();
                               items.push_back({id, source_of(id, i["path"].get<std::string>())});
                             }
                             auto started = start_batch(app, std::move(items));
                             if (!started) return std::unexpected(started.error());
                             return nullptr;
                           }});
  t.add("cancel", Command{sync, {{"ids", ArgType::ids}},
                          [](AppState&, const nlohmann::json& args) -> CommandResult {
                            cancel_jobs(args["ids"].get<std::vector<uint64_t>>());
                            return nullptr;
                          }});
  t.add("probe_files", Command{async,
                               {{"paths", ArgType::texts}},
                               [](AppState& app, const nlohmann::json& args) -> CommandResult {
                                 bool more = false;
                                 std::vector<std::filesystem::path> paths;
                                 for (const auto& p : args["paths"])
                                   paths.push_back(path_from_wire(p.get<std::string>()));
                                 auto items = probe_files(paths, &more);
                                 // Said before the answer, so the page can tell the user.
                                 if (more)
                                   emit_event(*app.events, events::too_many_files(MAX_PROBE_FILES));
                                 return items;
                               }});
}

}  // namespace pxl

// The conversion commands of the command table: convert, cancel, probe_files.
#include "convert/batch.hpp"
#include "convert/probe.hpp"
#include "convert/conversion_commands.hpp"
#include "util/text.hpp"

namespace pxl {

void register_conversion_commands(CommandTable& t) {
  using enum CommandKind;
  t.add("convert", Command{sync, {{"items", ArgType::items}},
                           [](AppState& app, const nlohmann::json& args) -> CommandResult {
                             // By id: the very file that was probed, never one whose name merely
                             // reads the same. An id that is not known any more stays unresolved
                             // and its job says so.
                             std::vector<JobItem> items;
                             for (const auto& i : args["items"]) {
                               const uint64_t id = i["id"].get<uint64_t>();
                               items.push_back({id, probed_item_path(id)});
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

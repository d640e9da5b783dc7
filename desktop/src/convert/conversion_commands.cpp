// The conversion commands of the command table: convert, cancel, probe_files.
#include "convert/batch.hpp"
#include "convert/probe.hpp"
#include "convert/conversion_commands.hpp"

namespace pxl {

void register_conversion_commands(CommandTable& t) {
  using enum CommandKind;
  t.add("convert", Command{sync, {{"items", ArgType::items}},
                           [](AppState& app, const nlohmann::json& args) -> CommandResult {
                             std::vector<JobItem> items;
                             for (const auto& i : args["items"]) {
                               items.push_back({i["id"].get<uint64_t>(), i["path"].get<std::string>()});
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
                                 for (const auto& p : args["paths"]) paths.emplace_back(p.get<std::string>());
                                 auto items = probe_files(paths, &more);
                                 // Said before the answer, so the page can tell the user.
                                 if (more)
                                   emit_event(*app.events, events::too_many_files(MAX_PROBE_FILES));
                                 return items;
                               }});
}

}  // namespace pxl

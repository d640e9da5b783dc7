// The "pxl" event channel: the sink the shell (or a test) provides, the two ways of pushing,
// the optional PXL_LOG event log, and every payload shape, built here and nowhere else.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace pxl {

// Receives every event payload of the "pxl" channel. Implementations must accept pushes from
// any thread and never block on the page.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void push(const nlohmann::json& payload) = 0;
};

// Pushes the payload; failures are ignored.
void emit_event(EventSink& sink, const nlohmann::json& payload);
// Appends the payload to the PXL_LOG file (when set), then pushes it.
void emit_logged_event(EventSink& sink, const nlohmann::json& payload);

namespace events {

nlohmann::json formats(nlohmann::json format_list);
nlohmann::json engine_download_started();
nlohmann::json engine_progress(double pct, uint64_t got, uint64_t total);
// `engine` describes the engine in use (engine_description); null leaves it out.
nlohmann::json engine_ready(const nlohmann::json& engine = nullptr);
// `hint` says how to get an engine another way; empty leaves it out.
nlohmann::json engine_error(const std::string& error, const std::string& hint = "");
// No engine, and none will be downloaded (a packaged program): `error` says what to install.
nlohmann::json engine_missing(const std::string& error);
nlohmann::json start(uint64_t id, const std::string& out);
nlohmann::json done(uint64_t id, const std::string& out, uint64_t size, uint64_t src_size,
                    double secs, const std::string& engine);
nlohmann::json error(uint64_t id, const std::string& error);
nlohmann::json cancelled(uint64_t id);
nlohmann::json batch_done();
nlohmann::json update_downloading(const std::string& version);
nlohmann::json update_ready(const std::string& version, const std::string& notes);
nlohmann::json update_error();
nlohmann::json add(const std::vector<std::string>& paths, bool autoconvert);
// probe_files left files out: only the first `limit` were taken.
nlohmann::json too_many_files(uint64_t limit);
// A damaged data file (`file`: "settings.json" or "history.json") was kept as `kept` (a path)
// before being replaced: what could be read of it is in use.
nlohmann::json damaged(const std::string& file, const std::string& kept);

}  // namespace events
}  // namespace pxl

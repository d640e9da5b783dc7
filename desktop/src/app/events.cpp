// Event pushing and the append-only event log.
#include "app/events.hpp"

#include <cmath>

#include "platform/env.hpp"
#include "platform/files.hpp"
#include "platform/text.hpp"
#include "util/json_file.hpp"

namespace pxl {

// Hands JSON payloads to an EventSink and builds the objects that travel through it. Each builder
// sets "type", and the engine and update stages share one type and differ by "state". The builders
// only return a value: nothing is sent until it is passed to one of the two emit functions.
// Whatever push throws is swallowed here, so a failing sink can't stop the work that reports to
// it.
void emit_event(EventSink& sink, const nlohmann::json& payload) {
  try {
    sink.push(payload);
  } catch (...) {
    // Fire and forget: a failed push is not reported.
  }
}

// The log is written before the push, so a payload the sink fails on has still been handed to the
// log. One compact JSON object goes on each line. The variable is looked up at every call, and
// without it this is a plain emit_event.
void emit_logged_event(EventSink& sink, const nlohmann::json& payload) {
  if (auto log = platform::env_raw("PXL_LOG")) {
    platform::append_to_file(platform::path_from_bytes(*log), to_compact_json(payload) + "\n");
  }
  emit_event(sink, payload);
}

namespace events {
namespace {

// JSON has no NaN or infinity, so a rate such as 0.0 / 0.0 becomes null here and a sink sees the
// same value that a written line would hold.
nlohmann::json finite_or_null(double v) {
  if (std::isfinite(v)) return v;
  return nullptr;
}

}  // namespace

nlohmann::json formats(nlohmann::json format_list) {
  return {{"type", "formats"}, {"formats", std::move(format_list)}};
}

nlohmann::json engine_download_started() {
  return {{"type", "engine"}, {"state", "downloading"}, {"pct", 0}};
}

nlohmann::json engine_progress(double pct, uint64_t got, uint64_t total) {
  return {{"type", "engine"},
          {"state", "downloading"},
          {"pct", finite_or_null(pct)},
          {"got", got},
          {"total", total}};
}

// With a null engine the key is absent rather than null, so readers must test for its presence.
nlohmann::json engine_ready(const nlohmann::json& engine) {
  nlohmann::json payload = {{"type", "engine"}, {"state", "ready"}};
  if (!engine.is_null()) payload["engine"] = engine;
  return payload;
}

nlohmann::json engine_error(const std::string& error, const std::string& hint) {
  nlohmann::json payload = {{"type", "engine"}, {"state", "error"}, {"error", error}};
  if (!hint.empty()) payload["hint"] = hint;
  return payload;
}

nlohmann::json engine_missing(const std::string& error) {
  return {{"type", "engine"}, {"state", "missing"}, {"error", error}};
}

nlohmann::json start(uint64_t id, const std::string& out) {
  return {{"type", "start"}, {"id", id}, {"out", out}};
}

// Only secs can be non-finite, so it alone is filtered; the sizes are whole byte counts.
nlohmann::json done(uint64_t id, const std::string& out, uint64_t size, uint64_t src_size,
                    double secs, const std::string& engine) {
  return {{"type", "done"},         {"id", id},      {"out", out},
          {"size", size},           {"src_size", src_size},
          {"secs", finite_or_null(secs)}, {"engine", engine}};
}

nlohmann::json error(uint64_t id, const std::string& error) {
  return {{"type", "error"}, {"id", id}, {"error", error}};
}

nlohmann::json cancelled(uint64_t id) { return {{"type", "cancelled"}, {"id", id}}; }

nlohmann::json batch_done() { return {{"type", "batch_done"}}; }

nlohmann::json update_downloading(const std::string& version) {
  return {{"type", "update"}, {"state", "downloading"}, {"version", version}, {"pct", 0}};
}

nlohmann::json update_ready(const std::string& version, const std::string& notes) {
  return {{"type", "update"}, {"state", "ready"}, {"version", version}, {"notes", notes}};
}

nlohmann::json update_error() { return {{"type", "update"}, {"state", "error"}}; }

nlohmann::json add(const std::vector<std::string>& paths, bool autoconvert) {
  return {{"type", "add"}, {"paths", paths}, {"auto", autoconvert}};
}

nlohmann::json too_many_files(uint64_t limit) {
  return {{"type", "too_many_files"}, {"limit", limit}};
}

nlohmann::json damaged(const std::string& file, const std::string& kept) {
  return {{"type", "damaged"}, {"file", file}, {"kept", kept}};
}

}  // namespace events
}  // namespace pxl

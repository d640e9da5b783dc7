// File probing: turns given paths (files and folders) into queue items with size, dimensions
// and a 112 x 112 thumbnail, an error text, or a mark that the file waits for the engine.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "codecs/work_limits.hpp"

namespace pxl {

inline constexpr size_t MAX_PROBE_FILES = 2000;
inline constexpr int MAX_FOLDER_DEPTH = 8;
inline constexpr uint32_t THUMB_SIDE = 112;

// A path that gave no file to probe although it was meant to: nothing there, unreadable, or not
// a regular file or folder (a pipe, socket or device). `reason` is a sentence for the user.
struct SkippedPath {
  std::filesystem::path path;
  std::string reason;
};

// Expands folders (8 levels, image extensions only below the given paths), sorted by name,
// duplicates removed, at most 2000. `skipped` (when given) gets every given path that named
// nothing, could not be read or was a special file, and every folder inside that could not be
// listed and special file inside with an image extension.
std::vector<std::filesystem::path> collect_files(const std::vector<std::filesystem::path>& paths,
                                                 bool* more = nullptr,
                                                 std::vector<SkippedPath>* skipped = nullptr);

// The outcome keys for one file: {w, h, thumb, alpha} or {w, h, thumb} or {pending: true}, or
// an error text ("cancelled" once `cancel` is set, even in the middle of a decode).
std::expected<nlohmann::json, std::string> probe_image(const std::filesystem::path& file,
                                                       const CancelFlag& cancel = nullptr);

// The whole command: collect, probe with an ordered window of 4, assign ids in list order.
// `more` (when given) tells whether files beyond the 2000 were left out. Once `cancel` is set,
// files not yet probed and those being probed get the error "cancelled". `skipped` as for
// collect_files.
nlohmann::json probe_files(const std::vector<std::filesystem::path>& paths, bool* more = nullptr,
                           const CancelFlag& cancel = nullptr,
                           std::vector<SkippedPath>* skipped = nullptr);

// The exact path of an item that probe_files gave out lately, by its id: `convert` converts the
// very file that was probed, whatever its name looks like as text. The newest
// REMEMBERED_ITEMS ids are kept; older ones (and ids never given out) give nothing.
inline constexpr size_t REMEMBERED_ITEMS = 50000;
std::optional<std::filesystem::path> probed_item_path(uint64_t id);

// The thumbnail size for an upright width x height (fits 112 x 112, at least 1 each side).
std::pair<uint32_t, uint32_t> thumbnail_size(uint32_t width, uint32_t height);

}  // namespace pxl

// The 26 output formats, the list the page receives (with readiness), the source extension
// lists, and the choice between the built-in converter and the engine for one file.
#pragma once

#include <array>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/conversion_request.hpp"
#include "util/text.hpp"

namespace pxl {

extern const std::array<OutputFormat, 26> OUTPUT_FORMATS;

inline constexpr std::array<std::string_view, 31> BUILTIN_READ_EXTENSIONS{
    "jpg", "jpeg", "jpe",  "jfif", "png",  "apng",  "gif",   "webp",  "bmp",  "dib", "ico",
    "tif", "tiff", "tga",  "pbm",  "pgm",  "ppm",   "pnm",   "pam",   "qoi",  "hdr", "exr",
    "dds", "ff",   "heic", "heif", "hif",  "avif",  "heics", "heifs", "avifs"};

inline constexpr std::array<std::string_view, 3> ANIMATED_INPUT_EXTENSIONS{"gif", "webp", "apng"};

// The extensions taken from inside folders, and the "Images" filter of the file picker.
inline constexpr std::array<std::string_view, 115> FOLDER_IMAGE_EXTENSIONS{
    "jpg",  "jpeg", "jpe",  "jfif",  "png",  "apng", "gif",  "webp", "bmp",  "dib",  "ico",
    "cur",  "tif",  "tiff", "tga",   "pbm",  "pgm",  "ppm",  "pnm",  "pam",  "qoi",  "hdr",
    "exr",  "dds",  "ff",   "heic",  "heif", "hif",  "avif", "jxl",  "jp2",  "j2k",  "jpf",
    "jpx",  "jpm",  "psd",  "psb",   "svg",  "svgz", "xcf",  "pcx",  "xpm",  "xbm",  "wbmp",
    "sgi",  "rgb",  "rgba", "bw",    "dpx",  "cin",  "fits", "fts",  "miff", "mng",  "jng",
    "pict", "pct",  "ras",  "sun",   "emf",  "wmf",  "pfm",  "otb",  "palm", "pcd",  "pix",
    "vicar", "viff", "xwd", "jbig",  "jbg",  "picon", "mtv", "hrz",  "dcx",  "icb",  "vda",
    "vst",  "wpg",  "ora",  "jps",   "mpo",  "dng",  "cr2",  "cr3",  "crw",  "nef",  "nrw",
    "arw",  "srf",  "sr2",  "orf",   "rw2",  "raf",  "pef",  "srw",  "x3f",  "kdc",  "dcr",
    "mrw",  "3fr",  "erf",  "mef",   "mos",  "iiq",  "rwl",  "raw",  "rwz",  "k25",  "dcs",
    "fff",  "mdc",  "ari",  "bay",   "cap"};

// The row with exactly this id (case-sensitive), or null.
const OutputFormat* find_format(std::string_view id);
// Whether a row has exactly this id.
bool is_format_id(std::string_view id);

// The list for the page from explicit engine facts (the testable core of format_list).
nlohmann::json format_list_for(bool engine_ready, const std::set<std::string>& writable);
// The list for the page, evaluating engine_ready and the engine's writable set now.
nlohmann::json format_list();

// The engine choice from explicit facts; uses_builtin evaluates engine_ready now.
bool uses_builtin_for(const OutputFormat& format, const std::filesystem::path& source,
                      bool engine_ready);
bool uses_builtin(const OutputFormat& format, const std::filesystem::path& source);

}  // namespace pxl

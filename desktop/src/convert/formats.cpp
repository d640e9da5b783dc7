// The format table is a compiled-in constant; readiness is computed from the engine's state.
#include "convert/formats.hpp"

#include "engine/engine_program.hpp"
#include "util/text.hpp"

namespace pxl {

// clang-format off
const std::array<OutputFormat, 26> OUTPUT_FORMATS{{
  // id      name         ext     desc                           group      engine  lossy  builtin multi  no_alpha
  {"jpg",  "JPG",       "jpg",  "Photos, plays everywhere",    "Popular", "JPEG", true,  true,  false, true},
  {"png",  "PNG",       "png",  "Sharp, keeps transparency",   "Popular", "PNG",  false, true,  false, false},
  {"webp", "WEBP",      "webp", "Small files for the web",     "Popular", "WEBP", true,  true,  true,  false},
  {"heic", "HEIC",      "heic", "iPhone photos, very small",   "Popular", "HEIC", true,  false, false, false},
  {"avif", "AVIF",      "avif", "Smallest modern format",      "Popular", "AVIF", true,  false, false, false},
  {"gif",  "GIF",       "gif",  "Simple images & animation",   "Popular", "GIF",  false, true,  true,  false},
  {"ico",  "ICO",       "ico",  "Windows / website icon",      "Popular", "ICO",  false, true,  false, false},
  {"pdf",  "PDF",       "pdf",  "Document, prints anywhere",   "Popular", "PDF",  true,  false, true,  true},
  {"bmp",  "BMP",       "bmp",  "Windows bitmap",              "More",    "BMP",  false, true,  false, false},
  {"tiff", "TIFF",      "tiff", "Print & scanning, lossless",  "More",    "TIFF", false, true,  true,  false},
  {"jxl",  "JPEG XL",   "jxl",  "Next-gen JPEG",               "More",    "JXL",  true,  false, false, false},
  {"jp2",  "JPEG 2000", "jp2",  "Archives, medical, cinema",   "More",    "JP2",  true,  false, false, false},
  {"psd",  "PSD",       "psd",  "Photoshop document",          "More",    "PSD",  false, false, false, false},
  {"tga",  "TGA",       "tga",  "Games & 3D textures",         "More",    "TGA",  false, true,  false, false},
  {"dds",  "DDS",       "dds",  "DirectX game textures",       "More",    "DDS",  false, false, false, false},
  {"eps",  "EPS",       "eps",  "Print / vector programs",     "More",    "EPS",  false, false, false, true},
  {"svg",  "SVG",       "svg",  "Image wrapped in SVG",        "More",    "SVG",  false, false, false, false},
  {"qoi",  "QOI",       "qoi",  "Fast lossless",               "More",    "QOI",  false, true,  false, false},
  {"ppm",  "PPM / PNM", "ppm",  "Simple uncompressed",         "More",    "PPM",  false, true,  false, true},
  {"pcx",  "PCX",       "pcx",  "Old paint programs",          "More",    "PCX",  false, false, false, true},
  {"hdr",  "HDR",       "hdr",  "High dynamic range",          "More",    "HDR",  false, true,  false, true},
  {"exr",  "EXR",       "exr",  "OpenEXR, VFX & 3D",           "More",    "EXR",  false, true,  false, false},
  {"xpm",  "XPM",       "xpm",  "X11 pixmap (code icons)",     "More",    "XPM",  false, false, false, false},
  {"wbmp", "WBMP",      "wbmp", "Black & white (old phones)",  "More",    "WBMP", false, false, false, true},
  {"sgi",  "SGI",       "sgi",  "Silicon Graphics image",      "More",    "SGI",  false, false, false, false},
  {"cur",  "CUR",       "cur",  "Windows mouse cursor",        "More",    "CUR",  false, false, false, false},
}};
// clang-format on

const OutputFormat* find_format(std::string_view id) {
  // A linear scan over the 26 rows. The pointer returned points into the constant table itself, so
  // it stays valid for the whole run and must not be freed.
  for (const auto& f : OUTPUT_FORMATS) {
    if (f.id == id) return &f;
  }
  return nullptr;
}

// An id that differs only in case, such as "JPG" for "jpg", is not a format id.
bool is_format_id(std::string_view id) { return find_format(id) != nullptr; }

// Listing and readiness are separate answers. Without the engine every row is listed, and those
// that need it carry ready = false; with it, rows it can't write are left out. Rows keep the
// table's order.
nlohmann::json format_list_for(bool engine_ready, const std::set<std::string>& writable) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& f : OUTPUT_FORMATS) {
    // An empty writable set filters nothing, so a ready engine that reported no formats doesn't
    // empty the list. With a set of just "PDF", the pdf row stays, heic goes, and png stays
    // because it is built in. The match is on engine_name, exactly as spelled in the table.
    bool keep = f.builtin || !engine_ready || writable.empty() ||
                writable.contains(std::string(f.engine_name));
    if (!keep) continue;
    // The page gets neither engine_name nor the multi-frame and no-alpha flags.
    list.push_back({{"id", f.id},
                    {"ext", f.ext},
                    {"name", f.name},
                    {"desc", f.desc},
                    {"group", f.group},
                    {"lossy", f.lossy},
                    {"ready", f.builtin || engine_ready}});
  }
  return list;
}

nlohmann::json format_list() {
  // Asked once, so the filter and the ready flags in one list rest on the same answer.
  bool ready = engine_ready();
  // The writable set is only asked for when the engine is ready; otherwise the empty set stands in
  // and no row is dropped.
  return format_list_for(ready, ready ? engine_writable_formats() : std::set<std::string>{});
}

// False means only that the built-in converter is not chosen, not that an engine exists: jpg to
// pdf gives false even when engine_ready is false.
bool uses_builtin_for(const OutputFormat& format, const std::filesystem::path& source,
                      bool engine_ready) {
  if (!format.builtin) return false;
  std::string ext = file_extension_lower(source);
  // Judged by the extension alone; the file is not opened here.
  if (!list_contains(BUILTIN_READ_EXTENSIONS, ext)) return false;
  // All three must hold. With the engine ready, gif to webp goes to the engine, while gif to png
  // stays built in because png holds a single frame. Without the engine, gif to webp is built in
  // too.
  if (list_contains(ANIMATED_INPUT_EXTENSIONS, ext) && format.multi_frame && engine_ready) {
    return false;
  }
  return true;
}

bool uses_builtin(const OutputFormat& format, const std::filesystem::path& source) {
  // engine_ready is a file test: only pay for it when the answer depends on it.
  std::string ext = file_extension_lower(source);
  // This must stay the same test as in uses_builtin_for. When it is false, engine_ready is passed
  // as false unasked, which can't change the result because only the animated case reads it.
  bool animated = list_contains(ANIMATED_INPUT_EXTENSIONS, ext) && format.multi_frame;
  return uses_builtin_for(format, source, animated && engine_ready());
}

}  // namespace pxl

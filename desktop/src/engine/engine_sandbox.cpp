// The policy text, the private run folder and the resource limits of engine runs.
#include "engine/engine_sandbox.hpp"

#include <fstream>

#include "platform/folders.hpp"
#include "platform/private_dir.hpp"
#include "platform/process_names.hpp"
#include "platform/text.hpp"

namespace fs = std::filesystem;

namespace pxl {
namespace {

std::string xml_attribute(std::string_view value) {
  std::string out;
  for (char c : value) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string rule(std::string_view domain, std::string_view rights, std::string_view pattern) {
  return "  <policy domain=\"" + std::string(domain) + "\" rights=\"" + std::string(rights) +
         "\" pattern=\"" + xml_attribute(pattern) + "\"/>\n";
}

// "{A,B,C}", the policy's way to name several coders in one rule.
std::string any_of(const std::set<std::string>& names) {
  std::string out = "{";
  for (const auto& n : names) {
    if (out.size() > 1) out += ',';
    out += n;
  }
  return out + "}";
}

}  // namespace

std::vector<std::string> engine_limit_args(std::chrono::seconds time) {
  // The engine's own clock counts from its start: a few seconds before our bound it stops itself.
  const auto own = std::max<std::chrono::seconds::rep>(time.count() - 5, 1);
  return {"-limit", "memory", "256MiB",  "-limit", "map",         "512MiB",
          "-limit", "disk",   "1GiB",    "-limit", "area",        "128MP",
          "-limit", "width",  "64KP",    "-limit", "height",      "64KP",
          "-limit", "list-length", std::to_string(MAX_ENGINE_FRAMES),
          "-limit", "time",   std::to_string(own)};
}

std::string policy_path_pattern(std::string_view path) {
  std::string out(path);
  for (char& c : out) {
    if (c == '*' || c == '?' || c == '[' || c == ']' || c == '{' || c == '}' || c == '\\') c = '?';
  }
  return out;
}

std::string engine_policy_xml(const SandboxRules& rules, const fs::path& temp_dir) {
  // Later rules override earlier ones: everything is refused first, then the run's own needs
  // are allowed one by one.
  std::string xml = "<policymap>\n";
  xml += rule("delegate", "none", "*");
  for (const auto& d : rules.delegates) xml += rule("delegate", "execute", d);
  xml += rule("coder", "none", "*");
  // A later rule that matches a coder replaces its rights: a coder read and written gets both in
  // one rule.
  std::set<std::string> read_only, write_only, both;
  for (const auto& c : rules.read_coders) (rules.write_coders.contains(c) ? both : read_only).insert(c);
  for (const auto& c : rules.write_coders) {
    if (!rules.read_coders.contains(c)) write_only.insert(c);
  }
  if (!read_only.empty()) xml += rule("coder", "read", any_of(read_only));
  if (!write_only.empty()) xml += rule("coder", "write", any_of(write_only));
  if (!both.empty()) xml += rule("coder", "read|write", any_of(both));
  xml += rule("path", "none", "*");
  for (const auto& p : rules.read) {
    xml += rule("path", "read", policy_path_pattern(platform::path_bytes(p)));
  }
  for (const auto& p : rules.write) {
    xml += rule("path", "write", policy_path_pattern(platform::path_bytes(p)));
  }
  // The engine checks both the name it is given and where links lead.
  std::error_code ec;
  const fs::path real_temp = fs::weakly_canonical(temp_dir, ec);
  for (const fs::path& t : {temp_dir, ec ? temp_dir : real_temp}) {
    // Everything inside: the folder's name with a separator after it, then any name.
    xml += rule("path", "read|write", policy_path_pattern(platform::path_bytes(t / "")) + "*");
  }
  // No file names read from inside other files ("@list.txt"), whatever the rules above say.
  xml += rule("path", "none", "@*");
  return xml + "</policymap>\n";
}

std::expected<EngineSandbox, std::string> EngineSandbox::make(const SandboxRules& rules) {
  auto folder = platform::make_private_subdir(platform::private_temp_dir(), "engine-run-");
  if (!folder) return std::unexpected(folder.error());
  EngineSandbox box;
  box.dir_ = *folder;
  std::error_code ec;
  fs::create_directory(box.dir_ / "tmp", ec);
  if (ec) return std::unexpected(ec.message());
  std::ofstream policy(box.dir_ / "policy.xml", std::ios::binary);
  policy << engine_policy_xml(rules, box.dir_ / "tmp");
  policy.close();
  if (!policy) return std::unexpected(std::string("The engine's policy could not be written."));
  return box;
}

EngineSandbox::EngineSandbox(EngineSandbox&& other) noexcept : dir_(std::move(other.dir_)) {
  other.dir_.clear();
}

EngineSandbox& EngineSandbox::operator=(EngineSandbox&& other) noexcept {
  if (this != &other) {
    std::swap(dir_, other.dir_);
  }
  return *this;
}

EngineSandbox::~EngineSandbox() {
  if (dir_.empty()) return;
  // Our own private folder: the engine may have left temporary files in it when it was killed.
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

void EngineSandbox::apply(platform::ProcessSpec& command) const {
  bool configured = false;
  for (auto& [name, value] : command.env) {
    if (name == "MAGICK_CONFIGURE_PATH") {
      value = platform::path_bytes(dir_) + platform::PATH_LIST_SEPARATOR + value;
      configured = true;
    }
  }
  if (!configured) command.env.emplace_back("MAGICK_CONFIGURE_PATH", platform::path_bytes(dir_));
  command.env.emplace_back("MAGICK_TEMPORARY_PATH", platform::path_bytes(dir_ / "tmp"));
  command.env.emplace_back("TMPDIR", platform::path_bytes(dir_ / "tmp"));
  // Relative names in a file lead into this folder, where nothing may be read.
  command.working_dir = dir_;
}

const std::set<std::string>& engine_file_coders() {
  static const std::set<std::string> coders = {
      // the formats the built-in decoders read too
      "JPEG", "JPG", "JPE", "JFIF", "PJPEG", "PNG", "PNG8", "PNG24", "PNG32", "PNG48", "PNG64",
      "APNG", "GIF", "GIF87", "WEBP", "BMP", "BMP2", "BMP3", "DIB", "ICO", "CUR", "ICON", "TIFF",
      "TIF", "TIFF64", "PTIF", "GROUP4", "TGA", "ICB", "VDA", "VST", "PBM", "PGM", "PPM", "PNM",
      "PAM", "PFM", "QOI", "HDR", "EXR", "DDS", "DXT1", "DXT5", "FARBFELD", "FF",
      // photos and pictures of other formats
      "HEIC", "HEIF", "AVIF", "JXL", "JP2", "J2K", "J2C", "JPC", "JPF", "JPM", "JPT", "JPX", "JPS",
      "MPO", "PSD", "PSB", "XCF", "PCX", "DCX", "XPM", "PICON", "PM", "XBM", "WBMP", "SGI", "DPX",
      "CIN", "FITS", "FTS", "MIFF", "MNG", "JNG", "PICT", "PCT", "SUN", "RAS", "EMF", "WMF",
      "WMZ", "OTB", "PALM", "PCD", "PCDS", "PIX", "VICAR", "VIFF", "XV", "XWD", "JBIG", "JBG",
      "BIE", "MTV", "HRZ", "WPG", "ORA",
      // camera raw
      "DNG", "3FR", "ARW", "CR2", "CR3", "CRW", "DCR", "DCRAW", "ERF", "FFF", "IIQ", "K25", "KDC",
      "MDC", "MEF", "MOS", "MRW", "NEF", "NRW", "ORF", "PEF", "RAF", "RAW", "RMF", "RW2", "RWL",
      "SR2", "SRF", "SRW", "STI", "X3F",
      // documents (Ghostscript; many systems' own policy forbids them anyway)
      "PDF", "PDFA", "EPS", "EPT", "EPI", "EPSF", "EPSI", "PS", "PS2", "PS3", "AI",
  };
  return coders;
}

}  // namespace pxl

// Private input links: one folder per run with a name nobody can predict, made by us and
// readable by this user only, holding a link named after the source's extension so that the
// engine's detection by name still works.
#include "engine/engine_input.hpp"

#include <array>
#include <cstring>

#include "engine/engine_program.hpp"
#include "engine/engine_sandbox.hpp"
#include "platform/file_io.hpp"
#include "platform/files.hpp"
#include "platform/folders.hpp"
#include "platform/private_dir.hpp"
#include "platform/text.hpp"
#include "util/text.hpp"

namespace fs = std::filesystem;

namespace pxl {
namespace {

constexpr size_t MAX_LINK_EXTENSION = 10;
// Punctuation that ImageMagick reads as part of a file name only.
constexpr std::string_view PLAIN_PUNCTUATION = "/._- +,=()'&!#@$;^";

bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// "input.<ext>" keeps an extension of letters and digits; any other is left off.
std::string link_name(const fs::path& source) {
  std::string ext = ascii_lower(file_extension(source));
  bool plain = !ext.empty() && ext.size() <= MAX_LINK_EXTENSION;
  for (char c : ext) plain = plain && is_ascii_alnum(c);
  return plain ? "input." + ext : "input";
}

// The file's first bytes (fewer when it is shorter, none when it cannot be read: `error` says why).
std::vector<uint8_t> file_head(const fs::path& path, std::error_code& error) {
  constexpr size_t HEAD_BYTES = 4096;
  std::vector<uint8_t> head;
  // One read: what a pipe or device has ready is all there is.
  error = platform::read_file_pieces(
      path,
      [&](std::string_view piece) {
        head.assign(piece.begin(), piece.end());
        return false;
      },
      HEAD_BYTES);
  return head;
}

bool starts_with(std::span<const uint8_t> head, std::string_view text) {
  return head.size() >= text.size() && std::memcmp(head.data(), text.data(), text.size()) == 0;
}

// XML whose root element is svg, after an optional byte-order mark, declaration, comments and
// doctype within the first bytes.
bool looks_like_svg(std::span<const uint8_t> head) {
  std::string_view text(reinterpret_cast<const char*>(head.data()), head.size());
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  const size_t start = text.find_first_not_of(" \t\r\n");
  if (start == std::string_view::npos || text[start] != '<') return false;
  return text.find("<svg") != std::string_view::npos || text.find("<!DOCTYPE svg") != std::string_view::npos;
}

bool looks_like_postscript(std::span<const uint8_t> head, std::string_view ext) {
  return starts_with(head, "%PDF-") || starts_with(head, "%!") ||
         starts_with(head, "\xC5\xD0\xD3\xC6") || ext == "pdf" || ext == "eps" || ext == "ai" ||
         ext == "ps";
}

constexpr auto RAW_EXTENSIONS = std::to_array<std::string_view>({
    "dng", "cr2", "cr3", "crw", "nef", "nrw", "arw", "srf", "sr2", "orf", "rw2", "raf", "pef", "srw",
    "x3f", "kdc", "dcr", "mrw", "3fr", "erf", "mef", "mos", "iiq", "rwl", "raw", "rwz", "k25", "dcs",
    "fff", "mdc", "ari", "bay", "cap"});

const char* coder_name(ImageKind kind) {
  switch (kind) {
    case ImageKind::jpeg: return "JPEG";
    case ImageKind::png: return "PNG";
    case ImageKind::gif: return "GIF";
    case ImageKind::webp: return "WEBP";
    case ImageKind::bmp: return "BMP";
    case ImageKind::ico: return "ICO";
    case ImageKind::tiff: return "TIFF";
    case ImageKind::tga: return "TGA";
    case ImageKind::pnm: return "PNM";
    case ImageKind::qoi: return "QOI";
    case ImageKind::hdr: return "HDR";
    case ImageKind::exr: return "EXR";
    case ImageKind::dds: return "DDS";
    case ImageKind::farbfeld: return "FARBFELD";
    case ImageKind::heif: return "HEIC";
  }
  return "";
}

}  // namespace

std::optional<std::string> engine_coder_for(std::span<const uint8_t> head, std::string_view ext) {
  if (auto kind = sniff_signature(head)) return std::string(coder_name(*kind));
  // The engine's own renderer: another would be a program outside the sandbox.
  if (ext == "svg" || ext == "svgz" || looks_like_svg(head)) return std::string("MSVG");
  return std::nullopt;
}

bool engine_reads_name_plainly(std::string_view absolute_path) {
  if (!is_valid_utf8(absolute_path)) return false;
  const fs::path path = platform::path_from_bytes(absolute_path);
  if (!path.is_absolute()) return false;
  // A Windows drive ("C:") is the one prefix the engine knows is no format name.
  const size_t root_name = platform::path_bytes(path.root_name()).size();
  for (unsigned char c : absolute_path.substr(root_name)) {
    if (c >= 0x80) continue;  // letters of other scripts mean nothing to the engine
    if (c == fs::path::preferred_separator) continue;
    if (is_ascii_alnum(static_cast<char>(c))) continue;
    // Everything else ("%", "[", "]", "*", "?", "{", "}", ":", "~", "\\", controls) may mean
    // something.
    if (PLAIN_PUNCTUATION.find(static_cast<char>(c)) == std::string_view::npos) return false;
  }
  return true;
}

std::expected<EngineInput, std::string> EngineInput::make(const fs::path& source) {
  EngineInput input;
  // A relative name could read as an option ("-write x") or a pipe; an absolute one cannot.
  std::error_code ec;
  fs::path absolute = source.is_absolute() ? source : fs::absolute(source, ec);
  if (ec) return std::unexpected(platform::system_error_text(ec));
  input.describe(absolute);
  const std::string prefix = input.coder_.empty() ? "" : input.coder_ + ":";
  // The engine checks both the name it is given and where it leads.
  const fs::path real = fs::weakly_canonical(absolute, ec);
  const std::string absolute_name = platform::path_bytes(absolute);
  if (engine_reads_name_plainly(absolute_name)) {
    input.name_ = prefix + absolute_name;
    input.paths_ = {absolute, ec ? absolute : real};
    return input;
  }
  auto folder = platform::make_private_subdir(platform::private_temp_dir(), "engine-input-");
  if (!folder) return std::unexpected(folder.error());
  input.link_dir_ = *folder;
  fs::path link = *folder / platform::path_from_bytes(link_name(source));
  if (std::error_code made = platform::link_file(absolute, link)) {
    return std::unexpected(platform::system_error_text(made));
  }
  input.name_ = prefix + platform::path_bytes(link);
  input.paths_ = {link, ec ? absolute : real};
  return input;
}

void EngineInput::describe(const fs::path& source) {
  const std::vector<uint8_t> head = file_head(source, read_error_);
  const std::string ext = file_extension_lower(source);
  kind_ = sniff_signature(head);
  if (auto coder = engine_coder_for(head, ext)) {
    coder_ = *coder;
    coders_ = {coder_};
    // What these coders read inside the file: icons hold PNG or BMP pictures; the SVG renderer
    // draws through its own vector language and may meet pictures inlined as data.
    if (coder_ == "ICO") coders_.insert({"PNG", "BMP", "DIB"});
    if (coder_ == "MSVG") coders_.insert({"MVG", "INLINE", "PNG", "JPEG", "GIF", "WEBP"});
  } else {
    coders_ = engine_file_coders();
  }
  if (looks_like_postscript(head, ext)) delegates_ = {"gs"};
  if (list_contains(RAW_EXTENSIONS, ext)) delegates_ = {"ufraw-batch", "dcraw"};
}

EngineInput::EngineInput(EngineInput&& other) noexcept
    : name_(std::move(other.name_)),
      link_dir_(std::move(other.link_dir_)),
      coder_(std::move(other.coder_)),
      paths_(std::move(other.paths_)),
      coders_(std::move(other.coders_)),
      delegates_(std::move(other.delegates_)),
      kind_(other.kind_),
      read_error_(other.read_error_) {
  other.link_dir_.clear();
}

EngineInput& EngineInput::operator=(EngineInput&& other) noexcept {
  if (this != &other) {
    remove_link();
    name_ = std::move(other.name_);
    link_dir_ = std::move(other.link_dir_);
    coder_ = std::move(other.coder_);
    paths_ = std::move(other.paths_);
    coders_ = std::move(other.coders_);
    delegates_ = std::move(other.delegates_);
    kind_ = other.kind_;
    read_error_ = other.read_error_;
    other.link_dir_.clear();
  }
  return *this;
}

EngineInput::~EngineInput() {
  remove_link();
}

bool EngineInput::unreadable_by_permission() const {
  return read_error_ == std::errc::permission_denied || read_error_ == std::errc::operation_not_permitted;
}

std::string EngineInput::first_frame() const {
  return engine_input_spec(platform::path_from_bytes(name_));
}

void EngineInput::remove_link() {
  if (link_dir_.empty()) return;
  // Only what we made: the link (never what it points at) and then the folder, when empty.
  std::error_code ec;
  for (fs::directory_iterator it(link_dir_, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code ignored;
    fs::remove(it->path(), ignored);
  }
  fs::remove(link_dir_, ec);
  link_dir_.clear();
}

}  // namespace pxl

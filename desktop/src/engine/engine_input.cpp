// Private input links: one folder per run with a name nobody can predict, made by us and
// readable by this user only, holding a link named after the source's extension so that the
// engine's detection by name still works.
#include "engine/engine_input.hpp"

#include <unistd.h>

#include <cerrno>

#include "engine/engine_program.hpp"
#include "platform/files.hpp"
#include "platform/folders.hpp"
#include "platform/private_dir.hpp"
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

}  // namespace

bool engine_reads_name_plainly(std::string_view absolute_path) {
  if (!absolute_path.starts_with('/') || !is_valid_utf8(absolute_path)) return false;
  for (unsigned char c : absolute_path) {
    if (c >= 0x80) continue;  // letters of other scripts mean nothing to the engine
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
  if (ec) return std::unexpected(platform::system_error_text(ec.value()));
  if (engine_reads_name_plainly(absolute.native())) {
    input.name_ = absolute.native();
    return input;
  }
  auto folder = platform::make_private_subdir(platform::private_temp_dir(), "engine-input-");
  if (!folder) return std::unexpected(folder.error());
  input.link_dir_ = *folder;
  fs::path link = *folder / link_name(source);
  if (::symlink(absolute.c_str(), link.c_str()) != 0) {
    return std::unexpected(platform::system_error_text(errno));
  }
  input.name_ = link.native();
  return input;
}

EngineInput::EngineInput(EngineInput&& other) noexcept
    : name_(std::move(other.name_)), link_dir_(std::move(other.link_dir_)) {
  other.link_dir_.clear();
}

EngineInput& EngineInput::operator=(EngineInput&& other) noexcept {
  if (this != &other) {
    remove_link();
    name_ = std::move(other.name_);
    link_dir_ = std::move(other.link_dir_);
    other.link_dir_.clear();
  }
  return *this;
}

EngineInput::~EngineInput() {
  remove_link();
}

std::string EngineInput::first_frame() const {
  return engine_input_spec(name_);
}

void EngineInput::remove_link() {
  if (link_dir_.empty()) return;
  // Only what we made: the link (never what it points at) and then the folder.
  std::error_code ec;
  for (fs::directory_iterator it(link_dir_, ec), end; !ec && it != end; it.increment(ec)) {
    ::unlink(it->path().c_str());
  }
  ::rmdir(link_dir_.c_str());
  link_dir_.clear();
}

}  // namespace pxl

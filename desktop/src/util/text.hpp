// UTF-8 helpers: validation, lossy decoding with U+FFFD, cutting by characters, path texts,
// and the file-name rules (extension, stem) that the format table and the jobs share.
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pxl {

bool is_valid_utf8(std::string_view s);
// Decodes UTF-8, replacing each maximal invalid subsequence by U+FFFD.
std::u32string decode_utf8_lossy(std::string_view s);
std::string utf8_lossy(std::string_view s);
void append_utf8(std::string& out, char32_t c);
std::string encode_utf8(std::u32string_view s);
// The first `n` characters (not bytes) of valid UTF-8 text.
std::string utf8_prefix_chars(std::string_view s, size_t n);
// The longest start of valid UTF-8 text that fits `max_bytes` without splitting a character.
std::string utf8_prefix_bytes(std::string_view s, size_t max_bytes);
std::string ascii_lower(std::string_view s);
std::string ascii_upper(std::string_view s);
std::string_view trim_ws(std::string_view s);
// The pieces between `separator`s, empty ones dropped (a path list, a list of file names).
std::vector<std::string_view> split_nonempty(std::string_view s, char separator);
// Lower-cases every character (full Unicode mapping; invalid bytes become U+FFFD first).
std::string unicode_lower(std::string_view utf8);

// The environment variable's value when present and valid UTF-8; otherwise nothing.
std::optional<std::string> env_unicode(const char* name);

// A path as text for people to read, invalid bytes replaced by U+FFFD (two files may look alike).
std::string path_text(const std::filesystem::path& p);

// A path as the text the page, the event log and the data files carry, which leads back to
// exactly its bytes: UTF-8 stays as it is; a byte that is not part of valid UTF-8 becomes the
// character U+10FF00 + byte (a private-use character), and so do the bytes of such a character
// in the name itself, so no two paths share a text. Equal to path_text for every UTF-8 path
// without those characters.
std::string path_wire_text(const std::filesystem::path& p);
// The path a wire text stands for (any text: characters outside that range are their UTF-8).
std::filesystem::path path_from_wire(std::string_view text);
// The last path component as text ("" when the path has none).
std::string file_name_text(const std::filesystem::path& p);
// The text after the last dot of the file name; empty when there is no dot or the only dot is
// the first character (".profile"). Not lower-cased.
std::string file_extension(const std::filesystem::path& p);
// file_extension, lower-cased with full Unicode lower-casing.
std::string file_extension_lower(const std::filesystem::path& p);
// The file name without its last extension ("holiday.photo.jpg" -> "holiday.photo").
std::string file_stem(const std::filesystem::path& p);

// Whether a fixed list of names (extensions, modes) holds `v`.
template <size_t N>
bool list_contains(const std::array<std::string_view, N>& list, std::string_view v) {
  for (auto e : list) {
    if (e == v) return true;
  }
  return false;
}

}  // namespace pxl

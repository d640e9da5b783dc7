// Small helpers shared by the library-backed codecs: library messages as user sentences and
// the memory cursor their read callbacks use.
#pragma once

#include <cctype>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>

namespace pxl {

// A library's message as a complete sentence: trimmed, capitalised, ending in a full stop.
inline std::string to_sentence(std::string s, const char* fallback = "The image could not be read") {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  size_t start = 0;
  while (start < s.size() && std::isspace(static_cast<unsigned char>(s[start]))) ++start;
  s.erase(0, start);
  if (s.empty()) s = fallback;
  if (std::islower(static_cast<unsigned char>(s[0]))) s[0] = char(std::toupper(static_cast<unsigned char>(s[0])));
  char last = s.back();
  if (last != '.' && last != '!' && last != '?') s += '.';
  return s;
}

// Reads a file held in memory, never past its end.
struct MemoryCursor {
  std::span<const uint8_t> data;
  size_t pos = 0;

  size_t read(void* out, size_t n) {
    size_t left = data.size() - pos;
    if (n > left) n = left;
    if (n == 0) return 0;
    std::memcpy(out, data.data() + pos, n);
    pos += n;
    return n;
  }
};

inline constexpr const char* WRITE_FAILED_TEXT = "write failed";

}  // namespace pxl

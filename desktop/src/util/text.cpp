// UTF-8 decoding follows the WHATWG "maximal subpart" rule, the same as most UTF-8 decoders.
#include "util/text.hpp"

#include <cstdint>
#include <cstring>

#include "platform/env.hpp"
#include "platform/text.hpp"

namespace pxl {
namespace {

// Decodes one character at s[i]; returns its length, or 0 with `bad` set to the length of the
// maximal invalid subpart to replace.
size_t decode_one(std::string_view s, size_t i, char32_t& cp, size_t& bad) {
  // Bytes are compared as unsigned: where plain char is signed, anything from 0x80 up would be
  // negative and pass the ASCII test below.
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  // Failure reports at least one byte, so a caller that skips `bad` bytes moves forward even on a
  // stray continuation byte.
  bad = 1;
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  size_t len;
  char32_t v;
  // Bounds for the second byte only. The lead bytes that narrow them shut out overlong forms (E0,
  // F0), the surrogates D800 to DFFF (ED) and values above 10FFFF (F4); C0 and C1 can only start
  // overlong forms and match no branch.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
    v = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    v = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    v = c & 0x07;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (size_t k = 1; k < len; ++k) {
    if (i + k >= s.size()) return 0;
    unsigned char cc = b(i + k);
    unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (cc < l || cc > h) return 0;
    v = (v << 6) | (cc & 0x3F);
    // Counts the bytes accepted so far. E2 82 at the end of the text fails with `bad` 2, so one
    // replacement covers both; E2 41 fails with `bad` 1 and the 41 is then decoded as a character
    // of its own.
    bad = k + 1;
  }
  cp = v;
  return len;
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    // Runs of plain ASCII eight bytes at a time: the JSON files checked here are mostly ASCII.
    uint64_t word;
    // The mask tests the top bit of all eight bytes at once, and memcpy allows any alignment. The
    // size test must come first, since it keeps the copy inside the text. A shorter tail, or a
    // block with a non-ASCII byte, goes through decode_one one character at a time.
    while (s.size() - i >= 8 && (std::memcpy(&word, s.data() + i, 8), (word & 0x8080808080808080ull) == 0))
      i += 8;
    if (i == s.size()) break;
    char32_t cp;
    size_t bad;
    size_t n = decode_one(s, i, cp, bad);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::u32string decode_utf8_lossy(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char32_t cp;
    size_t bad;
    size_t n = decode_one(s, i, cp, bad);
    if (n == 0) {
      out.push_back(0xFFFD);
      i += bad;
    } else {
      out.push_back(cp);
      i += n;
    }
  }
  return out;
}

// Expects a Unicode scalar value, as nothing is checked here: a surrogate would come out as three
// bytes that is_valid_utf8 refuses. U+20AC takes the third branch and gives E2 82 AC.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::string encode_utf8(std::u32string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t c : s) append_utf8(out, c);
  return out;
}

std::string utf8_lossy(std::string_view s) {
  if (is_valid_utf8(s)) return std::string(s);
  return encode_utf8(decode_utf8_lossy(s));
}

// The lead byte alone gives each character's length and the bytes after it are not looked at, so
// `s` should be valid UTF-8. Counts code points, so a letter with a combining mark counts as two.
std::string utf8_prefix_chars(std::string_view s, size_t n) {
  size_t i = 0, count = 0;
  while (i < s.size() && count < n) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    i += len;
    ++count;
  }
  return std::string(s.substr(0, std::min(i, s.size())));
}

// s[end] is the first byte left out; if it is a continuation byte, the cut would split a
// character. For 61 E2 82 AC with a limit of 3, `end` steps from 3 to 1 and only the 61 is kept.
std::string utf8_prefix_bytes(std::string_view s, size_t max_bytes) {
  if (s.size() <= max_bytes) return std::string(s);
  size_t end = max_bytes;
  // Step back over continuation bytes so the cut falls between characters.
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return std::string(s.substr(0, end));
}

// Bytes from 0x80 up stay as they are, so UTF-8 remains intact and the length does not change;
// unicode_lower handles the other letters.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  }
  return out;
}

// The pieces are views into `s` and must not outlive its storage. "a,,b," split at the comma gives
// "a" and "b".
std::vector<std::string_view> split_nonempty(std::string_view s, char separator) {
  std::vector<std::string_view> pieces;
  size_t start = 0;
  while (start <= s.size()) {
    size_t end = s.find(separator, start);
    if (end == std::string_view::npos) end = s.size();
    if (end > start) pieces.push_back(s.substr(start, end - start));
    start = end + 1;
  }
  return pieces;
}

std::string_view trim_ws(std::string_view s) {
  // Unicode white space as Rust's str::trim sees it, limited to the common characters.
  auto is_ws = [](std::string_view t, size_t i, size_t& len) {
    unsigned char c = static_cast<unsigned char>(t[i]);
    len = 1;
    if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return true;
    char32_t cp;
    size_t bad;
    size_t n = decode_one(t, i, cp, bad);
    // An invalid byte counts as text, and `len` stays 1 so that the callers' loops still advance.
    if (n == 0) return false;
    len = n;
    return cp == 0x85 || cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) ||
           cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
  };
  size_t b = 0, len = 0;
  while (b < s.size() && is_ws(s, b, len)) b += len;
  s.remove_prefix(b);
  // Walk forward to find the last non-space character's end.
  size_t end = 0;
  for (size_t i = 0; i < s.size();) {
    bool ws = is_ws(s, i, len);
    i += len;
    // `end` moves only past characters that are not white space, so inner blanks stay; a text of
    // nothing but white space leaves it at 0 and gives an empty view.
    if (!ws) end = i;
  }
  return s.substr(0, end);
}

// One-way, as invalid bytes become U+FFFD; path_wire_text is the form that path_from_wire can turn
// back into the same bytes.
std::string path_text(const std::filesystem::path& p) { return utf8_lossy(platform::path_bytes(p)); }

namespace {

// Private-use characters U+10FF00..U+10FFFF stand for single bytes on the wire.
constexpr char32_t WIRE_BYTE_BASE = 0x10FF00;

}  // namespace

std::string path_wire_text(const std::filesystem::path& p) {
  const std::string bytes = platform::path_bytes(p);
  std::string out;
  out.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size();) {
    char32_t cp;
    size_t bad;
    size_t n = decode_one(bytes, i, cp, bad);
    // A genuine character from the reserved range must be escaped too, or path_from_wire would
    // collapse it into one byte. Its four bytes become four wire characters, while a stray byte E9
    // becomes U+10FFE9.
    if (n > 0 && (cp < WIRE_BYTE_BASE || cp > WIRE_BYTE_BASE + 0xFF)) {
      out.append(bytes, i, n);
      i += n;
      continue;
    }
    // Invalid here, or a character of the byte range itself: each byte on its own.
    const size_t count = n > 0 ? n : bad;
    for (size_t k = 0; k < count; ++k) {
      append_utf8(out, WIRE_BYTE_BASE + static_cast<unsigned char>(bytes[i + k]));
    }
    i += count;
  }
  return out;
}

// Undoes path_wire_text: U+10FFE9 becomes the byte E9 again, and other characters keep their own
// bytes.
std::filesystem::path path_from_wire(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    char32_t cp;
    size_t bad;
    size_t n = decode_one(text, i, cp, bad);
    if (n == 0) {
      // Not UTF-8 at all (not from us): the bytes as they are.
      bytes.append(text.substr(i, bad));
      i += bad;
      continue;
    }
    if (cp >= WIRE_BYTE_BASE && cp <= WIRE_BYTE_BASE + 0xFF) {
      bytes.push_back(static_cast<char>(cp - WIRE_BYTE_BASE));
    } else {
      bytes.append(text.substr(i, n));
    }
    i += n;
  }
  return platform::path_from_bytes(bytes);
}

std::string file_name_text(const std::filesystem::path& p) {
  std::string name = platform::path_bytes(p.filename());
  if (name == "." || name == "..") return "";
  return utf8_lossy(name);
}

namespace {

// Splits a file name at its last dot, as the extension rule says; returns npos for "no dot".
size_t extension_dot(const std::string& name) {
  // ".." needs its own test because its last dot is at 1 and would count as a separator. A leading
  // dot starts a name, not an extension: ".profile" has none, while "a.tar.gz" splits at 5.
  if (name.empty() || name == "..") return std::string::npos;
  size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::string::npos;
  return dot;
}

}  // namespace

// Without the dot, and in the name's own case. "photo" and "photo." both give an empty text.
std::string file_extension(const std::filesystem::path& p) {
  std::string name = platform::path_bytes(p.filename());
  size_t dot = extension_dot(name);
  if (dot == std::string::npos) return "";
  return utf8_lossy(std::string_view(name).substr(dot + 1));
}

std::string unicode_lower(std::string_view utf8) {
  std::u32string cps = decode_utf8_lossy(utf8);
  std::string out;
  out.reserve(utf8.size());
  for (char32_t c : cps) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
      continue;
    }
    // The one character whose full lower-case form is two characters.
    if (c == 0x130) {
      // A plain "i" followed by U+0307, the combining dot above; lower_char gives one character
      // for one and could not express this.
      out += "i\xCC\x87";
      continue;
    }
    append_utf8(out, platform::lower_char(c));
  }
  return out;
}

std::optional<std::string> env_unicode(const char* name) {
  auto v = platform::env_raw(name);
  // A value that is not valid UTF-8 reads as if the variable were unset, rather than being altered
  // by replacement characters.
  if (!v || !is_valid_utf8(*v)) return std::nullopt;
  return v;
}

std::string file_extension_lower(const std::filesystem::path& p) {
  return unicode_lower(file_extension(p));
}

// Uses the same dot as file_extension, so the two agree: "a.tar.gz" gives "a.tar" and ".profile"
// stays whole.
std::string file_stem(const std::filesystem::path& p) {
  std::string name = platform::path_bytes(p.filename());
  if (name == "." || name == "..") return "";
  size_t dot = extension_dot(name);
  if (dot == std::string::npos) return utf8_lossy(name);
  return utf8_lossy(std::string_view(name).substr(0, dot));
}

}  // namespace pxl

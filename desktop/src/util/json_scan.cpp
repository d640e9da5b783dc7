#include "util/json_scan.hpp"

#include <cstdint>

#include "util/text.hpp"

namespace pxl {
namespace {

// Deeper documents go to the full parser, which has no such limit.
constexpr int MAX_DEPTH = 64;

class Scanner {
 public:
  explicit Scanner(std::string_view text) : s_(text) {}

  std::optional<std::vector<JsonElement>> array(std::string_view key) {
    std::vector<JsonElement> out;
    ws();
    if (!take('[')) return std::nullopt;
    ws();
    if (!take(']')) {
      for (;;) {
        const size_t start = pos_;
        JsonElement e;
        if (peek() == '{') {
          if (!object(1, key, &e.member)) return std::nullopt;
        } else if (!value(1)) {
          return std::nullopt;
        }
        e.text = s_.substr(start, pos_ - start);
        out.push_back(std::move(e));
        ws();
        if (take(']')) break;
        if (!take(',')) return std::nullopt;
        ws();
      }
    }
    ws();
    if (pos_ != s_.size()) return std::nullopt;
    return out;
  }

 private:
  char peek() const { return pos_ < s_.size() ? s_[pos_] : '\0'; }
  bool take(char c) {
    if (pos_ >= s_.size() || s_[pos_] != c) return false;
    ++pos_;
    return true;
  }
  void ws() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r'))
      ++pos_;
  }
  bool literal(std::string_view word) {
    if (s_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }
  bool digits() {
    const size_t start = pos_;
    while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
    return pos_ > start;
  }
  bool number() {
    take('-');
    if (take('0')) {
      // no leading zeros
    } else if (peek() >= '1' && peek() <= '9') {
      digits();
    } else {
      return false;
    }
    if (take('.') && !digits()) return false;
    if (peek() == 'e' || peek() == 'E') {
      ++pos_;
      if (!take('+')) take('-');
      if (!digits()) return false;
    }
    return true;
  }
  int hex4() {
    if (s_.size() - pos_ < 4) return -1;
    int v = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = s_[pos_++];
      v <<= 4;
      if (c >= '0' && c <= '9') v |= c - '0';
      else if (c >= 'a' && c <= 'f') v |= c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') v |= c - 'A' + 10;
      else return -1;
    }
    return v;
  }
  // A string; its decoded text goes to `out` when asked for. The bytes are valid UTF-8 already.
  bool string(std::string* out) {
    if (!take('"')) return false;
    for (;;) {
      const size_t run = pos_;
      while (pos_ < s_.size() && s_[pos_] != '"' && s_[pos_] != '\\' &&
             static_cast<unsigned char>(s_[pos_]) >= 0x20)
        ++pos_;
      if (out) out->append(s_.substr(run, pos_ - run));
      if (pos_ >= s_.size() || static_cast<unsigned char>(s_[pos_]) < 0x20) return false;
      if (s_[pos_++] == '"') return true;
      if (pos_ >= s_.size()) return false;
      const char e = s_[pos_++];
      char plain = 0;
      switch (e) {
        case '"': plain = '"'; break;
        case '\\': plain = '\\'; break;
        case '/': plain = '/'; break;
        case 'b': plain = '\b'; break;
        case 'f': plain = '\f'; break;
        case 'n': plain = '\n'; break;
        case 'r': plain = '\r'; break;
        case 't': plain = '\t'; break;
        case 'u': {
          int cp = hex4();
          if (cp < 0 || (cp >= 0xDC00 && cp <= 0xDFFF)) return false;  // a lone low surrogate
          uint32_t code = uint32_t(cp);
          if (cp >= 0xD800 && cp <= 0xDBFF) {  // must be followed by its low half
            if (!literal("\\u")) return false;
            const int low = hex4();
            if (low < 0xDC00 || low > 0xDFFF) return false;
            code = 0x10000 + ((uint32_t(cp) - 0xD800) << 10) + (uint32_t(low) - 0xDC00);
          }
          if (out) append_utf8(*out, char32_t(code));
          continue;
        }
        default: return false;
      }
      if (out) *out += plain;
    }
  }
  // An object; when `member` is given, the value of its member named `key`, if a string.
  bool object(int depth, std::string_view key, std::optional<std::string>* member) {
    if (depth > MAX_DEPTH || !take('{')) return false;
    ws();
    if (take('}')) return true;
    std::string name;
    for (;;) {
      name.clear();
      if (!string(member ? &name : nullptr)) return false;
      ws();
      if (!take(':')) return false;
      ws();
      if (member && name == key) {
        // The last member of that name decides, as it does when the object is parsed.
        std::string v;
        if (peek() == '"') {
          if (!string(&v)) return false;
          *member = std::move(v);
        } else {
          if (!value(depth + 1)) return false;
          member->reset();
        }
      } else if (!value(depth + 1)) {
        return false;
      }
      ws();
      if (take('}')) return true;
      if (!take(',')) return false;
      ws();
    }
  }
  bool value(int depth) {
    if (depth > MAX_DEPTH) return false;
    switch (peek()) {
      case '{': return object(depth, {}, nullptr);
      case '[': {
        ++pos_;
        ws();
        if (take(']')) return true;
        for (;;) {
          if (!value(depth + 1)) return false;
          ws();
          if (take(']')) return true;
          if (!take(',')) return false;
          ws();
        }
      }
      case '"': return string(nullptr);
      case 't': return literal("true");
      case 'f': return literal("false");
      case 'n': return literal("null");
      default: return number();
    }
  }

  std::string_view s_;
  size_t pos_ = 0;
};

}  // namespace

std::optional<std::vector<JsonElement>> scan_json_array(std::string_view text,
                                                        std::string_view key) {
  return Scanner(text).array(key);
}

}  // namespace pxl

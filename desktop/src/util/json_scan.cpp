#include "util/json_scan.hpp"

#include <cstdint>

#include "util/text.hpp"

namespace pxl {
namespace {

// Depths below count the arrays and objects open around a value.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : s_(text) {}

  std::optional<JsonElement> single(std::string_view key) {
    ws();
    const size_t start = pos_;
    JsonElement e;
    if (!element(0, key, e)) return std::nullopt;
    e.text = s_.substr(start, pos_ - start);
    ws();
    if (pos_ != s_.size()) return std::nullopt;
    return e;
  }

 private:
  bool element(int depth, std::string_view key, JsonElement& e) {
    if (peek() == '{') return object(depth, key, &e.member);
    return value(depth);
  }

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
    if (depth + 1 > MAX_JSON_DEPTH || !take('{')) return false;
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
    switch (peek()) {
      case '{': return object(depth, {}, nullptr);
      case '[': {
        if (depth + 1 > MAX_JSON_DEPTH) return false;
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

bool json_depth_within(std::string_view text, int max_depth) {
  int depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > max_depth) return false;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return true;
}

std::optional<JsonElement> scan_json_value(std::string_view text, std::string_view key) {
  if (!is_valid_utf8(text)) return std::nullopt;
  return Scanner(text).single(key);
}

TolerantArrayReader::TolerantArrayReader(std::string_view key, size_t keep_max,
                                         size_t element_max)
    : key_(key), keep_max_(keep_max), element_max_(element_max) {}

bool TolerantArrayReader::feed(std::string_view piece) {
  // A byte-order mark an editor put in front is skipped (the file is written back without it).
  static constexpr std::string_view BOM = "\xEF\xBB\xBF";
  auto is_ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  for (size_t i = 0; i < piece.size(); ++i) {
    const char c = piece[i];
    switch (phase_) {
      case Phase::start:
        if (at_file_start_ < BOM.size() && c == BOM[at_file_start_] &&
            bom_bytes_ == at_file_start_) {
          ++at_file_start_;
          if (++bom_bytes_ == BOM.size()) damaged_ = true;
          break;
        }
        ++at_file_start_;
        if (is_ws(c) && (bom_bytes_ == 0 || bom_bytes_ == BOM.size())) break;
        if (c == '[' && (bom_bytes_ == 0 || bom_bytes_ == BOM.size())) {
          phase_ = Phase::before_element;
          break;
        }
        // Not an array: nothing in it can be read as an entry.
        damaged_ = true;
        phase_ = Phase::done;
        return false;
      case Phase::before_element:
        if (is_ws(c)) break;
        if (c == ']') {
          if (after_comma_) damaged_ = true;  // a trailing comma
          phase_ = Phase::after_array;
          break;
        }
        if (c == ',') {  // an empty element
          damaged_ = true;
          break;
        }
        if (kept_.size() == keep_max_) {
          // Beyond the cap: nothing more is read (the kept list is all that is written back).
          damaged_ = true;
          phase_ = Phase::done;
          return false;
        }
        phase_ = Phase::element;
        element_start_ = text_.size();
        element_bytes_ = 0;
        depth_ = 0;
        in_string_ = escaped_ = false;
        [[fallthrough]];
      case Phase::element: {
        // The element's extent: up to a comma or bracket outside texts at its own level. The
        // grammar is checked once it is whole.
        bool ends = false;
        if (in_string_) {
          if (escaped_) escaped_ = false;
          else if (c == '\\') escaped_ = true;
          else if (c == '"') in_string_ = false;
        } else if (c == '"') {
          in_string_ = true;
        } else if (c == '[' || c == '{') {
          ++depth_;
        } else if (c == ']' || c == '}') {
          if (depth_ > 0) --depth_;
          else ends = c == ']';
        } else if (c == ',' && depth_ == 0) {
          ends = true;
        }
        if (!ends) {
          if (++element_bytes_ <= element_max_) text_.push_back(uint8_t(c));
          break;
        }
        end_element();
        after_comma_ = c == ',';
        phase_ = c == ',' ? Phase::before_element : Phase::after_array;
        break;
      }
      case Phase::after_array:
        if (is_ws(c)) break;
        damaged_ = true;  // text after the array
        phase_ = Phase::done;
        return false;
      case Phase::done:
        return false;
    }
  }
  return true;
}

void TolerantArrayReader::end_element() {
  std::string_view all(reinterpret_cast<const char*>(text_.data()), text_.size());
  std::string_view element = all.substr(element_start_);
  std::optional<JsonElement> scanned;
  if (element_bytes_ <= element_max_) scanned = scan_json_value(element, key_);
  if (!scanned) {
    damaged_ = true;
    text_.resize(element_start_);
    return;
  }
  // Only the value itself, without the white space after it.
  const size_t size = size_t(scanned->text.data() + scanned->text.size() - element.data());
  const size_t lead = size_t(scanned->text.data() - element.data());
  kept_.push_back({element_start_ + lead, size - lead, std::move(scanned->member)});
  text_.resize(element_start_ + size);
}

void TolerantArrayReader::finish() {
  switch (phase_) {
    case Phase::after_array:
    case Phase::done:
      break;
    case Phase::element:
      // Cut off in or just after an element: it stays if it is whole.
      end_element();
      damaged_ = true;
      break;
    default:
      damaged_ = true;  // empty, or an array that never ends
      break;
  }
  phase_ = Phase::done;
}

}  // namespace pxl

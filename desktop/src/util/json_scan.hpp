// JSON checked against the grammar without building values: a JSON array split into its
// elements' texts (reading a history of thousands of entries this way takes a few milliseconds,
// where building every entry's value took ten times as long, for a list that is mostly written
// back unchanged), read from a file piece by piece and tolerant of damage; and the nesting limit
// for every document the program reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pxl {

// How deep any JSON document the program reads may nest (arrays and objects). Deeper documents
// are refused before anything is built: every reader and writer of values recurses per level.
inline constexpr int MAX_JSON_DEPTH = 128;

// False when `text` opens more than `max_depth` arrays or objects inside each other (strings are
// skipped; the text need not be valid JSON). Linear, without recursion.
bool json_depth_within(std::string_view text, int max_depth = MAX_JSON_DEPTH);

struct JsonElement {
  std::string_view text;              // the element's own text (a view into the scanned text)
  std::optional<std::string> member;  // for an object: the asked-for member's string value
};

// One JSON value (RFC 8259, white space around it allowed, valid UTF-8, nesting within
// MAX_JSON_DEPTH) checked against the grammar without building it; for an object, `member` is
// the value of its member named `key` when that is a string (the last such member wins, as when
// the object is parsed). Nothing when the text is not exactly one such value.
std::optional<JsonElement> scan_json_value(std::string_view text, std::string_view key);

// A JSON array read element by element from pieces of a file, keeping what can be read: a
// byte-order mark is skipped, an element that is not valid JSON (bad UTF-8, a control character
// in a text, too deep, longer than `element_max` bytes) is dropped and the reading goes on after
// it, a trailing comma is passed over. Only the first `keep_max` readable elements are kept; the
// reading ends when another one starts, so memory follows what is kept, not the file's size.
class TolerantArrayReader {
 public:
  TolerantArrayReader(std::string_view key, size_t keep_max, size_t element_max);
  // Takes the next piece of the file; false once nothing more is wanted.
  bool feed(std::string_view piece);
  // Ends the reading (the end of the file).
  void finish();

  // Whether the file was anything but one clean array of readable elements within the limit
  // (so that writing the kept elements back would lose or change something).
  bool damaged() const { return damaged_; }
  // Offsets into text(); the member of each, as scan_json_value gives it.
  struct Kept {
    size_t offset;
    size_t size;
    std::optional<std::string> member;
  };
  const std::vector<Kept>& kept() const { return kept_; }
  // The kept elements' texts, one after the other.
  std::vector<uint8_t>& text() { return text_; }

 private:
  enum class Phase { start, before_element, element, after_array, done };
  void end_element();

  std::string key_;
  size_t keep_max_;
  size_t element_max_;
  Phase phase_ = Phase::start;
  size_t at_file_start_ = 0;  // bytes seen before the array opened
  size_t bom_bytes_ = 0;      // of them, those of a byte-order mark at the very start
  bool after_comma_ = false;
  // The element being read: its bytes (while it may be kept), nesting, string state.
  size_t element_start_ = 0;
  size_t element_bytes_ = 0;
  int depth_ = 0;
  bool in_string_ = false;
  bool escaped_ = false;
  bool damaged_ = false;
  std::vector<Kept> kept_;
  std::vector<uint8_t> text_;
};

}  // namespace pxl

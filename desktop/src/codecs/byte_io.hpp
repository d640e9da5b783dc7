// Bounds-checked little/big-endian readers over a file in memory, and the small write helpers
// the own codecs share (endian output, the "write failed" text).
#pragma once

#include <cstdint>
#include <cstring>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "codecs/codec.hpp"

namespace pxl::bytes {

inline constexpr const char* WRITE_FAILED = "write failed";

inline uint16_t le16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
inline uint32_t le32(const uint8_t* p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
inline uint16_t be16(const uint8_t* p) { return uint16_t((p[0] << 8) | p[1]); }
inline uint32_t be32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

// A read cursor that never reads past the end: every read says whether it fitted.
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> data) : data_(data) {}

  size_t pos() const { return pos_; }
  size_t size() const { return data_.size(); }
  size_t left() const { return data_.size() - pos_; }
  bool at_end() const { return pos_ >= data_.size(); }
  bool has(uint64_t n) const { return n <= left(); }
  const uint8_t* here() const { return data_.data() + pos_; }

  bool seek(uint64_t to) {
    if (to > data_.size()) return false;
    pos_ = size_t(to);
    return true;
  }
  bool skip(uint64_t n) {
    if (!has(n)) return false;
    pos_ += size_t(n);
    return true;
  }
  bool u8(uint8_t& v) {
    if (!has(1)) return false;
    v = data_[pos_++];
    return true;
  }
  bool u16le(uint16_t& v) { return take(2) && (v = le16(data_.data() + pos_ - 2), true); }
  bool u32le(uint32_t& v) { return take(4) && (v = le32(data_.data() + pos_ - 4), true); }
  bool u16be(uint16_t& v) { return take(2) && (v = be16(data_.data() + pos_ - 2), true); }
  bool u32be(uint32_t& v) { return take(4) && (v = be32(data_.data() + pos_ - 4), true); }
  bool bytes(uint8_t* out, size_t n) {
    if (!has(n)) return false;
    if (n) std::memcpy(out, data_.data() + pos_, n);
    pos_ += n;
    return true;
  }

 private:
  bool take(size_t n) {
    if (!has(n)) return false;
    pos_ += n;
    return true;
  }
  std::span<const uint8_t> data_;
  size_t pos_ = 0;
};

// Collects output bytes before they go to a Writer in large pieces.
class OutBuffer {
 public:
  void u8(uint8_t v) { buf.push_back(v); }
  void le16(uint16_t v) { u8(uint8_t(v)); u8(uint8_t(v >> 8)); }
  void le32(uint32_t v) { le16(uint16_t(v)); le16(uint16_t(v >> 16)); }
  void be32(uint32_t v) { u8(uint8_t(v >> 24)); u8(uint8_t(v >> 16)); u8(uint8_t(v >> 8)); u8(uint8_t(v)); }
  void text(const std::string& s) { buf.insert(buf.end(), s.begin(), s.end()); }
  void append(const uint8_t* p, size_t n) { buf.insert(buf.end(), p, p + n); }
  // Passes the collected bytes on when more than `threshold` are waiting (or always, with 0).
  bool flush(Writer& out, size_t threshold = 0) {
    if (buf.empty() || buf.size() < threshold) return true;
    bool ok = out.write(buf.data(), buf.size());
    buf.clear();
    return ok;
  }
  std::vector<uint8_t> buf;
};

inline std::unexpected<std::string> fail(const char* text) {
  return std::unexpected(std::string(text));
}
inline std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }
// A refusal of a variant the decoder does not read (see DecodeError).
inline std::unexpected<DecodeError> unsupported(std::string text) {
  return std::unexpected(DecodeError(std::move(text), true));
}

}  // namespace pxl::bytes

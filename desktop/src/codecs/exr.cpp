// OpenEXR codec over the OpenEXR 3 library, in memory: scanline and tiled files, half, float
// and uint channels read as 32-bit float RGB(A) of the data window; written as float RGBA.
#include <algorithm>
#include <cstring>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <Iex.h>
#include <ImfChannelList.h>
#include <ImfFrameBuffer.h>
#include <ImfHeader.h>
#include <ImfIO.h>
#include <ImfInputFile.h>
#include <ImfOutputFile.h>
#include <ImfRgbaFile.h>

#include "codecs/byte_io.hpp"
#include "codecs/codec.hpp"
#include "codecs/lib_support.hpp"

namespace pxl {
namespace {

class MemIStream : public Imf::IStream {
 public:
  explicit MemIStream(std::span<const uint8_t> data) : Imf::IStream("image"), data_(data) {}
  bool read(char c[], int n) override {
    if (n < 0 || pos_ > data_.size() || uint64_t(n) > data_.size() - pos_) {
      throw Iex::InputExc("Unexpected end of file.");
    }
    if (n) std::memcpy(c, data_.data() + pos_, size_t(n));
    pos_ += uint64_t(n);
    return pos_ < data_.size();
  }
  uint64_t tellg() override { return pos_; }
  void seekg(uint64_t pos) override { pos_ = pos; }

 private:
  std::span<const uint8_t> data_;
  uint64_t pos_ = 0;
};

class MemOStream : public Imf::OStream {
 public:
  MemOStream() : Imf::OStream("image") {}
  void write(const char c[], int n) override {
    if (n <= 0) return;
    size_t end = size_t(pos_) + size_t(n);
    if (end > bytes.size()) bytes.resize(end);
    std::memcpy(bytes.data() + pos_, c, size_t(n));
    pos_ = end;
  }
  uint64_t tellp() override { return pos_; }
  void seekp(uint64_t pos) override { pos_ = pos; }
  std::vector<uint8_t> bytes;

 private:
  uint64_t pos_ = 0;
};

// The library allocates line-offset tables and tile buffers from header fields before any
// pixel is read; these caps keep a hostile header from asking for gigabytes.
void set_library_limits() {
  static std::once_flag once;
  std::call_once(once, [] {
    Imf::Header::setMaxImageSize(1 << 18, 1 << 18);
    Imf::Header::setMaxTileSize(1 << 14, 1 << 14);
  });
}

// The size the library reads for an attribute of a fixed-size type, whatever the file declares.
std::optional<uint64_t> fixed_value_size(std::string_view type) {
  static constexpr std::pair<std::string_view, uint64_t> SIZES[] = {
      {"box2i", 16}, {"box2f", 16},         {"v2i", 8},          {"v2f", 8},
      {"v2d", 16},   {"v3i", 12},           {"v3f", 12},         {"v3d", 24},
      {"m33f", 36},  {"m33d", 72},          {"m44f", 64},        {"m44d", 128},
      {"int", 4},    {"float", 4},          {"double", 8},       {"rational", 8},
      {"timecode", 8}, {"keycode", 28},     {"tiledesc", 9},     {"chromaticities", 32},
      {"compression", 1}, {"lineOrder", 1}, {"envmap", 1},      {"deepImageState", 1}};
  for (const auto& [name, size] : SIZES) {
    if (name == type) return size;
  }
  return std::nullopt;
}

// Whether a value holds exactly what the library will read for its type: fixed-size values and
// channel lists are read by their type, whatever size the file declares; previews and string
// lists allocate what their own fields claim.
bool value_fits(std::string_view type, std::span<const uint8_t> value) {
  if (auto fixed = fixed_value_size(type)) return *fixed == value.size();
  if (type == "floatvector") return value.size() % 4 == 0;
  if (type == "preview") {
    if (value.size() < 8) return false;
    const uint64_t w = bytes::le32(value.data()), h = bytes::le32(value.data() + 4);
    return w < (1u << 31) && h < (1u << 31) && w * h * 4 == value.size() - 8;
  }
  if (type == "stringvector") {
    for (size_t pos = 0; pos < value.size();) {
      if (value.size() - pos < 4) return false;
      const uint64_t length = bytes::le32(value.data() + pos);
      pos += 4;
      if (length > value.size() - pos) return false;
      pos += size_t(length);
    }
    return true;
  }
  if (type == "chlist") {
    // Entries up to an empty name, which must be the value's last byte.
    for (size_t pos = 0;;) {
      const size_t limit = std::min(value.size(), pos + 256);
      size_t end = pos;
      while (end < limit && value[end] != 0) ++end;
      if (end == limit) return false;
      if (end == pos) return end + 1 == value.size();
      pos = end + 1 + 16;  // type, linear flag and padding, x and y sampling
      if (pos > value.size()) return false;
    }
  }
  return true;  // strings and unknown types are read by their declared size
}

// Walks the header(s) the way the library will, checking that every attribute's declared size
// fits in the bytes that follow it and is the size the library will read for its type. The
// library allocates what a field claims before it reads (2 GB for one string of a 5 KB file),
// and reads fixed-size values and channel lists by their type, so a declared size that differs
// from what is read makes it take what follows for a new field.
std::optional<std::string> check_header_sizes(std::span<const uint8_t> file) {
  static constexpr uint8_t MAGIC[4] = {0x76, 0x2f, 0x31, 0x01};
  if (file.size() < 8 || std::memcmp(file.data(), MAGIC, 4) != 0)
    return std::nullopt;  // the library says what it is
  const uint32_t version = bytes::le32(file.data() + 4);
  const size_t name_max = (version & 0x400) ? 255 : 31;  // long names
  const bool multipart = (version & 0x1000) != 0;
  size_t pos = 8;
  // A name of at most `name_max` bytes ended by a zero byte; false when there is none.
  auto read_name = [&](size_t& length) {
    size_t limit = std::min(file.size(), pos + name_max + 1);
    for (size_t i = pos; i < limit; ++i) {
      if (file[i] == 0) {
        length = i - pos;
        pos = i + 1;
        return true;
      }
    }
    return false;
  };
  const std::string damaged = "The OpenEXR file's header is damaged.";
  for (;;) {
    size_t attributes = 0, length = 0;
    for (;;) {
      if (!read_name(length)) return damaged;
      if (length == 0) break;  // end of this header
      ++attributes;
      const size_t type_at = pos;
      if (!read_name(length) || file.size() - pos < 4) return damaged;  // the type name
      const std::string_view type(reinterpret_cast<const char*>(file.data() + type_at), length);
      const int32_t size = int32_t(bytes::le32(file.data() + pos));
      pos += 4;
      if (size < 0 || uint64_t(size) > file.size() - pos) {
        return std::string("The OpenEXR file's header declares a field larger than the file.");
      }
      const std::span<const uint8_t> value = file.subspan(pos, size_t(size));
      if (!value_fits(type, value)) return damaged;
      pos += value.size();
    }
    // One header; several parts end with an empty one.
    if (!multipart || attributes == 0) return std::nullopt;
  }
}

std::string exr_error(const std::exception& e) {
  // The stream's placeholder name tells the user nothing.
  std::string s = e.what();
  const std::string prefix = "Cannot read image file \"image\". ";
  if (s.starts_with(prefix)) s.erase(0, prefix.size());
  const std::string named = " \"image\"";
  for (size_t at; (at = s.find(named)) != std::string::npos;) s.erase(at, named.size());
  return to_sentence(s, "The OpenEXR file could not be read");
}

// Rows are read this many at a time, so that a cancel is seen between bands.
constexpr int EXR_BAND = 64;

// Reads rows first..last in bands; false when the work was cancelled on the way.
template <class File>
bool read_rows(File& file, int first, int last) {
  for (int y = first; y <= last; y += EXR_BAND) {
    if (work_cancelled()) return false;
    file.readPixels(y, int(std::min<int64_t>(int64_t(y) + EXR_BAND - 1, last)));
  }
  return true;
}

DecodeResult read_exr(std::span<const uint8_t> file) {
  set_library_limits();
  MemIStream in(file);
  Imf::InputFile exr(in, 0);
  const Imf::Header& hdr = exr.header();
  const Imath::Box2i dw = hdr.dataWindow();
  int64_t w = int64_t(dw.max.x) - dw.min.x + 1, h = int64_t(dw.max.y) - dw.min.y + 1;
  if (w <= 0 || h <= 0)
    return std::unexpected(std::string("The OpenEXR file has an empty data window."));
  const Imf::ChannelList& chs = hdr.channels();
  bool r = chs.findChannel("R"), g = chs.findChannel("G"), b = chs.findChannel("B");
  bool a = chs.findChannel("A"), y = chs.findChannel("Y");
  bool chroma = chs.findChannel("RY") || chs.findChannel("BY");
  PixelFormat fmt = a ? PixelFormat::rgba32f : PixelFormat::rgb32f;
  if (!image_size_ok(uint64_t(w), uint64_t(h), fmt))
    return std::unexpected(std::string(TOO_LARGE_TEXT));

  Decoded out;
  out.full_width = uint32_t(w);
  out.full_height = uint32_t(h);
  if (!r && !g && !b && y && chroma) {
    // Luminance/chroma images: the RGBA interface does the colour conversion (at half
    // precision, which is all such files hold).
    MemIStream again(file);
    Imf::RgbaInputFile rgba_file(again, 0);
    const DecodeMemoryCharge charge(uint64_t(w) * uint64_t(h) * sizeof(Imf::Rgba));
    std::vector<Imf::Rgba> px(size_t(w) * size_t(h));
    rgba_file.setFrameBuffer(px.data() - dw.min.x - int64_t(dw.min.y) * w, 1, size_t(w));
    if (!read_rows(rgba_file, dw.min.y, dw.max.y)) return std::unexpected(std::string(CANCELLED_TEXT));
    auto made = make_image(uint32_t(w), uint32_t(h), fmt);
    if (!made) return std::unexpected(made.error());
    out.image = std::move(*made);
    float* d = reinterpret_cast<float*>(out.image.data.data());
    unsigned ch = channels(fmt);
    for (size_t i = 0; i < px.size(); ++i, d += ch) {
      d[0] = px[i].r;
      d[1] = px[i].g;
      d[2] = px[i].b;
      if (ch == 4) d[3] = px[i].a;
    }
    return out;
  }
  if (!r && !g && !b && !y) {
    return std::unexpected(std::string("The OpenEXR file has no colour channels."));
  }

  auto made = make_image(uint32_t(w), uint32_t(h), fmt);
  if (!made) return std::unexpected(made.error());
  out.image = std::move(*made);
  char* base = reinterpret_cast<char*>(out.image.data.data());
  size_t px = bytes_per_pixel(fmt);
  Imf::FrameBuffer fb;
  auto slice = [&](int channel, double fill) {
    return Imf::Slice::Make(Imf::FLOAT, base + channel * sizeof(float), dw, px, px * size_t(w), 1,
                            1, fill);
  };
  if (r || g || b) {
    fb.insert("R", slice(0, 0.0));
    fb.insert("G", slice(1, 0.0));
    fb.insert("B", slice(2, 0.0));
  } else {
    fb.insert("Y", slice(0, 0.0));  // gray: spread over G and B below
  }
  if (a) fb.insert("A", slice(3, 1.0));
  exr.setFrameBuffer(fb);
  if (!read_rows(exr, dw.min.y, dw.max.y)) return std::unexpected(std::string(CANCELLED_TEXT));
  if (!(r || g || b)) {
    float* d = reinterpret_cast<float*>(base);
    unsigned ch = channels(fmt);
    for (size_t i = 0; i < size_t(w) * size_t(h); ++i, d += ch) d[1] = d[2] = d[0];
  }
  return out;
}

}  // namespace

DecodeResult decode_exr(std::span<const uint8_t> file, const DecodeOptions&) {
  if (auto bad = check_header_sizes(file)) return std::unexpected(*bad);
  try {
    return read_exr(file);
  } catch (const std::bad_alloc&) {
    return std::unexpected(std::string(TOO_LARGE_TEXT));
  } catch (const WorkCancelled&) {
    return std::unexpected(std::string(CANCELLED_TEXT));
  } catch (const std::exception& e) {
    return std::unexpected(exr_error(e));
  }
}

// Takes RGBA 32-bit float (other layouts are converted); written as float channels with ZIP
// compression, so nothing of the source's precision is lost.
EncodeResult encode_exr(const Image& src, Writer& out) {
  if (src.width == 0 || src.height == 0)
    return std::unexpected(std::string("The image has no pixels."));
  if (src.width > 0x7FFFFFFFu || src.height > 0x7FFFFFFFu) {
    return std::unexpected(std::string("The image is too large for OpenEXR."));
  }
  Image converted;
  const Image* img = &src;
  if (src.format != PixelFormat::rgba32f) {
    converted = convert_image(src, PixelFormat::rgba32f);
    img = &converted;
  }
  MemOStream stream;
  try {
    Imf::Header hdr(int(img->width), int(img->height));
    hdr.compression() = Imf::ZIP_COMPRESSION;
    for (const char* name : {"R", "G", "B", "A"})
      hdr.channels().insert(name, Imf::Channel(Imf::FLOAT));
    Imf::OutputFile file(stream, hdr, 0);
    Imf::FrameBuffer fb;
    char* base = const_cast<char*>(reinterpret_cast<const char*>(img->data.data()));
    const size_t px = 16, row = px * img->width;
    const char* names[] = {"R", "G", "B", "A"};
    for (int c = 0; c < 4; ++c) fb.insert(names[c], Imf::Slice(Imf::FLOAT, base + c * 4, px, row));
    file.setFrameBuffer(fb);
    for (uint32_t y = 0; y < img->height; y += EXR_BAND) {
      if (work_cancelled()) return std::unexpected(std::string(CANCELLED_TEXT));
      file.writePixels(int(std::min<uint32_t>(EXR_BAND, img->height - y)));
    }
  } catch (const std::exception& e) {
    return std::unexpected(to_sentence(e.what(), "The OpenEXR encoder failed"));
  }
  if (!out.write(stream.bytes.data(), stream.bytes.size())) {
    return std::unexpected(std::string(WRITE_FAILED_TEXT));
  }
  return {};
}

}  // namespace pxl

// HEIF-family files made at test time: whole files from libheif's encoder, and files assembled
// box by box around items that libheif coded, for what its encoder does not write (grids, irot,
// imir and clap in a chosen order, thumbnails and EXIF beside transforms). Used by the tests, the
// fuzzer's seeds and the benchmark's phone-like photos.
#pragma once

#include <libheif/heif.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "codecs/image.hpp"

namespace pxl::heif_maker {

using Bytes = std::vector<uint8_t>;

// Depends on the codecs the libheif in use was built or loaded with. encode throws at its
// "encoder" step when there is none, so a caller asks here first and skips the format.
inline bool can_encode(heif_compression_format codec) { return heif_have_encoder_for_format(codec) != 0; }
inline bool can_decode(heif_compression_format codec) { return heif_have_decoder_for_format(codec) != 0; }

// Turns libheif's status values into exceptions, with `what` naming the step that failed. A null
// message is replaced by an empty text, because building a std::string from a null pointer is
// undefined.
inline void check(heif_error e, const char* what) {
  if (e.code != heif_error_Ok) throw std::runtime_error(std::string(what) + ": " + (e.message ? e.message : ""));
}

// --- Bytes of boxes -------------------------------------------------------------------------

inline void be(Bytes& b, uint64_t v, int n) {
  // Big-endian, most significant byte first: be(b, 0x0112, 2) appends 01 12. Bits above the lowest
  // n bytes are dropped silently, so the caller must pick a width that holds the value.
  for (int i = n - 1; i >= 0; --i) b.push_back(uint8_t(v >> (8 * i)));
}
inline void text(Bytes& b, std::string_view s) { b.insert(b.end(), s.begin(), s.end()); }

// The size field counts its own 8-byte header: irot's one-byte payload gives a box of size 9.
// `type` must be exactly four characters, which is not checked, and a wrong length would shift
// everything behind it.
inline Bytes box(std::string_view type, const Bytes& payload) {
  Bytes b;
  be(b, payload.size() + 8, 4);
  text(b, type);
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}
// The version byte and 24-bit flags come before the payload and count as part of it, so a reader
// must step over 4 more bytes to reach the fields or child boxes.
inline Bytes full_box(std::string_view type, uint8_t version, uint32_t flags, const Bytes& payload) {
  Bytes p;
  p.push_back(version);
  be(p, flags, 3);
  p.insert(p.end(), payload.begin(), payload.end());
  return box(type, p);
}
inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// --- Properties -----------------------------------------------------------------------------

inline Bytes ispe(uint32_t w, uint32_t h) {
  Bytes p;
  be(p, w, 4);
  be(p, h, 4);
  return full_box("ispe", 0, 0, p);
}
// Anti-clockwise by 90 degrees times `quarters`.
inline Bytes irot(int quarters) { return box("irot", Bytes{uint8_t(quarters & 3)}); }
// Axis 0 exchanges top and bottom, 1 exchanges left and right.
inline Bytes imir(int axis) { return box("imir", Bytes{uint8_t(axis & 1)}); }
// A crop of w x h whose centre lies (dx, dy) from the image's centre.
inline Bytes clap(uint32_t w, uint32_t h, int32_t dx, int32_t dy) {
  Bytes p;
  // Four fractions in the order width, height, horizontal offset, vertical offset, each with
  // denominator 1. A negative offset passes through uint32_t into two's complement, so -2 is
  // written as FF FF FF FE.
  for (int64_t v : {int64_t(w), int64_t(1), int64_t(h), int64_t(1), int64_t(dx), int64_t(1), int64_t(dy), int64_t(1)}) {
    be(p, uint32_t(v), 4);
  }
  return box("clap", p);
}
inline Bytes colr_nclx(int primaries, int transfer, int matrix, bool full_range) {
  Bytes p;
  text(p, "nclx");
  be(p, primaries, 2);
  be(p, transfer, 2);
  be(p, matrix, 2);
  // The range flag is the top bit of the last byte; the seven bits below it are reserved and stay
  // zero.
  p.push_back(full_range ? 0x80 : 0);
  return box("colr", p);
}
inline Bytes colr_icc(const Bytes& icc) {
  Bytes p;
  text(p, "prof");
  p.insert(p.end(), icc.begin(), icc.end());
  return box("colr", p);
}
inline Bytes pixi(int channels, int bits) {
  Bytes p{uint8_t(channels)};
  for (int i = 0; i < channels; ++i) p.push_back(uint8_t(bits));
  return full_box("pixi", 0, 0, p);
}
inline Bytes auxc_alpha() {
  Bytes p;
  // The type is a zero-terminated string, so the zero byte below belongs to it and is not padding.
  text(p, "urn:mpeg:mpegB:cicp:systems:auxiliary:alpha");
  p.push_back(0);
  return full_box("auxC", 0, 0, p);
}

// A TIFF-structured EXIF block holding only an orientation, as HEIF's Exif item stores it
// (behind a 4-byte offset to the TIFF header).
inline Bytes exif_item(int orientation) {
  // Big-endian TIFF ("MM", 42) whose directory starts at 8, straight after its header. It has one
  // entry: tag 0x0112, type 3 (a 16-bit number), count 1. A short value sits at the front of its
  // 4-byte field, hence two zero bytes behind it, and the final zero says that no directory
  // follows. The result is 30 bytes, 26 without the leading offset.
  Bytes b;
  be(b, 0, 4);
  text(b, "MM");
  be(b, 42, 2);
  be(b, 8, 4);
  be(b, 1, 2);
  be(b, 0x0112, 2);
  be(b, 3, 2);
  be(b, 1, 4);
  be(b, orientation, 2);
  be(b, 0, 2);
  be(b, 0, 4);
  return b;
}

// --- libheif's encoder ----------------------------------------------------------------------

struct HeifImageFree { void operator()(heif_image* i) const { heif_image_release(i); } };
using HeifImagePtr = std::unique_ptr<heif_image, HeifImageFree>;

// An RGB(A) image (8-bit layouts as they are, 16-bit layouts reduced to `bits`).
inline HeifImagePtr to_heif(const Image& img, int bits) {
  const bool alpha = img.has_alpha();
  const bool deep = bytes_per_sample(img.format) == 2;
  // Grey and float layouts are refused because the choice of chroma below knows only interleaved
  // RGB and RGBA.
  if (channels(img.format) < 3 || is_float(img.format)) throw std::runtime_error("RGB(A) 8/16 only");
  heif_chroma chroma = deep ? (alpha ? heif_chroma_interleaved_RRGGBBAA_LE : heif_chroma_interleaved_RRGGBB_LE)
                            : (alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB);
  heif_image* raw = nullptr;
  check(heif_image_create(int(img.width), int(img.height), heif_colorspace_RGB, chroma, &raw), "image");
  // Ownership is taken before the next check, so a failure to add the plane still releases the
  // image.
  HeifImagePtr out(raw);
  check(heif_image_add_plane(raw, heif_channel_interleaved, int(img.width), int(img.height), deep ? bits : 8), "plane");
  int stride = 0;
  uint8_t* dst = heif_image_get_plane(raw, heif_channel_interleaved, &stride);
  const unsigned n = channels(img.format);
  for (uint32_t y = 0; y < img.height; ++y) {
    if (!deep) {
      // Rows are copied one at a time because libheif may pad them: its stride can be larger than
      // row_bytes().
      std::memcpy(dst + size_t(y) * stride, img.row(y), img.row_bytes());
      continue;
    }
    const auto* s = reinterpret_cast<const uint16_t*>(img.row(y));
    uint8_t* d = dst + size_t(y) * stride;
    const uint32_t max = (1u << bits) - 1;
    for (size_t i = 0; i < size_t(img.width) * n; ++i) {
      // Rescales the full 16-bit range to 0..max, rounding to nearest. With 10 bits, 65535 becomes
      // 1023 and 32768 becomes (32768 * 1023 + 32767) / 65535 = 512. The product fits 32 bits for
      // up to 16 bits. The two bytes are then stored low first, as the _LE chroma demands,
      // whatever the host's order.
      const uint32_t v = (uint32_t(s[i]) * max + 32767) / 65535;
      d[2 * i] = uint8_t(v);
      d[2 * i + 1] = uint8_t(v >> 8);
    }
  }
  return out;
}

// Settings for encode, also used by assemble through Picture::coding. There code_item clears the
// orientation, thumbnail, EXIF and ICC, since assemble writes such things as boxes of its own.
// `quality` has no effect when `lossless` is set, and `preset` none outside HEVC.
struct EncodeOptions {
  heif_compression_format codec = heif_compression_HEVC;
  int quality = 90;
  bool lossless = false;
  int bits = 8;  // for 16-bit images
  heif_orientation orientation = heif_orientation_normal;
  bool premultiplied = false;  // the image's colours are already multiplied by alpha
  int thumbnail = 0;           // bounding box of an embedded thumbnail, 0 for none
  // Only these two numbers are free: encode adds matrix 6 and full range itself.
  std::optional<std::pair<int, int>> nclx;  // primaries, transfer
  Bytes icc;
  Bytes exif;  // TIFF-structured, as exif_item() minus its offset
  bool mac_workaround = false;  // odd sizes in a 1 x 1 grid instead of a clap
  std::string preset;           // x265's speed preset ("fast", ...); empty for libheif's default
};

// The callback heif_context_write hands the finished file to; `user` is the Bytes to fill. It
// appends, so the result is right even if the data comes in several pieces.
inline heif_error write_to(heif_context*, const void* data, size_t size, void* user) {
  auto* out = static_cast<Bytes*>(user);
  out->insert(out->end(), static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + size);
  return heif_error{heif_error_Ok, heif_suberror_Unspecified, "ok"};
}

// A whole file from libheif's encoder.
inline Bytes encode(const Image& img, const EncodeOptions& o = {}) {
  heif_context* ctx = heif_context_alloc();
  // The owners are destroyed in reverse order, so the image and the encoder are released before
  // the context, also when a check throws.
  std::unique_ptr<heif_context, void (*)(heif_context*)> ctx_owner(ctx, heif_context_free);
  heif_encoder* enc = nullptr;
  check(heif_context_get_encoder_for_format(ctx, o.codec, &enc), "encoder");
  std::unique_ptr<heif_encoder, void (*)(heif_encoder*)> enc_owner(enc, heif_encoder_release);
  if (!o.preset.empty() && o.codec == heif_compression_HEVC) {
    check(heif_encoder_set_parameter_string(enc, "preset", o.preset.c_str()), "preset");
  }
  if (o.lossless) check(heif_encoder_set_lossless(enc, 1), "lossless");
  else check(heif_encoder_set_lossy_quality(enc, o.quality), "quality");
  HeifImagePtr image = to_heif(img, o.bits);
  // Only marks the image; the pixels are not multiplied here and must already be.
  if (o.premultiplied) heif_image_set_premultiplied_alpha(image.get(), 1);
  if (!o.icc.empty()) check(heif_image_set_raw_color_profile(image.get(), "prof", o.icc.data(), o.icc.size()), "icc");
  heif_color_profile_nclx* nclx = nullptr;
  if (o.nclx) {
    nclx = heif_nclx_color_profile_alloc();
    heif_nclx_color_profile_set_color_primaries(nclx, uint16_t(o.nclx->first));
    heif_nclx_color_profile_set_transfer_characteristics(nclx, uint16_t(o.nclx->second));
    heif_nclx_color_profile_set_matrix_coefficients(nclx, 6);
    nclx->full_range_flag = 1;
    check(heif_image_set_nclx_color_profile(image.get(), nclx), "nclx");
  }
  heif_encoding_options* opts = heif_encoding_options_alloc();
  opts->macOS_compatibility_workaround = o.mac_workaround;
  opts->macOS_compatibility_workaround_no_nclx_profile = 0;
  opts->image_orientation = o.orientation;
  // The options only point at the profile, so it has to live until the encoding calls are done; it
  // is freed after them below.
  opts->output_nclx_profile = nclx;
  opts->save_two_colr_boxes_when_ICC_and_nclx_available = 0;
  heif_image_handle* handle = nullptr;
  // The error is kept instead of checked at once, so that the handle, options and profile are
  // freed before check(e, "encode") can throw. Each later step runs only while `e` is still Ok, so
  // the first failure is the one reported.
  heif_error e = heif_context_encode_image(ctx, image.get(), enc, opts, &handle);
  if (e.code == heif_error_Ok && o.thumbnail > 0) {
    heif_image_handle* thumb = nullptr;
    e = heif_context_encode_thumbnail(ctx, image.get(), handle, enc, opts, o.thumbnail, &thumb);
    // Only the handle is given up; the context keeps the coded thumbnail and writes it with the
    // file.
    if (thumb) heif_image_handle_release(thumb);
  }
  if (e.code == heif_error_Ok && !o.exif.empty()) {
    e = heif_context_add_exif_metadata(ctx, handle, o.exif.data(), int(o.exif.size()));
  }
  if (handle) heif_image_handle_release(handle);
  heif_encoding_options_free(opts);
  if (nclx) heif_nclx_color_profile_free(nclx);
  check(e, "encode");
  Bytes out;
  heif_writer writer{1, write_to};
  check(heif_context_write(ctx, &writer, &out), "write");
  return out;
}

// --- Reading back what the encoder wrote ------------------------------------------------------

struct BoxRef {
  // All positions count from the start of the whole buffer, not from the parent box. `payload`
  // lies 8 bytes after `start`, or 16 with a 64-bit size, and `end` is one past the last byte.
  std::string type;
  size_t start = 0, payload = 0, end = 0;
};

// The reverse of be. Zero bytes read as 0, which lets code_item handle iloc fields whose declared
// size is 0.
inline uint64_t read_be(const Bytes& b, size_t at, int n) {
  if (at + size_t(n) > b.size()) throw std::runtime_error("short box");
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | b[at + i];
  return v;
}

// Lists the boxes lying side by side in [from, to) without going into them. For the children of a
// full box the caller must pass a start 4 bytes further, past version and flags. Fewer than 8
// bytes left at the end are ignored.
inline std::vector<BoxRef> children(const Bytes& b, size_t from, size_t to) {
  std::vector<BoxRef> out;
  while (from + 8 <= to) {
    BoxRef r;
    r.start = from;
    uint64_t size = read_be(b, from, 4);
    r.type.assign(reinterpret_cast<const char*>(b.data() + from + 4), 4);
    r.payload = from + 8;
    // Two sizes are special: 1 means that a 64-bit size follows the type, 0 that the box reaches
    // to the end of its parent.
    if (size == 1) {
      size = read_be(b, from + 8, 8);
      r.payload += 8;
    } else if (size == 0) {
      size = to - from;
    }
    r.end = from + size;
    // A size below the header's 8 bytes is refused, as it could keep the walk from moving forward.
    if (size < 8 || r.end > to) throw std::runtime_error("bad box");
    out.push_back(r);
    from = r.end;
  }
  return out;
}

// Gives the first match as a reference into `v`, so the list must outlive it. code_item therefore
// names its lists, or copies an offset out before the temporary list is gone.
inline const BoxRef& find(const std::vector<BoxRef>& v, std::string_view type) {
  for (const auto& r : v) {
    if (r.type == type) return r;
  }
  throw std::runtime_error("no " + std::string(type) + " box");
}

// One coded picture: its decoder configuration box (hvcC or av1C) and its data.
struct Coded {
  std::string item_type;  // hvc1 or av01
  // The whole box with its header, so assemble can add it as a property unchanged; the same goes
  // for `crop`, which is empty when there was no clap.
  Bytes config;
  Bytes data;
  uint32_t width = 0, height = 0;
  Bytes crop;  // the clap libheif adds when the coder padded the picture
};

// Codes `img` (no alpha) with libheif and takes its one item apart.
inline Coded code_item(const Image& img, const EncodeOptions& o) {
  // Alpha would be coded as a second item, and the reading below accepts exactly one.
  if (img.has_alpha()) throw std::runtime_error("code_item takes no alpha");
  EncodeOptions plain = o;
  plain.orientation = heif_orientation_normal;
  plain.thumbnail = 0;
  plain.exif.clear();
  plain.icc.clear();
  Bytes file = encode(img, plain);
  auto top = children(file, 0, file.size());
  const BoxRef& meta = find(top, "meta");
  // meta is a full box, hence the 4 bytes skipped; iprp and ipco are plain boxes and need no such
  // step.
  auto in_meta = children(file, meta.payload + 4, meta.end);
  const BoxRef& iprp = find(in_meta, "iprp");
  auto ipco = children(file, find(children(file, iprp.payload, iprp.end), "ipco").payload,
                       find(children(file, iprp.payload, iprp.end), "ipco").end);
  Coded c;
  c.item_type = o.codec == heif_compression_AV1 ? "av01" : "hvc1";
  const std::string config = o.codec == heif_compression_AV1 ? "av1C" : "hvcC";
  const BoxRef& cfg = find(ipco, config);
  c.config.assign(file.begin() + long(cfg.start), file.begin() + long(cfg.end));
  // The one extent of the one item (iloc version 0 or 1, libheif's field sizes).
  const BoxRef& iloc = find(in_meta, "iloc");
  size_t at = iloc.payload;
  const int version = file[at];
  at += 4;
  // Each half byte gives the width of a field in bytes: 0x44 means 4-byte offsets and 4-byte
  // lengths. The index size exists only from version 1 on.
  const int offset_size = file[at] >> 4, length_size = file[at] & 15, base_size = file[at + 1] >> 4;
  const int index_size = version >= 1 ? (file[at + 1] & 15) : 0;
  at += 2;
  const uint64_t items = read_be(file, at, version < 2 ? 2 : 4);
  at += version < 2 ? 2 : 4;
  if (items != 1) throw std::runtime_error("expected one item");
  at += version < 2 ? 2 : 4;  // item id
  // Passed over without being looked at: the offsets below are taken as positions in the file.
  if (version >= 1) at += 2;  // construction method
  at += 2;                    // data reference index
  const uint64_t base = base_size ? read_be(file, at, base_size) : 0;
  at += size_t(base_size);
  const uint64_t extents = read_be(file, at, 2);
  at += 2;
  // The extents are joined in their order, each at its offset plus the item's base.
  for (uint64_t e = 0; e < extents; ++e) {
    at += size_t(index_size);
    const uint64_t off = read_be(file, at, offset_size) + base;
    at += size_t(offset_size);
    const uint64_t len = read_be(file, at, length_size);
    at += size_t(length_size);
    c.data.insert(c.data.end(), file.begin() + long(off), file.begin() + long(off + len));
  }
  for (const auto& r : ipco) {
    if (r.type == "clap") c.crop.assign(file.begin() + long(r.start), file.begin() + long(r.end));
  }
  // The fields start behind version and flags, hence +4 and +8. This is the coded size, which may
  // be larger than `img` when the coder padded it; `crop` then cuts it back.
  const BoxRef& size = find(ipco, "ispe");
  c.width = uint32_t(read_be(file, size.payload + 4, 4));
  c.height = uint32_t(read_be(file, size.payload + 8, 4));
  return c;
}

// --- Assembling files -------------------------------------------------------------------------

struct Item {
  std::string type;
  bool hidden = false;
  Bytes data;
  // The order counts: readers apply the transforms among them in the order listed.
  std::vector<std::pair<int, bool>> props;  // index into properties (0-based), essential
};

struct Reference {
  std::string type;
  uint16_t from = 0;
  std::vector<uint16_t> to;
};

struct FileLayout {
  // A description of a file for write_file. Ids come from an item's position, so items may only be
  // appended once an id has been handed out.
  std::string major = "heic";
  std::vector<std::string> compatible = {"mif1", "heic"};
  std::vector<Item> items;  // item ids are 1, 2, ... in this order
  std::vector<Bytes> properties;
  std::vector<Reference> references;
  uint16_t primary = 1;

  // Equal boxes are stored once, so the tiles of a grid can share their configuration and size.
  // This also keeps indexes small: write_file has 7 bits for index + 1, which allows 127
  // properties.
  int add_property(Bytes b) {
    for (size_t i = 0; i < properties.size(); ++i) {
      if (properties[i] == b) return int(i);
    }
    properties.push_back(std::move(b));
    return int(properties.size() - 1);
  }
  uint16_t add_item(Item it) {
    items.push_back(std::move(it));
    // The size after the push is the 1-based id, so the first item gets 1.
    return uint16_t(items.size());
  }
};

inline Bytes write_file(const FileLayout& f) {
  Bytes ftyp_payload;
  text(ftyp_payload, f.major);
  be(ftyp_payload, 0, 4);
  for (const auto& c : f.compatible) text(ftyp_payload, c);
  const Bytes ftyp = box("ftyp", ftyp_payload);

  Bytes hdlr_payload;
  be(hdlr_payload, 0, 4);
  text(hdlr_payload, "pict");
  for (int i = 0; i < 3; ++i) be(hdlr_payload, 0, 4);
  hdlr_payload.push_back(0);
  Bytes pitm_payload;
  be(pitm_payload, f.primary, 2);
  Bytes iinf_payload;
  be(iinf_payload, f.items.size(), 2);
  for (size_t i = 0; i < f.items.size(); ++i) {
    // Id, protection index 0 (none), type and an empty zero-terminated name. Flag 1 in the box
    // header marks the item as hidden.
    Bytes infe;
    be(infe, i + 1, 2);
    be(infe, 0, 2);
    text(infe, f.items[i].type);
    infe.push_back(0);
    iinf_payload = cat({iinf_payload, full_box("infe", 2, f.items[i].hidden ? 1 : 0, infe)});
  }
  Bytes iref_payload;
  for (const auto& r : f.references) {
    Bytes p;
    be(p, r.from, 2);
    be(p, r.to.size(), 2);
    for (uint16_t t : r.to) be(p, t, 2);
    iref_payload = cat({iref_payload, box(r.type, p)});
  }
  Bytes ipco_payload;
  for (const auto& p : f.properties) ipco_payload = cat({ipco_payload, p});
  Bytes ipma_payload;
  size_t associated = 0;
  // Items without properties, such as Exif, get no entry below, so they must not be counted
  // either.
  for (const auto& it : f.items) associated += it.props.empty() ? 0 : 1;
  be(ipma_payload, associated, 4);
  for (size_t i = 0; i < f.items.size(); ++i) {
    if (f.items[i].props.empty()) continue;
    be(ipma_payload, i + 1, 2);
    ipma_payload.push_back(uint8_t(f.items[i].props.size()));
    // One byte: the top bit for essential, then the index counted from 1, as 0 means no property.
    // Essential index 2 becomes 0x83.
    for (auto [index, essential] : f.items[i].props) ipma_payload.push_back(uint8_t((essential ? 0x80 : 0) | (index + 1)));
  }
  const Bytes iprp = box("iprp", cat({box("ipco", ipco_payload), full_box("ipma", 0, 0, ipma_payload)}));

  // iloc with 4-byte offsets and lengths, one extent per item, in the mdat after the meta box.
  auto make_iloc = [&](uint64_t data_start) {
    Bytes p;
    p.push_back(0x44);
    p.push_back(0x00);
    be(p, f.items.size(), 2);
    // Runs through the items in the order in which mdat is filled below; both loops must keep the
    // same order, or the offsets point into the wrong item.
    uint64_t at = data_start;
    for (size_t i = 0; i < f.items.size(); ++i) {
      be(p, i + 1, 2);
      be(p, 0, 2);
      be(p, 1, 2);
      be(p, at, 4);
      be(p, f.items[i].data.size(), 4);
      at += f.items[i].data.size();
    }
    return full_box("iloc", 0, 0, p);
  };
  auto make_meta = [&](uint64_t data_start) {
    Bytes inner = cat({full_box("hdlr", 0, 0, hdlr_payload), full_box("pitm", 0, 0, pitm_payload),
                       full_box("iinf", 0, 0, iinf_payload)});
    if (!f.references.empty()) inner = cat({inner, full_box("iref", 0, 0, iref_payload)});
    inner = cat({inner, iprp, make_iloc(data_start)});
    return full_box("meta", 0, 0, inner);
  };
  // The offsets are needed inside meta but depend on its size. Since they always take 4 bytes, a
  // trial meta built with 0 has the final size, and the real one is built with the true start. The
  // 8 is mdat's own header.
  const size_t meta_size = make_meta(0).size();
  const uint64_t data_start = ftyp.size() + meta_size + 8;
  Bytes mdat_payload;
  for (const auto& it : f.items) mdat_payload.insert(mdat_payload.end(), it.data.begin(), it.data.end());
  return cat({ftyp, make_meta(data_start), box("mdat", mdat_payload)});
}

// A picture, cut into coded items.
struct Picture {
  Image image;                      // RGB 8/16, no alpha
  EncodeOptions coding;             // codec, quality, bits
  uint32_t tile = 0;                // tile side of a grid, 0 for one item
  std::vector<Bytes> transforms;    // irot / imir / clap of the primary image, in this order
  std::optional<Bytes> colr;        // nclx or ICC
  uint32_t thumbnail = 0;           // longer side of an embedded thumbnail (same transforms)
  // Only recorded in an Exif item; the pixels and the transform boxes do not follow it.
  std::optional<int> exif_orientation;
};

// An image of `w` x `h` in the layout of `like`, its pixels still to be written.
inline Image sized_like(const Image& like, uint32_t w, uint32_t h) {
  Image out;
  out.width = w;
  out.height = h;
  out.format = like.format;
  out.data.resize(out.row_bytes() * h);
  return out;
}

// A region of `img`, edges repeated beyond its right and bottom.
inline Image crop_padded(const Image& img, uint32_t x0, uint32_t y0, uint32_t w, uint32_t h) {
  Image out = sized_like(img, w, h);
  const size_t bpp = bytes_per_pixel(img.format);
  for (uint32_t y = 0; y < h; ++y) {
    // Positions past the edge are held at the last row or column: with a width of 40 and tiles of
    // 16, the third tile starts at 32 and its columns 8 to 15 repeat column 39. The image must not
    // be empty, as 0 - 1 would wrap.
    const uint32_t sy = std::min(y0 + y, img.height - 1);
    for (uint32_t x = 0; x < w; ++x) {
      const uint32_t sx = std::min(x0 + x, img.width - 1);
      std::memcpy(out.row(y) + x * bpp, img.row(sy) + sx * bpp, bpp);
    }
  }
  return out;
}

// A nearest-neighbour reduction (thumbnails only need to show the picture).
inline Image shrink(const Image& img, uint32_t w, uint32_t h) {
  Image out = sized_like(img, w, h);
  const size_t bpp = bytes_per_pixel(img.format);
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      // The division gives a whole source pixel before bpp is applied, so a copy never starts
      // inside a pixel: from width 48 to 16, x = 1 reads pixel 3. The 64-bit products cannot
      // overflow.
      std::memcpy(out.row(y) + x * bpp, img.row(uint32_t(uint64_t(y) * img.height / h)) +
                                            uint64_t(x) * img.width / w * bpp, bpp);
    }
  }
  return out;
}

// Codes the picture, or each tile of it, through code_item, collects items, properties and
// references in a FileLayout, and lets write_file lay them out. The primary item is added first
// and gets id 1, which the thumbnail and Exif references then point to.
inline Bytes assemble(const Picture& pic) {
  FileLayout f;
  const bool av1 = pic.coding.codec == heif_compression_AV1;
  if (av1) {
    f.major = "avif";
    f.compatible = {"mif1", "avif", "miaf"};
  }
  const Image& img = pic.image;
  std::vector<int> shared;  // transforms and colour, for the primary and its thumbnail
  std::optional<int> colr;
  if (pic.colr) colr = f.add_property(*pic.colr);
  auto coded_item = [&](const Image& part, bool hidden) {
    Coded c = code_item(part, pic.coding);
    Item it{c.item_type, hidden, std::move(c.data), {}};
    it.props.push_back({f.add_property(c.config), true});
    it.props.push_back({f.add_property(ispe(c.width, c.height)), false});
    // Comes before the chosen transforms, so the coder's padding is cut off before the picture is
    // turned or mirrored.
    if (!c.crop.empty()) it.props.push_back({f.add_property(c.crop), true});
    return it;
  };
  // A thumbnail shares the turns and mirrors, not the crop (its sizes are the main image's).
  auto add_transforms = [&](Item& it, bool thumbnail) {
    if (colr) it.props.push_back({*colr, false});
    for (const auto& t : pic.transforms) {
      // Bytes 4 to 7 of a finished box are its type.
      if (thumbnail && std::string_view(reinterpret_cast<const char*>(t.data()) + 4, 4) == "clap") continue;
      it.props.push_back({f.add_property(t), true});
    }
  };
  if (pic.tile == 0) {
    Item it = coded_item(img, false);
    add_transforms(it, false);
    f.primary = f.add_item(std::move(it));
  } else {
    // Rounded up so that the tiles cover the image: 48 x 32 with tiles of 16 gives 3 columns and 2
    // rows, and a width of 33 also needs 3. The grid stores both counts less one in a byte, so
    // neither may exceed 256.
    const uint32_t cols = (img.width + pic.tile - 1) / pic.tile, rows = (img.height + pic.tile - 1) / pic.tile;
    Bytes grid{0, 0, uint8_t(rows - 1), uint8_t(cols - 1)};
    // The true size in 16-bit fields, as the zero flags above say. Readers cut the joined tiles to
    // it, which removes the padding crop_padded added.
    be(grid, img.width, 2);
    be(grid, img.height, 2);
    Item g{"grid", false, grid, {}};
    g.props.push_back({f.add_property(ispe(img.width, img.height)), false});
    add_transforms(g, false);
    f.primary = f.add_item(std::move(g));
    // The tiles are listed row by row from the top left, the order in which readers place them.
    // They are hidden and carry the colour but no transforms, which belong to the grid as a whole.
    Reference dimg{"dimg", f.primary, {}};
    for (uint32_t r = 0; r < rows; ++r) {
      for (uint32_t c = 0; c < cols; ++c) {
        Item t = coded_item(crop_padded(img, c * pic.tile, r * pic.tile, pic.tile, pic.tile), true);
        if (colr) t.props.push_back({*colr, false});
        dimg.to.push_back(f.add_item(std::move(t)));
      }
    }
    f.references.push_back(dimg);
  }
  if (pic.thumbnail) {
    const double s = double(pic.thumbnail) / std::max(img.width, img.height);
    // Sides are rounded down to even numbers, at least 2: 48 x 32 with a longer side of 16 gives
    // 16 x 10, the height coming from 10.67.
    const uint32_t tw = std::max<uint32_t>(2, uint32_t(img.width * s) & ~1u);
    const uint32_t th = std::max<uint32_t>(2, uint32_t(img.height * s) & ~1u);
    Item t = coded_item(shrink(img, tw, th), false);
    add_transforms(t, true);
    const uint16_t id = f.add_item(std::move(t));
    f.references.push_back({"thmb", id, {f.primary}});
  }
  if (pic.exif_orientation) {
    const uint16_t id = f.add_item(Item{"Exif", false, exif_item(*pic.exif_orientation), {}});
    f.references.push_back({"cdsc", id, {f.primary}});
  }
  return write_file(f);
}

}  // namespace pxl::heif_maker

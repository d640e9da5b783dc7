// The boxes read here, as libheif 1.15 reads them: meta (hdlr, pitm, iinf of infe, iref, iprp of
// ipco and ipma, iloc, idat), and the grid's descriptor (version, flags, rows - 1, columns - 1,
// width, height in 16 or 32 bits). Where libheif and the format could read a box two ways (two
// boxes of one kind, an item listed twice, bytes left over), no answer is given.
#include "codecs/heif_items.hpp"

#include <algorithm>
#include <map>
#include <utility>

namespace pxl {
namespace {

constexpr uint32_t fourcc(const char (&s)[5]) {
  return (uint32_t(uint8_t(s[0])) << 24) | (uint32_t(uint8_t(s[1])) << 16) |
         (uint32_t(uint8_t(s[2])) << 8) | uint32_t(uint8_t(s[3]));
}

// libheif's own limits on items, extents per item and boxes inside one box.
constexpr size_t MAX_ITEMS = 20000;
constexpr uint64_t MAX_EXTENTS = 32;
constexpr size_t MAX_CHILDREN = 20000;
// A grid's descriptor is 8 or 12 bytes; libheif reads no further.
constexpr uint64_t MAX_DESCRIPTOR = 64;

struct Box {
  uint32_t type = 0;
  size_t body = 0;  // after the size, type and large size
  size_t end = 0;
};

// Big-endian reads inside [at, end) of the file; each says whether it fitted.
class Cursor {
 public:
  Cursor(std::span<const uint8_t> file, size_t at, size_t end) : f_(file), at_(at), end_(end) {}
  bool u(size_t bytes, uint64_t& v) {
    if (bytes > end_ - at_) return false;
    v = 0;
    for (size_t i = 0; i < bytes; ++i) v = (v << 8) | f_[at_++];
    return true;
  }
  template <class T>
  bool get(size_t bytes, T& out) {
    uint64_t v = 0;
    if (!u(bytes, v)) return false;
    out = T(v);
    return true;
  }
  bool done() const { return at_ == end_; }
  size_t at() const { return at_; }

 private:
  std::span<const uint8_t> f_;
  size_t at_, end_;
};

// The boxes in [from, to), in order; false when one runs past `to` or there are too many.
bool boxes_in(std::span<const uint8_t> f, size_t from, size_t to, std::vector<Box>& out) {
  while (from < to) {
    Cursor c(f, from, to);
    uint64_t size = 0, type = 0;
    if (!c.u(4, size) || !c.u(4, type)) return false;
    uint64_t header = 8;
    if (size == 1) {
      if (!c.u(8, size)) return false;
      header = 16;
    } else if (size == 0) {
      size = to - from;
    }
    if (size < header || size > to - from || out.size() == MAX_CHILDREN) return false;
    out.push_back({uint32_t(type), from + size_t(header), from + size_t(size)});
    from += size_t(size);
  }
  return true;
}

// The only box of this type among `boxes`: nullptr when there is none, or `twice` when there are
// more.
const Box* only(const std::vector<Box>& boxes, uint32_t type, bool& twice) {
  const Box* found = nullptr;
  for (const Box& b : boxes) {
    if (b.type != type) continue;
    if (found) twice = true;
    found = &b;
  }
  return found;
}

struct FullBox {
  uint8_t version = 0;
  uint32_t flags = 0;
};
bool full_box(Cursor& c, FullBox& h) {
  return c.get(1, h.version) && c.get(3, h.flags);
}

struct ItemInfo {
  uint32_t type = 0;
  bool hidden = false;
  size_t flag_byte = 0;  // the lowest byte of the infe's flags
};

struct Location {
  uint8_t method = 0;
  uint16_t data_reference = 0;
  uint64_t base = 0;
  std::vector<std::pair<uint64_t, uint64_t>> extents;  // offset, length
};

bool read_items(std::span<const uint8_t> f, const Box& iinf, std::map<uint32_t, ItemInfo>& items) {
  Cursor c(f, iinf.body, iinf.end);
  FullBox h;
  uint64_t count = 0;
  if (!full_box(c, h) || !c.u(h.version > 0 ? 4 : 2, count) || count > MAX_ITEMS) return false;
  std::vector<Box> entries;
  if (!boxes_in(f, c.at(), iinf.end, entries) || entries.size() != count) return false;
  for (const Box& e : entries) {
    if (e.type != fourcc("infe")) return false;
    Cursor ec(f, e.body, e.end);
    FullBox eh;
    uint32_t id = 0, type = 0;
    uint16_t protection = 0;
    if (!full_box(ec, eh) || eh.version > 3) return false;
    if (eh.version <= 1) {
      if (!ec.get(2, id)) return false;
    } else if (!ec.get(eh.version == 2 ? 2 : 4, id) || !ec.get(2, protection) || !ec.get(4, type)) {
      return false;
    }
    ItemInfo info{type, eh.version >= 2 && (eh.flags & 1) != 0, e.body + 3};
    if (!items.emplace(id, info).second) return false;
  }
  return true;
}

// The dimg references of `from`, when exactly one box gives them.
bool read_tiles(std::span<const uint8_t> f, const Box& iref, uint32_t from,
                std::vector<uint32_t>& tiles) {
  Cursor c(f, iref.body, iref.end);
  FullBox h;
  if (!full_box(c, h)) return false;
  const size_t id_size = h.version == 0 ? 2 : 4;
  std::vector<Box> refs;
  if (!boxes_in(f, c.at(), iref.end, refs)) return false;
  bool found = false;
  for (const Box& r : refs) {
    Cursor rc(f, r.body, r.end);
    uint32_t source = 0;
    uint64_t count = 0;
    if (!rc.get(id_size, source) || !rc.u(2, count)) return false;
    std::vector<uint32_t> to(static_cast<size_t>(count));
    for (auto& id : to) {
      if (!rc.get(id_size, id)) return false;
    }
    // libheif reads the next reference right after the last id.
    if (!rc.done()) return false;
    if (r.type != fourcc("dimg") || source != from) continue;
    if (found) return false;
    found = true;
    tiles = std::move(to);
  }
  return found;
}

// Each item's properties, as ipco box indices (1-based) in the order ipma lists them.
bool read_associations(std::span<const uint8_t> f, const Box& ipma,
                       std::map<uint32_t, std::vector<uint16_t>>& out) {
  Cursor c(f, ipma.body, ipma.end);
  FullBox h;
  uint64_t entries = 0;
  if (!full_box(c, h) || !c.u(4, entries) || entries > MAX_ITEMS) return false;
  for (uint64_t i = 0; i < entries; ++i) {
    uint32_t id = 0;
    uint64_t n = 0;
    if (!c.get(h.version < 1 ? 2 : 4, id) || !c.u(1, n)) return false;
    std::vector<uint16_t> props;
    for (uint64_t k = 0; k < n; ++k) {
      uint64_t v = 0;
      if (!c.u((h.flags & 1) ? 2 : 1, v)) return false;
      const uint16_t index = uint16_t((h.flags & 1) ? (v & 0x7fff) : (v & 0x7f));
      if (index != 0) props.push_back(index);
    }
    if (!out.emplace(id, std::move(props)).second) return false;
  }
  return c.done();
}

bool read_locations(std::span<const uint8_t> f, const Box& iloc,
                    std::map<uint32_t, Location>& out) {
  Cursor c(f, iloc.body, iloc.end);
  FullBox h;
  uint64_t sizes = 0, count = 0;
  if (!full_box(c, h) || h.version > 2 || !c.u(2, sizes)) return false;
  const size_t offset_size = (sizes >> 12) & 15, length_size = (sizes >> 8) & 15,
               base_size = (sizes >> 4) & 15;
  const size_t index_size = sizes & 15;
  auto valid = [](size_t s) { return s == 0 || s == 4 || s == 8; };
  // libheif reads an extent index only from version 2, the format from version 1: a version 1
  // box with indices reads two ways.
  if (!valid(offset_size) || !valid(length_size) || !valid(base_size) || !valid(index_size))
    return false;
  if (h.version == 1 && index_size != 0) return false;
  if (!c.u(h.version < 2 ? 2 : 4, count) || count > MAX_ITEMS) return false;
  for (uint64_t i = 0; i < count; ++i) {
    uint32_t id = 0;
    Location loc;
    uint64_t extents = 0;
    if (!c.get(h.version < 2 ? 2 : 4, id)) return false;
    if (h.version >= 1) {
      uint64_t m = 0;
      if (!c.u(2, m)) return false;
      loc.method = uint8_t(m & 15);
    }
    if (!c.get(2, loc.data_reference) || !c.u(base_size, loc.base) || !c.u(2, extents) ||
        extents > MAX_EXTENTS) {
      return false;
    }
    for (uint64_t e = 0; e < extents; ++e) {
      uint64_t index = 0, offset = 0, length = 0;
      if (!c.u(h.version == 2 ? index_size : 0, index) || !c.u(offset_size, offset) ||
          !c.u(length_size, length)) {
        return false;
      }
      loc.extents.emplace_back(offset, length);
    }
    if (!out.emplace(id, std::move(loc)).second) return false;
  }
  return c.done();
}

// The bytes of an item stored in the file or in idat, when they are all there.
bool item_bytes(std::span<const uint8_t> f, const Location& loc, const Box* idat,
                std::vector<uint8_t>& out) {
  if (loc.data_reference != 0 || loc.extents.empty()) return false;
  size_t from = 0, to = f.size();
  if (loc.method == 1) {
    if (!idat) return false;
    from = idat->body;
    to = idat->end;
  } else if (loc.method != 0) {
    return false;
  }
  const uint64_t room = to - from;
  for (auto [offset, length] : loc.extents) {
    if (length == 0 || loc.base > room || offset > room - loc.base ||
        length > room - loc.base - offset || out.size() + length > MAX_DESCRIPTOR) {
      return false;
    }
    const size_t at = from + size_t(loc.base + offset);
    out.insert(out.end(), f.begin() + long(at), f.begin() + long(at + length));
  }
  return true;
}

// The meta box's parts (each at most once), its primary item and its list of items.
struct Meta {
  std::optional<Box> pitm, iinf, iref, iprp, iloc, idat;
  uint32_t primary = 0;
  std::map<uint32_t, ItemInfo> items;
};

bool read_meta(std::span<const uint8_t> f, Meta& m) {
  std::vector<Box> top;
  if (!boxes_in(f, 0, f.size(), top)) return false;
  bool twice = false;
  const Box* meta = only(top, fourcc("meta"), twice);
  if (!meta || twice || meta->end - meta->body < 4) return false;
  std::vector<Box> in_meta;
  if (!boxes_in(f, meta->body + 4, meta->end, in_meta)) return false;
  auto take = [&](const char(&type)[5], std::optional<Box>& to) {
    if (const Box* b = only(in_meta, fourcc(type), twice)) to = *b;
  };
  take("pitm", m.pitm);
  take("iinf", m.iinf);
  take("iref", m.iref);
  take("iprp", m.iprp);
  take("iloc", m.iloc);
  take("idat", m.idat);
  (void)only(in_meta, fourcc("hdlr"), twice);
  if (twice || !m.pitm || !m.iinf) return false;
  Cursor pc(f, m.pitm->body, m.pitm->end);
  FullBox ph;
  return full_box(pc, ph) && pc.get(ph.version == 0 ? 2 : 4, m.primary) &&
         read_items(f, *m.iinf, m.items);
}

// Codings of image items that libheif 1.15 cannot decode, and their names.
constexpr std::pair<uint32_t, std::string_view> LACKING[] = {
    {fourcc("jpeg"), "JPEG"},         {fourcc("avc1"), "AVC (H.264)"},
    {fourcc("j2k1"), "JPEG 2000"},    {fourcc("vvc1"), "VVC (H.266)"},
    {fourcc("evc1"), "EVC"},          {fourcc("unci"), "uncompressed samples"},
    {fourcc("lhv1"), "layered HEVC"}, {fourcc("hvt1"), "HEVC tiles"},
};

}  // namespace

std::optional<std::string_view> heif_coding_lacking(std::span<const uint8_t> f) {
  Meta m;
  if (!read_meta(f, m)) return std::nullopt;
  std::vector<uint32_t> ids{m.primary};
  auto primary = m.items.find(m.primary);
  std::vector<uint32_t> parts;
  if (primary != m.items.end() && m.iref && read_tiles(f, *m.iref, m.primary, parts)) {
    ids.insert(ids.end(), parts.begin(), parts.end());
  }
  for (uint32_t id : ids) {
    auto item = m.items.find(id);
    if (item == m.items.end()) continue;
    for (auto [type, name] : LACKING) {
      if (item->second.type == type) return name;
    }
  }
  return std::nullopt;
}

std::optional<HeifGridLayout> heif_grid_layout(std::span<const uint8_t> f) {
  Meta m;
  if (!read_meta(f, m) || !m.iref || !m.iprp || !m.iloc) return std::nullopt;
  const auto& items = m.items;
  HeifGridLayout out;
  out.primary = m.primary;
  auto primary = items.find(out.primary);
  if (primary == items.end() || primary->second.type != fourcc("grid")) return std::nullopt;
  if (!read_tiles(f, *m.iref, out.primary, out.tiles)) return std::nullopt;
  const Box* iprp = &*m.iprp;
  const Box* iloc = &*m.iloc;
  const Box* idat = m.idat ? &*m.idat : nullptr;
  bool twice = false;

  std::vector<Box> in_iprp, properties;
  if (!boxes_in(f, iprp->body, iprp->end, in_iprp)) return std::nullopt;
  const Box* ipco = only(in_iprp, fourcc("ipco"), twice);
  const Box* ipma = only(in_iprp, fourcc("ipma"), twice);
  if (twice || !ipco || !ipma || !boxes_in(f, ipco->body, ipco->end, properties))
    return std::nullopt;
  std::map<uint32_t, std::vector<uint16_t>> associations;
  if (!read_associations(f, *ipma, associations)) return std::nullopt;
  for (const auto& [id, props] : associations) {
    for (uint16_t p : props) {
      if (p > properties.size()) return std::nullopt;
    }
  }
  auto props_of = [&](uint32_t id) {
    auto it = associations.find(id);
    return it == associations.end() ? std::vector<uint16_t>{} : it->second;
  };
  auto is_transform = [&](uint16_t p) {
    const uint32_t t = properties[p - 1].type;
    return t == fourcc("irot") || t == fourcc("imir") || t == fourcc("clap");
  };

  // The grid's turns and mirrors (one of each at most, as libheif allows); a crop is left to
  // libheif's whole decode.
  bool turned = false, mirrored = false;
  for (uint16_t p : props_of(out.primary)) {
    const Box& b = properties[p - 1];
    if (b.type == fourcc("clap")) return std::nullopt;
    if (b.type != fourcc("irot") && b.type != fourcc("imir")) continue;
    const bool mirror = b.type == fourcc("imir");
    if (b.end == b.body || (mirror ? mirrored : turned)) return std::nullopt;
    (mirror ? mirrored : turned) = true;
    out.transforms.push_back({mirror, mirror ? (f[b.body] & 1) : (f[b.body] & 3)});
  }

  std::map<uint32_t, Location> locations;
  if (!read_locations(f, *iloc, locations)) return std::nullopt;
  auto where = locations.find(out.primary);
  std::vector<uint8_t> d;
  if (where == locations.end() || !item_bytes(f, where->second, idat, d)) return std::nullopt;
  const bool wide = d.size() >= 2 && (d[1] & 1);
  if (d.size() < (wide ? 12u : 8u) || d[0] != 0) return std::nullopt;
  out.rows = uint32_t(d[2]) + 1;
  out.columns = uint32_t(d[3]) + 1;
  auto field = [&](size_t at, size_t n) {
    uint32_t v = 0;
    for (size_t i = 0; i < n; ++i) v = (v << 8) | d[at + i];
    return v;
  };
  out.width = wide ? field(4, 4) : field(4, 2);
  out.height = wide ? field(8, 4) : field(6, 2);
  if (out.width == 0 || out.height == 0 || out.tiles.size() != size_t(out.rows) * out.columns)
    return std::nullopt;

  for (uint32_t id : out.tiles) {
    auto tile = items.find(id);
    if (id == out.primary || tile == items.end()) return std::nullopt;
    if (tile->second.type != fourcc("hvc1") && tile->second.type != fourcc("av01"))
      return std::nullopt;
    const auto props = props_of(id);
    if (std::any_of(props.begin(), props.end(), is_transform)) return std::nullopt;
    if (tile->second.hidden) out.hidden_flags.push_back(tile->second.flag_byte);
  }
  std::sort(out.hidden_flags.begin(), out.hidden_flags.end());
  out.hidden_flags.erase(std::unique(out.hidden_flags.begin(), out.hidden_flags.end()),
                         out.hidden_flags.end());
  return out;
}

}  // namespace pxl

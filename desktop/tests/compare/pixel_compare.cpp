// Compares two trees of converted files by their decoded pixels (scripts/windows-cli-checks.sh:
// the Linux build's outputs against the Windows build's). Both trees must hold the same files;
// a file whose extension is named lossless must decode, in each tree, to the same layout, size
// and samples, unless a rule PATTERN=LIMIT whose pattern (fnmatch, on the path within the tree)
// names it allows its samples to differ by LIMIT at most (0..1 of each sample's range); any other
// file is only reported with its largest difference.
//
//   pxl_pixel_compare <first tree> <second tree> [<lossless extension> | <pattern>=<limit>]...
//
// One line per file that differs, then a line per extension; exit status 0 when everything
// required holds, 1 otherwise, 2 on a usage error.
#include <fnmatch.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "codecs/image.hpp"
#include "convert/convert.hpp"
#include "util/text.hpp"

namespace fs = std::filesystem;

namespace {

std::set<fs::path> files_under(const fs::path& root) {
  std::set<fs::path> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_regular_file()) out.insert(fs::relative(e.path(), root));
  }
  return out;
}

// The largest difference of two decodes of one size, on the scale 0..1 of every sample.
double largest_difference(const pxl::Image& a, const pxl::Image& b) {
  const pxl::Image fa = pxl::convert_image(a, pxl::PixelFormat::rgba32f);
  const pxl::Image fb = pxl::convert_image(b, pxl::PixelFormat::rgba32f);
  const auto* pa = reinterpret_cast<const float*>(fa.data.data());
  const auto* pb = reinterpret_cast<const float*>(fb.data.data());
  double most = 0;
  for (size_t i = 0, n = size_t(fa.width) * fa.height * 4; i < n; ++i) {
    most = std::max(most, double(std::fabs(pa[i] - pb[i])));
  }
  return most;
}

struct Tally {
  int files = 0;
  int same = 0;
  int near = 0;  // within a rule's limit
  int different = 0;
  double largest = 0;
};

struct NearRule {
  std::string pattern;
  double limit;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: pxl_pixel_compare FIRST SECOND [LOSSLESS_EXTENSION...]\n");
    return 2;
  }
  const fs::path first = argv[1], second = argv[2];
  std::set<std::string> lossless;
  std::vector<NearRule> rules;
  for (int i = 3; i < argc; ++i) {
    const std::string arg = argv[i];
    const size_t eq = arg.rfind('=');
    if (eq == std::string::npos) {
      lossless.insert(arg);
    } else {
      rules.push_back({arg.substr(0, eq), std::stod(arg.substr(eq + 1))});
    }
  }
  auto limit_for = [&](const fs::path& p) -> std::optional<double> {
    for (const auto& r : rules) {
      if (fnmatch(r.pattern.c_str(), p.c_str(), 0) == 0) return r.limit;
    }
    return std::nullopt;
  };
  const std::set<fs::path> in_first = files_under(first), in_second = files_under(second);
  bool ok = true;
  for (const auto& p : in_first) {
    if (!in_second.contains(p)) {
      std::printf("only in the first tree: %s\n", p.c_str());
      ok = false;
    }
  }
  for (const auto& p : in_second) {
    if (!in_first.contains(p)) {
      std::printf("only in the second tree: %s\n", p.c_str());
      ok = false;
    }
  }
  std::map<std::string, Tally> by_extension;
  for (const auto& p : in_first) {
    if (!in_second.contains(p)) continue;
    const std::string ext = pxl::file_extension_lower(p);
    Tally& t = by_extension[ext];
    ++t.files;
    const bool required = lossless.contains(ext);
    auto a = pxl::open_image(first / p);
    auto b = pxl::open_image(second / p);
    if (!a || !b) {
      std::printf("%s: does not decode (%s | %s)\n", p.c_str(), a ? "ok" : a.error().c_str(),
                  b ? "ok" : b.error().c_str());
      ++t.different;
      ok = false;
      continue;
    }
    if (a->width != b->width || a->height != b->height || a->format != b->format) {
      std::printf("%s: %ux%u layout %d against %ux%u layout %d\n", p.c_str(), a->width, a->height,
                  int(a->format), b->width, b->height, int(b->format));
      ++t.different;
      ok = ok && !required;
      continue;
    }
    if (std::equal(a->data.begin(), a->data.end(), b->data.begin(), b->data.end())) {
      ++t.same;
      continue;
    }
    const double most = largest_difference(*a, *b);
    t.largest = std::max(t.largest, most);
    const auto limit = limit_for(p);
    if (required && limit && most <= *limit) {
      ++t.near;
      std::printf("%s: samples differ by %.6f at most, within %s\n", p.c_str(), most,
                  std::to_string(*limit).c_str());
      continue;
    }
    ++t.different;
    if (required) {
      std::printf("%s: samples differ (by %.6f at most)\n", p.c_str(), most);
      ok = false;
    }
  }
  for (const auto& [ext, t] : by_extension) {
    std::printf("%-5s %s %4d files: %4d the same, %4d within a rule, %4d differing (largest "
                "difference %.6f)\n",
                ext.c_str(), lossless.contains(ext) ? "lossless" : "lossy   ", t.files, t.same, t.near,
                t.different, t.largest);
  }
  return ok ? 0 : 1;
}

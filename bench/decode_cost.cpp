// The worst work each built-in decoder does per input byte: every file of the fuzz corpus
// (scripts/fuzz.sh's build/fuzz/corpus, seeds and what the fuzzer kept) and of the test images is
// decoded, and the CPU time of the decode is divided by the file's size. A decoder whose worst
// figure grows is one that lets a small file buy a lot of work.
//   decode_cost [folder...]   (default: build/fuzz/corpus, desktop/tests/data, and the corpus of
//                              PXL_TESTDATA_DIR or ../shared/testdata when there)
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "bench_util.hpp"
#include "codecs/codec.hpp"

namespace fs = std::filesystem;
using namespace pxl;

namespace {

double thread_cpu_seconds() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// The decoder a fuzz target folder feeds, or the format's name in the test images.
const std::map<std::string, ImageKind>& folder_kinds() {
  static const std::map<std::string, ImageKind> kinds = {
      {"fuzz_jpeg", ImageKind::jpeg}, {"fuzz_jpeg_lossless", ImageKind::jpeg},
      {"fuzz_png", ImageKind::png},   {"fuzz_gif", ImageKind::gif},
      {"fuzz_webp", ImageKind::webp}, {"fuzz_bmp", ImageKind::bmp},
      {"fuzz_ico", ImageKind::ico},   {"fuzz_tiff", ImageKind::tiff},
      {"fuzz_tga", ImageKind::tga},   {"fuzz_pnm", ImageKind::pnm},
      {"fuzz_qoi", ImageKind::qoi},   {"fuzz_hdr", ImageKind::hdr},
      {"fuzz_exr", ImageKind::exr},   {"fuzz_dds", ImageKind::dds},
      {"fuzz_farbfeld", ImageKind::farbfeld}, {"fuzz_heif", ImageKind::heif},
  };
  return kinds;
}

const char* kind_name(ImageKind k) {
  switch (k) {
    case ImageKind::jpeg: return "jpeg";
    case ImageKind::png: return "png";
    case ImageKind::gif: return "gif";
    case ImageKind::webp: return "webp";
    case ImageKind::bmp: return "bmp";
    case ImageKind::ico: return "ico";
    case ImageKind::tiff: return "tiff";
    case ImageKind::tga: return "tga";
    case ImageKind::pnm: return "pnm";
    case ImageKind::qoi: return "qoi";
    case ImageKind::hdr: return "hdr";
    case ImageKind::exr: return "exr";
    case ImageKind::dds: return "dds";
    case ImageKind::farbfeld: return "farbfeld";
    case ImageKind::heif: return "heif";
  }
  return "?";
}

std::optional<ImageKind> kind_of(const fs::path& file, const std::vector<uint8_t>& bytes) {
  for (fs::path p = file.parent_path(); !p.empty() && p != p.root_path(); p = p.parent_path()) {
    auto it = folder_kinds().find(p.filename().string());
    if (it != folder_kinds().end()) return it->second;
  }
  if (auto k = sniff_signature(bytes)) return k;
  std::string ext = file.extension().string();
  if (!ext.empty()) ext.erase(0, 1);
  for (char& c : ext) c = char(std::tolower(static_cast<unsigned char>(c)));
  return kind_from_extension(ext);
}

struct Worst {
  size_t files = 0;
  uint64_t bytes = 0;
  double total_cpu = 0;
  double per_byte = 0;  // seconds per byte, the worst file
  double cpu = 0;       // that file's decode
  uint64_t size = 0;
  std::string name;
  double slowest = 0;  // the longest decode of any file
  std::string slowest_name;
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<fs::path> roots;
  for (int i = 1; i < argc; ++i) roots.emplace_back(argv[i]);
  if (roots.empty()) {
    roots = {"build/fuzz/corpus", "desktop/tests/data"};
    const char* env = std::getenv("PXL_TESTDATA_DIR");
    roots.emplace_back(env && *env ? fs::path(env) : fs::path(PXL_DEFAULT_TESTDATA_DIR));
  }
  std::map<ImageKind, Worst> worst;
  for (const fs::path& root : roots) {
    std::error_code ec;
    if (!fs::is_directory(root, ec)) {
      std::printf("(skipped %s: not a folder)\n", root.c_str());
      continue;
    }
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      if (!it->is_regular_file()) continue;
      const fs::path& file = it->path();
      if (file.filename().string().find(".ref.") != std::string::npos) continue;
      const std::vector<uint8_t> bytes = bench::read_bytes(file);
      auto kind = kind_of(file, bytes);
      if (!kind) continue;
      // The least of three runs: the decoder's own work, not the machine's hiccups.
      double best = 1e9;
      for (int run = 0; run < 3; ++run) {
        const double a = thread_cpu_seconds();
        (void)decode_image(*kind, bytes, {});
        best = std::min(best, thread_cpu_seconds() - a);
        if (best > 1.0) break;  // slow enough to count once
      }
      Worst& w = worst[*kind];
      ++w.files;
      w.bytes += bytes.size();
      w.total_cpu += best;
      const double per_byte = best / double(std::max<size_t>(bytes.size(), 1));
      if (per_byte > w.per_byte) {
        w.per_byte = per_byte;
        w.cpu = best;
        w.size = bytes.size();
        w.name = file.string();
      }
      if (best > w.slowest) {
        w.slowest = best;
        w.slowest_name = file.string();
      }
    }
  }
  std::printf("CPU time of each decode (least of 3 runs), per input byte; the worst file of each decoder\n\n");
  std::printf("%-9s %7s %10s %12s %9s %9s  %s\n", "decoder", "files", "MB", "worst us/B", "its ms",
              "its size", "file");
  for (const auto& [kind, w] : worst) {
    std::printf("%-9s %7zu %10.1f %12.3f %9.2f %9llu  %s\n", kind_name(kind), w.files,
                double(w.bytes) / 1e6, w.per_byte * 1e6, w.cpu * 1e3, (unsigned long long)w.size,
                w.name.c_str());
  }
  std::printf("\nlongest single decode of each decoder\n\n");
  for (const auto& [kind, w] : worst) {
    std::printf("%-9s %9.1f ms  %s\n", kind_name(kind), w.slowest * 1e3, w.slowest_name.c_str());
  }
  return 0;
}

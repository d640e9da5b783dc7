// Probing speed: per-file time of probe_files (reduced-scale decode + 112 px thumbnail) next to
// a full-size decode of the same JPEG photos. Prints figures only.
//   probe_bench [folder] [rounds]   (default: the testdata photos, 20 rounds)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "convert/convert.hpp"
#include "convert/probe.hpp"
#include "util/text.hpp"
#include "bench_data.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
  fs::path folder = argc > 1 && argv[1][0] ? fs::path(argv[1]) : pxl::bench::default_photo_folder();
  int copies = argc > 2 ? std::max(1, std::atoi(argv[2])) : 20;
  std::vector<std::string> files;
  for (auto& e : fs::directory_iterator(folder)) {
    std::string ext = pxl::file_extension_lower(e.path());
    if (ext != "jpg" && ext != "jpeg") continue;
    auto img = pxl::open_image(e.path());
    if (!img || uint64_t(img->width) * img->height < 12'000'000) continue;  // 12 MP or more
    files.push_back(e.path().string());
  }
  if (files.empty()) {
    std::printf("no JPEG photos of 12 MP or more in %s\n", folder.c_str());
    return 1;
  }
  // One file per call, one after the other, so both columns use a single core.
  double probe = 0, full = 0;
  size_t n = 0;
  for (int c = 0; c < copies; ++c) {
    for (const auto& f : files) {
      auto t0 = Clock::now();
      auto items = pxl::probe_files({f});
      probe += std::chrono::duration<double>(Clock::now() - t0).count();
      t0 = Clock::now();
      (void)pxl::open_image(f);
      full += std::chrono::duration<double>(Clock::now() - t0).count();
      ++n;
    }
  }
  std::printf("%zu photos of >= 12 MP, %d rounds\n", files.size(), copies);
  std::printf("probe (reduced decode + 112 px PNG):  %8.1f ms per file\n", probe * 1000 / n);
  std::printf("full-size decode:                      %8.1f ms per file\n", full * 1000 / n);
  std::printf("full decode / probe:                   %8.2fx\n", full / probe);
  return 0;
}

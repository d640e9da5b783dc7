// What a full history costs a batch: the same batch of small PNG -> BMP conversions (8 at a
// time) with an empty history.json and with a full one (5000 entries, about 1.2 MB). Prints the
// times and their ratio; nothing is asserted.
//   history_bench [files] [rounds]   (default: 200 files, 5 rounds; the median round counts)
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "codecs/codec.hpp"
#include "convert/batch.hpp"
#include "util/data_dir.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Waits for "batch_done".
class DoneSink : public pxl::EventSink {
 public:
  void push(const nlohmann::json& payload) override {
    std::lock_guard lock(mu_);
    if (payload.value("type", "") == "batch_done") done_ = true;
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return done_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
};

// A 64 x 64 RGB picture with some detail, as PNG.
std::vector<uint8_t> small_png(int seed) {
  auto img = *pxl::make_image(64, 64, pxl::PixelFormat::rgb8);
  for (size_t i = 0; i < img.data.size(); ++i) img.data[i] = uint8_t((i * 7 + size_t(seed) * 13) ^ (i >> 6));
  pxl::MemoryWriter out;
  (void)pxl::encode_png(img, out);
  return out.bytes;
}

// 5000 entries shaped like real ones (paths of about 80 characters), newest first.
std::vector<nlohmann::json> full_history() {
  std::vector<nlohmann::json> list;
  for (int i = 0; i < 5000; ++i) {
    std::string name = "IMG_" + std::to_string(20000 + i) + " holiday by the sea.jpg";
    list.push_back({{"at", 1700000000 - i},
                    {"file", "/home/someone/Pictures/Pictrel/converted/2024/" + name},
                    {"format", "JPG"},
                    {"name", name},
                    {"size", 1234567},
                    {"src", "/home/someone/Pictures/Camera/2024/summer/" + name + ".png"}});
  }
  return list;
}

double run_batch(const fs::path& work, const std::vector<fs::path>& sources, int round) {
  fs::path out = work / ("out" + std::to_string(round));
  auto sink = std::make_shared<DoneSink>();
  pxl::AppState app;
  pxl::Settings s = pxl::default_settings();
  s.format = "bmp";
  s.save_mode = "folder";
  s.folder = out.string();
  s.parallel = 8;
  app.settings = std::make_shared<pxl::SharedSettings>(s);
  app.events = sink;
  std::vector<pxl::JobItem> items;
  for (size_t i = 0; i < sources.size(); ++i) items.push_back({i + 1, sources[i].string()});
  auto t0 = Clock::now();
  if (!pxl::start_batch(app, items)) return -1;
  sink->wait();
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  fs::remove_all(out);
  return secs;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int files = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
  int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  std::string tmpl = (fs::temp_directory_path() / "pxl-history-bench-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return 1;
  fs::path work = tmpl;
  ::setenv("APPDATA", (work / "appdata").c_str(), 1);
  ::setenv("PXL_NO_ENGINE", "1", 1);

  std::vector<fs::path> sources;
  fs::create_directories(work / "in");
  for (int i = 0; i < files; ++i) {
    fs::path p = work / "in" / ("small" + std::to_string(i) + ".png");
    auto bytes = small_png(i);
    FILE* f = std::fopen(p.c_str(), "wb");
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
    sources.push_back(p);
  }
  auto full = full_history();
  std::vector<double> empty_times, full_times;
  for (int r = 0; r < rounds; ++r) {
    // Alternate so that drift of the machine's speed hits both columns alike.
    pxl::write_json_list({});
    empty_times.push_back(run_batch(work, sources, r));
    pxl::write_json_list(full);
    full_times.push_back(run_batch(work, sources, r));
  }
  double e = median(empty_times), f = median(full_times);
  std::printf("%d PNG -> BMP conversions, 8 at a time, median of %d rounds\n", files, rounds);
  std::printf("empty history:              %8.3f s\n", e);
  std::printf("full history (5000 entries, %.1f MB): %8.3f s\n",
              double(fs::file_size(pxl::history_path())) / 1e6, f);
  std::printf("full / empty:                %8.2fx\n", f / e);
  fs::remove_all(work);
  return 0;
}

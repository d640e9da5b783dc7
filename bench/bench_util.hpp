// Small helpers every benchmark uses: a whole file as bytes, and a median timer.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <vector>

namespace pxl::bench {

inline std::vector<uint8_t> read_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Median wall time in milliseconds of `runs` calls of `work`; `prepare` runs before each, untimed.
inline double median_ms(int runs, const std::function<void()>& prepare, const std::function<void()>& work) {
  std::vector<double> t;
  for (int i = 0; i < runs; ++i) {
    prepare();
    auto a = std::chrono::steady_clock::now();
    work();
    auto b = std::chrono::steady_clock::now();
    t.push_back(std::chrono::duration<double, std::milli>(b - a).count());
  }
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

inline double median_ms(int runs, const std::function<void()>& work) {
  return median_ms(runs, [] {}, work);
}

}  // namespace pxl::bench

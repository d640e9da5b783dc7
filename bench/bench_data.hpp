// Where the benchmarks find photos when no folder is given: the corpus of PXL_TESTDATA_DIR (default
// ../shared/testdata beside the repository), whose photos/ folder holds camera photos and wallpapers.
#pragma once

#include <cstdlib>
#include <filesystem>

namespace pxl::bench {

inline std::filesystem::path default_photo_folder() {
  const char* env = std::getenv("PXL_TESTDATA_DIR");
  std::filesystem::path corpus = env && *env ? env : PXL_DEFAULT_TESTDATA_DIR;
  return corpus / "photos";
}

}  // namespace pxl::bench

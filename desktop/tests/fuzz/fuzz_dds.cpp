// libFuzzer target for the DDS decoder: any input must fail with a sentence or decode to a
// well-formed image. Besides the input as it stands, its bytes also go behind a DX10 header
// whose format, width and height the first bytes choose, so that every DXGI layout and block
// decoder is reached without the fuzzer having to find the header first.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_support.hpp"

namespace {

void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + size_t(i)] = uint8_t(v >> (8 * i));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace pxl;
  fuzz::check_decoded(decode_dds({data, size}, {}));
  if (size < 3) return 0;
  std::vector<uint8_t> file(148, 0);
  std::memcpy(file.data(), "DDS ", 4);
  put32(file, 4, 124);
  put32(file, 12, 1u + data[2] % 64);  // height
  put32(file, 16, 1u + data[1] % 64);  // width
  put32(file, 76, 32);
  put32(file, 80, 0x4);                // DDPF_FOURCC
  std::memcpy(file.data() + 84, "DX10", 4);
  put32(file, 128, data[0] % 128);     // DXGI format
  put32(file, 132, 3);                 // a 2D texture
  put32(file, 140, 1);
  file.insert(file.end(), data + 3, data + size);
  fuzz::check_decoded(decode_dds(file, {}));
  return 0;
}

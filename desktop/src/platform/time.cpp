// POSIX: localtime_r, which does not share a buffer between threads.
#include "platform/time.hpp"

namespace pxl::platform {

std::tm local_time(std::time_t when) {
  std::tm local{};
  localtime_r(&when, &local);
  return local;
}

}  // namespace pxl::platform

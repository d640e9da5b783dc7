// Windows: the C library's localtime_s.
#include "platform/time.hpp"

namespace pxl::platform {

std::tm local_time(std::time_t when) {
  std::tm local{};
  if (localtime_s(&local, &when) != 0) return std::tm{};
  return local;
}

}  // namespace pxl::platform

// The local calendar time, which the C library gives under a different name on each system.
#pragma once

#include <ctime>

namespace pxl::platform {

// `when` in the local time zone (all zero when the system cannot say).
std::tm local_time(std::time_t when);

}  // namespace pxl::platform

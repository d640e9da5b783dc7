// The engine branch of a conversion: runs the engine program on one file.
#pragma once

#include <string>

#include "engine/convert.hpp"

namespace pxl {

// Entered with the request and the text of the failed built-in attempt (empty when there was
// none). Gives "imagemagick" or a failure text ("cancelled", "engine", ...).
ConvertResult convert_with_engine(const ConvertRequest& request, const std::string& builtin_failure);

}  // namespace pxl

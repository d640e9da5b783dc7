// Engine branch. Until the engine runner exists this is the "no engine program" behaviour.
#include "engine/engine_convert.hpp"

#include "util/text.hpp"

namespace pxl {

ConvertResult convert_with_engine(const ConvertRequest& request,
                                  const std::string& builtin_failure) {
  if (request.cancel && request.cancel->load()) return std::unexpected(std::string("cancelled"));
  if (builtin_failure.empty()) return std::unexpected(std::string("engine"));
  return std::unexpected("This image can't be read: " + utf8_prefix_chars(builtin_failure, 140));
}

}  // namespace pxl

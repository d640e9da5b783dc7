// Defaults compiled in; each variable is looked up when a request is about to be made.
#include "util/service_addresses.hpp"

#include "platform/env.hpp"
#include "platform/installation.hpp"

namespace pxl {
namespace {

constexpr const char* DEFAULT_DOWNLOAD_HOST = "https://dl.torvane.com";
constexpr const char* DEFAULT_RELEASES_API = "https://api.github.com";

std::string without_trailing_slash(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

std::string env_or(const char* name, const char* fallback) {
  auto v = platform::env_raw(name);
  if (!v || v->empty()) return fallback;
  return without_trailing_slash(*v);
}

}  // namespace

std::string download_host() { return env_or("PXL_DOWNLOAD_HOST", DEFAULT_DOWNLOAD_HOST); }

std::string releases_api() { return env_or("PXL_RELEASES_API", DEFAULT_RELEASES_API); }

std::string update_manifest_url() {
  if (auto v = platform::env_raw("PXL_UPDATE_URL")) return *v;
  // Linux releases have their own manifest, naming the Debian package instead of an installer.
  return download_host() + std::string(platform::UPDATE_MANIFEST_PATH);
}

}  // namespace pxl

// The compiled-in key comes from the build setting PXL_RELEASE_KEY.
#include "util/release_key.hpp"

#include <mutex>
#include <optional>

#include "util/digest.hpp"

#ifndef PXL_RELEASE_KEY
#error "PXL_RELEASE_KEY must name the release key's public half"
#endif

namespace pxl {
namespace {

// A function-local static is built at first use, so a call made during another file's static
// initialisation still finds a working mutex. It guards test_key().
std::mutex& key_mu() {
  static std::mutex m;
  return m;
}

std::optional<std::string>& test_key() {
  static std::optional<std::string> k;
  return k;
}

}  // namespace

// The key is copied out while the lock is held, so a later override cannot change the string a
// caller already has.
std::string release_key() {
  std::lock_guard lock(key_mu());
  if (test_key()) return *test_key();
  return PXL_RELEASE_KEY;
}

void use_release_key_for_tests(std::string public_key_b64) {
  std::lock_guard lock(key_mu());
  test_key() = std::move(public_key_b64);
}

std::string update_release_text(std::string_view version, std::string_view sha256_lower) {
  std::string text(RELEASE_TAG);
  text.append(version).append("|").append(sha256_lower);
  return text;
}

std::string engine_release_text(std::string_view sha256_lower) {
  std::string text(ENGINE_TAG);
  text.append(sha256_lower);
  return text;
}

// The key is fetched anew at each call, so an override applies from the next check on.
bool release_signature_valid(std::string_view text, std::string_view signature_b64) {
  return ed25519_verify(release_key(), text, signature_b64);
}

}  // namespace pxl

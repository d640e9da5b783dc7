// SHA-256 (whole or streamed), standard base64 and Ed25519 signature checks over libsodium.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace pxl {

// Streams bytes into a SHA-256 digest.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::string_view bytes);
  // The 32 bytes of the digest, or 64 lower-case hexadecimal digits; the object is spent afterwards.
  std::string finish();
  std::string finish_hex();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// SHA-256 of `bytes`: its 32 bytes, or 64 lower-case hexadecimal digits.
std::string sha256(std::string_view bytes);
std::string sha256_hex(std::string_view bytes);

// Standard base64 with padding (RFC 4648); nothing when the text is not exactly that.
std::optional<std::string> base64_decode(std::string_view text);
std::string base64_encode(std::string_view bytes);

// True when `signature_b64` is a 64-byte Ed25519 signature of `message` made with the key whose
// 32-byte public half is `public_key_b64`. A malformed key or signature is simply false.
bool ed25519_verify(std::string_view public_key_b64, std::string_view message,
                    std::string_view signature_b64);

}  // namespace pxl

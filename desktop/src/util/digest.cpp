// libsodium is initialised once, on first use, from whichever thread gets there first.
#include "util/digest.hpp"

#include <sodium.h>

namespace pxl {
namespace {

// Wraps libsodium's hashing, base64 and signature calls in std::string types. A Sha256 object is
// constructed, fed through update as often as needed, then ended once by finish or finish_hex; the
// whole-buffer functions run that same sequence. The function-local static makes sodium_init run
// once, with other threads waiting until it is done.
void init_sodium() {
  static const int ok = sodium_init();
  (void)ok;
}

}  // namespace

// Defined here so that the header does not need sodium.h.
struct Sha256::State {
  crypto_hash_sha256_state st;
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  init_sodium();
  crypto_hash_sha256_init(&state_->st);
}

// Must be in this file: unique_ptr can delete State only where the type is complete.
Sha256::~Sha256() = default;

void Sha256::update(std::string_view bytes) {
  crypto_hash_sha256_update(&state_->st, reinterpret_cast<const unsigned char*>(bytes.data()),
                            bytes.size());
}

std::string Sha256::finish() {
  unsigned char out[crypto_hash_sha256_BYTES];
  crypto_hash_sha256_final(&state_->st, out);
  // The length is passed because a digest may contain zero bytes, which would otherwise end the
  // string early.
  return std::string(reinterpret_cast<const char*>(out), sizeof out);
}

std::string Sha256::finish_hex() {
  std::string digest = finish();
  // Two digits for each of the 32 bytes and a terminating NUL: 65 characters.
  char hex[crypto_hash_sha256_BYTES * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, reinterpret_cast<const unsigned char*>(digest.data()), digest.size());
  return std::string(hex);
}

std::string sha256(std::string_view bytes) {
  Sha256 h;
  h.update(bytes);
  return h.finish();
}

std::string sha256_hex(std::string_view bytes) {
  Sha256 h;
  h.update(bytes);
  return h.finish_hex();
}

std::optional<std::string> base64_decode(std::string_view text) {
  init_sodium();
  // Padding is required: the length must be a multiple of four.
  if (text.size() % 4 != 0) return std::nullopt;
  // The upper bound: 8 characters give at most 6 bytes. Padding makes it fewer, and the resize
  // below cuts to the real length.
  std::string out(text.size() / 4 * 3, '\0');
  size_t len = 0;
  const char* end = nullptr;
  // With an end pointer given, decoding may stop at a foreign character and still succeed, so
  // `end` must also be at the end of the text.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                        text.size(), nullptr, &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  out.resize(len);
  return out;
}

std::string base64_encode(std::string_view bytes) {
  init_sodium();
  // The macro counts the NUL: 3 bytes need 5 characters here, and 4 remain after the resize.
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

bool ed25519_verify(std::string_view public_key_b64, std::string_view message,
                    std::string_view signature_b64) {
  init_sodium();
  auto key = base64_decode(public_key_b64);
  auto sig = base64_decode(signature_b64);
  // libsodium takes bare pointers for key and signature and reads fixed lengths, so a shorter
  // decoded value would be read past its end.
  if (!key || key->size() != crypto_sign_PUBLICKEYBYTES) return false;
  if (!sig || sig->size() != crypto_sign_BYTES) return false;
  return crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(sig->data()),
                                     reinterpret_cast<const unsigned char*>(message.data()),
                                     message.size(),
                                     reinterpret_cast<const unsigned char*>(key->data())) == 0;
}

}  // namespace pxl

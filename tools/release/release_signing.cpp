// Ed25519 over libsodium; the texts signed are built by the program's own functions, so the
// tool and the program can never disagree about them.
#include "release_signing.hpp"

#include <sodium.h>

#include "util/digest.hpp"
#include "util/release_key.hpp"
#include "util/service_addresses.hpp"

namespace pxl::release {
namespace {

// Only the pointer survives the cast, so callers pass the length separately or have checked it
// beforehand, and the viewed text must outlive the call.
const unsigned char* bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// Each use of a secret key starts here, so sodium_init runs before any other libsodium call.
// Repeating it is harmless: it returns 1 once the library is ready, and only a negative value is a
// failure.
std::expected<std::string, std::string> decode_secret(std::string_view secret_b64) {
  if (sodium_init() < 0) return std::unexpected(std::string("libsodium did not start"));
  auto sk = base64_decode(secret_b64);
  // The signing calls read a fixed 64 bytes through a bare pointer, so the length must be settled
  // here. A public key pasted by mistake decodes to 32 bytes and is refused.
  if (!sk || sk->size() != crypto_sign_SECRETKEYBYTES) {
    return std::unexpected(std::string("the key file does not hold a release secret key"));
  }
  return *sk;
}

}  // namespace

KeyPair make_key_pair() {
  // Failure is reported as two empty strings; keygen tests secret_b64 for this.
  if (sodium_init() < 0) return {};
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_keypair(pk, sk);
  // Encoding has to come before the wipe below, which leaves sk all zeros.
  KeyPair kp{base64_encode(std::string_view(reinterpret_cast<char*>(sk), sizeof sk)),
             base64_encode(std::string_view(reinterpret_cast<char*>(pk), sizeof pk))};
  sodium_memzero(sk, sizeof sk);
  return kp;
}

std::expected<std::string, std::string> public_key_of(std::string_view secret_b64) {
  auto sk = decode_secret(secret_b64);
  if (!sk) return std::unexpected(sk.error());
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  // libsodium keeps the public half in the last 32 bytes of the secret key, so this copies it out.
  crypto_sign_ed25519_sk_to_pk(pk, bytes(*sk));
  sodium_memzero(sk->data(), sk->size());
  return base64_encode(std::string_view(reinterpret_cast<char*>(pk), sizeof pk));
}

std::expected<std::string, std::string> sign_text(std::string_view secret_b64,
                                                  std::string_view text) {
  auto sk = decode_secret(secret_b64);
  if (!sk) return std::unexpected(sk.error());
  unsigned char sig[crypto_sign_BYTES];
  // The length output is not needed, since a detached Ed25519 signature always fills
  // crypto_sign_BYTES.
  crypto_sign_detached(sig, nullptr, bytes(text), text.size(), bytes(*sk));
  sodium_memzero(sk->data(), sk->size());
  return base64_encode(std::string_view(reinterpret_cast<char*>(sig), sizeof sig));
}

std::expected<nlohmann::json, std::string> update_manifest(std::string_view secret_b64,
                                                           const std::string& version,
                                                           const std::string& url,
                                                           std::string_view installer,
                                                           const std::string& notes) {
  std::string digest = sha256_hex(installer);
  // Version and digest go into the signed text, so changing either calls for a new signature; url
  // and notes are only carried along.
  auto sig = sign_text(secret_b64, update_release_text(version, digest));
  if (!sig) return std::unexpected(sig.error());
  return nlohmann::json{
      {"version", version}, {"url", url}, {"sha256", digest}, {"sig", *sig}, {"notes", notes}};
}

std::expected<nlohmann::json, std::string> linux_update_manifest(std::string_view secret_b64,
                                                                 const std::string& file_name,
                                                                 std::string_view package,
                                                                 const std::string& host,
                                                                 const std::string& notes) {
  constexpr std::string_view PREFIX = "pictrel_";
  constexpr std::string_view SUFFIX = ".deb";
  // The last underscore ends the version: in pictrel_1.4.2_amd64.deb it is at 13 and the prefix is
  // 8 long, so five characters, 1.4.2, are taken.
  size_t arch = file_name.rfind('_');
  // An empty version is refused too: pictrel__amd64.deb puts the last underscore at 8, and
  // pictrel_amd64.deb at 7.
  if (!file_name.starts_with(PREFIX) || !file_name.ends_with(SUFFIX) || arch == std::string::npos ||
      arch <= PREFIX.size() || file_name.find('/') != std::string::npos) {
    return std::unexpected("a Linux update is named pictrel_<version>_<architecture>.deb, not " +
                           file_name);
  }
  std::string version = file_name.substr(PREFIX.size(), arch - PREFIX.size());
  // No slash is added between the parts, so the folder constant has to supply them.
  std::string url = host + std::string(LINUX_PACKAGE_FOLDER) + file_name;
  return update_manifest(secret_b64, version, url, package, notes);
}

std::expected<nlohmann::json, std::string> engine_manifest(std::string_view secret_b64,
                                                           std::string_view archive) {
  std::string digest = sha256_hex(archive);
  auto sig = sign_text(secret_b64, engine_release_text(digest));
  if (!sig) return std::unexpected(sig.error());
  return nlohmann::json{{"sha256", digest}, {"sig", *sig}};
}

}  // namespace pxl::release

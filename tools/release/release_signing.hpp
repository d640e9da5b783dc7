// Signing releases with the private half of the release key: key pairs, the update manifest
// (latest.json) and the engine manifest (magick.json). Never linked into the program.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace pxl::release {

struct KeyPair {
  std::string secret_b64;  // 64 bytes (seed and public half), standard base64
  std::string public_b64;  // 32 bytes, standard base64: the value of PXL_RELEASE_KEY
};

KeyPair make_key_pair();
// The public half of a secret key; an error when the text is not a secret key.
std::expected<std::string, std::string> public_key_of(std::string_view secret_b64);
// Ed25519 signature of `text`, standard base64.
std::expected<std::string, std::string> sign_text(std::string_view secret_b64,
                                                  std::string_view text);

// {"version", "url", "sha256", "sig", "notes"} for an installer's bytes.
std::expected<nlohmann::json, std::string> update_manifest(std::string_view secret_b64,
                                                           const std::string& version,
                                                           const std::string& url,
                                                           std::string_view installer,
                                                           const std::string& notes);
// The Linux update manifest (served as /pxl/linux/latest.json) for a Debian package named
// pictrel_<version>_<architecture>.deb, served beside it at <host>/pxl/linux/<file_name>.
std::expected<nlohmann::json, std::string> linux_update_manifest(std::string_view secret_b64,
                                                                 const std::string& file_name,
                                                                 std::string_view package,
                                                                 const std::string& host,
                                                                 const std::string& notes);
// {"sha256", "sig"} for an engine archive's bytes.
std::expected<nlohmann::json, std::string> engine_manifest(std::string_view secret_b64,
                                                           std::string_view archive);

}  // namespace pxl::release

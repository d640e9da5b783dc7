// The release key and the two signed texts: an update release (version and installer digest)
// and an engine archive (its digest). Each starts with its own 12-character tag, so a
// signature made for one kind can never pass as the other.
#pragma once

#include <string>
#include <string_view>

namespace pxl {

inline constexpr std::string_view RELEASE_TAG = "PXL-RELEASE|";
inline constexpr std::string_view ENGINE_TAG = "PXL-ENGINE1|";

// The release key's public half, 44 characters of standard base64 (compiled in).
std::string release_key();
// Test hosts only: verify against their own key instead of the compiled-in one.
void use_release_key_for_tests(std::string public_key_b64);

// What an update manifest's `sig` signs: tag, version, "|", digest in lower case.
std::string update_release_text(std::string_view version, std::string_view sha256_lower);
// What an engine manifest's `sig` signs: tag, digest in lower case.
std::string engine_release_text(std::string_view sha256_lower);

// True when `signature_b64` signs `text` with the release key.
bool release_signature_valid(std::string_view text, std::string_view signature_b64);

}  // namespace pxl

// pictrel-release: the maker's signing tool. The secret key file stays with the person who signs
// releases; only its public half goes into the build (PXL_RELEASE_KEY).
//   pictrel-release keygen <new-secret-key-file>      writes the key, prints the public half
//   pictrel-release public <secret-key-file>          prints the public half
//   pictrel-release update <secret-key-file> <version> <installer-url> <installer-file> [notes]
//                                                     prints latest.json
//   pictrel-release deb <secret-key-file> <pictrel_VERSION_ARCH.deb> [notes]
//                                                     prints Linux's latest.json (served as
//                                                     /pxl/linux/latest.json, the package beside
//                                                     it)
//   pictrel-release engine <secret-key-file> <archive-file>
//                                                     prints magick.json (next to magick.zip)
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "release_signing.hpp"
#include "util/service_addresses.hpp"

namespace fs = std::filesystem;

namespace {

std::optional<std::string> read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::optional<std::string> read_secret(const fs::path& p) {
  auto text = read_all(p);
  if (!text) return std::nullopt;
  while (!text->empty() && (text->back() == '\n' || text->back() == '\r')) text->pop_back();
  return text;
}

int fail(const std::string& msg) {
  std::cerr << "pictrel-release: " << msg << "\n";
  return 1;
}

int usage() {
  std::cerr << "usage:\n"
               "  pictrel-release keygen <new-secret-key-file>\n"
               "  pictrel-release public <secret-key-file>\n"
               "  pictrel-release update <secret-key-file> <version> <installer-url> "
               "<installer-file> [notes]\n"
               "  pictrel-release deb <secret-key-file> <pictrel_VERSION_ARCH.deb> [notes]\n"
               "  pictrel-release engine <secret-key-file> <archive-file>\n";
  return 2;
}

int keygen(const fs::path& out) {
  std::error_code ec;
  if (fs::exists(out, ec)) return fail(out.string() + " exists; refusing to replace a key");
  {
    std::ofstream create(out, std::ios::binary);
    if (!create) return fail("cannot create " + out.string());
  }
  // Owner-only before the secret is written into it.
  fs::permissions(out, fs::perms::owner_read | fs::perms::owner_write, ec);
  if (ec) return fail("cannot restrict " + out.string() + ": " + ec.message());
  auto kp = pxl::release::make_key_pair();
  if (kp.secret_b64.empty()) return fail("libsodium did not start");
  std::ofstream f(out, std::ios::binary | std::ios::trunc);
  f << kp.secret_b64 << "\n";
  if (!f.flush()) return fail("cannot write " + out.string());
  std::cout << kp.public_b64 << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> a(argv + 1, argv + argc);
  if (a.empty()) return usage();
  if (a[0] == "keygen" && a.size() == 2) return keygen(a[1]);
  if (a.size() < 2) return usage();
  auto secret = read_secret(a[1]);
  if (!secret) return fail("cannot read " + a[1]);
  if (a[0] == "public" && a.size() == 2) {
    auto pk = pxl::release::public_key_of(*secret);
    if (!pk) return fail(pk.error());
    std::cout << *pk << "\n";
    return 0;
  }
  if (a[0] == "update" && (a.size() == 5 || a.size() == 6)) {
    auto installer = read_all(a[4]);
    if (!installer) return fail("cannot read " + a[4]);
    auto m = pxl::release::update_manifest(*secret, a[2], a[3], *installer,
                                           a.size() == 6 ? a[5] : "");
    if (!m) return fail(m.error());
    std::cout << m->dump(2) << "\n";
    return 0;
  }
  if (a[0] == "deb" && (a.size() == 3 || a.size() == 4)) {
    auto package = read_all(a[2]);
    if (!package) return fail("cannot read " + a[2]);
    // The address the program will fetch it from: the maker's server (PXL_DOWNLOAD_HOST).
    auto m =
        pxl::release::linux_update_manifest(*secret, fs::path(a[2]).filename().string(), *package,
                                            pxl::download_host(), a.size() == 4 ? a[3] : "");
    if (!m) return fail(m.error());
    std::cout << m->dump(2) << "\n";
    return 0;
  }
  if (a[0] == "engine" && a.size() == 3) {
    auto archive = read_all(a[2]);
    if (!archive) return fail("cannot read " + a[2]);
    auto m = pxl::release::engine_manifest(*secret, *archive);
    if (!m) return fail(m.error());
    std::cout << m->dump(2) << "\n";
    return 0;
  }
  return usage();
}

// Windows: a private folder is a real folder (no junction or link) owned by this user; new ones
// get an access list that lets in this user only.
#include "platform/private_dir.hpp"

#include "platform/win/wide.hpp"

#include <aclapi.h>
#include <sddl.h>

#include "platform/files.hpp"
#include "platform/text.hpp"

namespace pxl::platform {

bool is_private_dir(const std::filesystem::path& dir) {
  // BACKUP_SEMANTICS is what lets CreateFileW open a folder, and OPEN_REPARSE_POINT opens a
  // junction or link itself instead of its target, so is_link() can see it. The type and the owner
  // are both read through this one handle, so they describe the same object even if the path is
  // renamed meanwhile.
  win::Handle h(CreateFileW(win::file_name(dir).c_str(), READ_CONTROL | FILE_READ_ATTRIBUTES,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                            nullptr));
  win::FileInfo info;
  if (!h || win::file_info(h.get(), info) || !info.is_directory() || info.is_link()) return false;
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetSecurityInfo(h.get(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr,
                      nullptr, &descriptor) != ERROR_SUCCESS) {
    return false;
  }
  bool mine = false;
  wchar_t* text = nullptr;
  if (owner != nullptr && ConvertSidToStringSidW(owner, &text)) {
    mine = win::current_user_sid() == text;
    LocalFree(text);
  }
  // `owner` points into this descriptor, so it is freed only after the SID has been turned into
  // text.
  LocalFree(descriptor);
  return mine;
}

std::expected<std::filesystem::path, std::string> make_private_subdir(
    const std::filesystem::path& parent, std::string_view prefix) {
  constexpr int TRIES = 16;
  // Starting with this value lets the loop run its first round.
  DWORD err = ERROR_ALREADY_EXISTS;
  for (int i = 0; i < TRIES && err == ERROR_ALREADY_EXISTS; ++i) {
    std::filesystem::path dir = parent / path_from_bytes(std::string(prefix) + random_letters(6));
    // Creating the folder is itself the test for a free name. Only a name already taken leads to
    // another try, up to 16; a different error, such as access denied, ends the loop at once and
    // is returned.
    if (win::create_private_directory(dir)) return dir;
    err = GetLastError();
  }
  return std::unexpected(system_error_text(int(err)));
}

}  // namespace pxl::platform

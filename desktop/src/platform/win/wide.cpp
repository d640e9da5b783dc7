// The Windows helpers of the platform layer (see wide.hpp).
#include "platform/win/wide.hpp"

#include <sddl.h>

#include <vector>

namespace pxl::platform {
namespace win {
namespace {

// Converts text between UTF-16 and UTF-8, stretches long paths past the usual length limit, and
// wraps a few file and account queries. narrow and widen are inverse walks that delegate encoding
// to append_code_point and append_unit; UTF-16 survives the trip to UTF-8 and back even with
// unpaired surrogates. The file helpers build on each other: probe_write takes the size from
// file_info, and create_private_directory combines current_user_sid with file_name. No state is
// shared, and failures come back as an error code, an empty string, false or the unchanged name.
void append_code_point(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += char(cp);
  } else if (cp < 0x800) {
    out += char(0xC0 | (cp >> 6));
    out += char(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += char(0xE0 | (cp >> 12));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  } else {
    out += char(0xF0 | (cp >> 18));
    out += char(0x80 | ((cp >> 12) & 0x3F));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  }
}

// Above 0xFFFF the value is split into a surrogate pair: 0x1F600 less 0x10000 is 0xF600, whose top
// ten bits give 0xD83D and low ten 0xDE00.
void append_unit(std::wstring& out, uint32_t cp) {
  if (cp < 0x10000) {
    out += wchar_t(cp);
  } else {
    cp -= 0x10000;
    out += wchar_t(0xD800 + (cp >> 10));
    out += wchar_t(0xDC00 + (cp & 0x3FF));
  }
}

bool continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

}  // namespace

std::string narrow(std::wstring_view wide) {
  std::string out;
  out.reserve(wide.size());
  for (size_t i = 0; i < wide.size(); ++i) {
    uint32_t u = uint16_t(wide[i]);
    // A high surrogate joins the next unit only if that is a low one: D83D DE00 gives 0x10000 +
    // 0xF400 + 0x200 = 0x1F600. The extra increment then skips the low half.
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < wide.size()) {
      uint32_t low = uint16_t(wide[i + 1]);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        append_code_point(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
        ++i;
        continue;
      }
    }
    append_code_point(out, u);  // an unpaired surrogate too
  }
  return out;
}

std::wstring widen(std::string_view s) {
  std::wstring out;
  out.reserve(s.size());
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  for (size_t i = 0; i < s.size();) {
    unsigned char c = b(i);
    // These defaults stand whenever no branch accepts the sequence: one U+FFFD for one byte, and
    // decoding resumes at the very next byte. The overlong E0 80 80 therefore yields three
    // replacements, while E2 82 AC yields the single unit 0x20AC.
    uint32_t cp = 0xFFFD;
    size_t n = 1;
    if (c < 0x80) {
      cp = c;
    } else if (c >= 0xC2 && c <= 0xDF && i + 1 < s.size() && continuation(b(i + 1))) {
      cp = ((c & 0x1F) << 6) | (b(i + 1) & 0x3F);
      n = 2;
    } else if (c >= 0xE0 && c <= 0xEF && i + 2 < s.size() && continuation(b(i + 1)) &&
               continuation(b(i + 2))) {
      uint32_t v = ((c & 0x0F) << 12) | ((b(i + 1) & 0x3F) << 6) | (b(i + 2) & 0x3F);
      // Overlong forms are invalid; surrogates are kept (they are what path_bytes writes).
      if (v >= 0x800) {
        cp = v;
        n = 3;
      }
    } else if (c >= 0xF0 && c <= 0xF4 && i + 3 < s.size() && continuation(b(i + 1)) &&
               continuation(b(i + 2)) && continuation(b(i + 3))) {
      uint32_t v = ((c & 0x07) << 18) | ((b(i + 1) & 0x3F) << 12) | ((b(i + 2) & 0x3F) << 6) |
                   (b(i + 3) & 0x3F);
      // Rejects overlong four-byte forms and values beyond Unicode's last code point, which the
      // lead byte F4 could still encode.
      if (v >= 0x10000 && v <= 0x10FFFF) {
        cp = v;
        n = 4;
      }
    }
    append_unit(out, cp);
    i += n;
  }
  return out;
}

std::wstring file_name(const std::filesystem::path& p) {
  const std::wstring& name = p.native();
  // MAX_PATH counts the terminating null, so a name of exactly that many characters already needs
  // the prefix.
  if (name.size() < MAX_PATH || !p.is_absolute() || name.starts_with(L"\\\\?\\")) return name;
  // With no buffer the call returns the size including the null; on success the second call
  // returns the length without it, so a result of need or more means the path did not fit.
  DWORD need = GetFullPathNameW(name.c_str(), 0, nullptr, nullptr);
  if (need == 0) return name;
  std::wstring full(need, L'\0');
  DWORD got = GetFullPathNameW(name.c_str(), need, full.data(), nullptr);
  if (got == 0 || got >= need) return name;
  full.resize(got);
  // A network path swaps its two leading backslashes for the UNC form: \\server\share becomes
  // \\?\UNC\server\share.
  if (full.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
}

std::error_code file_info(HANDLE h, FileInfo& out) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h, &info)) return last_error();
  out.attributes = info.dwFileAttributes;
  out.volume = info.dwVolumeSerialNumber;
  out.index = (uint64_t(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  out.size = (uint64_t(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  out.modified = info.ftLastWriteTime;
  FILE_BASIC_INFO basic{};
  if (GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic)) {
    out.changed = basic.ChangeTime.QuadPart;
  } else {
    // Without a change time the last write time stands in, joined from its halves into the same
    // 100 ns units.
    out.changed = (int64_t(info.ftLastWriteTime.dwHighDateTime) << 32) |
                  info.ftLastWriteTime.dwLowDateTime;
  }
  return {};
}

std::wstring current_user_sid() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
  Handle owned(token);
  DWORD size = 0;
  // Expected to fail: it is called only to learn the buffer size.
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  if (size == 0) return {};
  // The SID that TOKEN_USER points to lies in this same buffer, so the buffer must live until the
  // text is made.
  std::vector<unsigned char> buffer(size);
  if (!GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) return {};
  auto* user = reinterpret_cast<TOKEN_USER*>(buffer.data());
  wchar_t* text = nullptr;
  if (!ConvertSidToStringSidW(user->User.Sid, &text)) return {};
  std::wstring sid(text);
  LocalFree(text);
  return sid;
}


// Appends one byte to the open file and takes it back: the error a write meets now.
std::error_code probe_write(HANDLE h) {
  FileInfo info;
  if (std::error_code ec = file_info(h, info)) return ec;
  if (info.is_directory()) return error_code_of(ERROR_ACCESS_DENIED);
  LARGE_INTEGER end{};
  // The probe goes at the current end, so existing bytes are never overwritten. On success the
  // file pointer is left there, not where the caller had it.
  end.QuadPart = LONGLONG(info.size);
  if (!SetFilePointerEx(h, end, nullptr, FILE_BEGIN)) return last_error();
  const char probe = 0;
  DWORD written = 0;
  if (!WriteFile(h, &probe, 1, &written, nullptr)) return last_error();
  if (written == 1 && SetFilePointerEx(h, end, nullptr, FILE_BEGIN)) SetEndOfFile(h);
  return {};
}


bool create_private_directory(const std::filesystem::path& dir) {
  std::wstring sid = current_user_sid();
  // Owned by this user (an elevated process would otherwise give it to the administrators),
  // protected (no inherited entries), full access for this user only; where the user cannot be
  // told, for the folder's owner.
  std::wstring sddl = sid.empty() ? std::wstring(L"D:P(A;OICI;FA;;;OW)")
                                  : L"O:" + sid + L"D:P(A;OICI;FA;;;" + sid + L")";
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                            &descriptor, nullptr)) {
    return false;
  }
  SECURITY_ATTRIBUTES sa{sizeof sa, descriptor, FALSE};
  BOOL made = CreateDirectoryW(file_name(dir).c_str(), &sa);
  // Saved before LocalFree, which may change the thread's last error, and put back so that the
  // caller can read why the directory was not made.
  DWORD err = GetLastError();
  LocalFree(descriptor);
  SetLastError(err);
  return made != 0;
}

}  // namespace win

}  // namespace pxl::platform

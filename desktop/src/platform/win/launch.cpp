// Windows program starting for the desktop commands: the shell's actions of the launch plans
// (ShellExecuteW, SHOpenFolderAndSelectItems) or a detached process; and the start-up thread
// with a chosen stack size.
#include "platform/launch.hpp"

#include "platform/win/wide.hpp"

#include <objbase.h>
#include <process.h>
#include <shellapi.h>
#include <shlobj.h>

#include "platform/files.hpp"
#include "platform/launch_plan.hpp"
#include "platform/process.hpp"
#include "platform/text.hpp"

namespace pxl::platform {
namespace {

// Needs a non-empty argv, which both callers check first. The null streams matter only to
// run_process, where the child's output goes to NUL and none is collected; start_detached passes
// no standard handles and never reads these modes.
ProcessSpec spec_for(const std::vector<std::string>& argv) {
  ProcessSpec program_spec;
  program_spec.program = path_from_bytes(argv[0]);
  program_spec.args.assign(argv.begin() + 1, argv.end());
  program_spec.stdout_mode = Stream::null;
  program_spec.stderr_mode = Stream::null;
  return program_spec;
}

// The shell's calls want a single-threaded COM apartment on the calling thread; a thread that
// already has another kind keeps it (the calls still work there).
class ComApartment {
 public:
  ComApartment() : hr_(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE)) {}
  ~ComApartment() {
    // S_FALSE (this thread already had such an apartment) counts as success and must be balanced
    // too; RPC_E_CHANGED_MODE is a failure that took no reference, so uninitialising then would
    // undo someone else's.
    if (SUCCEEDED(hr_)) CoUninitialize();
  }

 private:
  HRESULT hr_;
};

std::expected<void, std::string> shell_open(const std::string& target) {
  ComApartment com;
  const std::wstring wide = win::widen(target);
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  // NOASYNC keeps the shell from finishing the launch in the background after the call returns,
  // when `com` is about to close the apartment. With NO_UI a failure shows no dialog and is
  // reported only through the returned error.
  info.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
  info.lpVerb = L"open";
  info.lpFile = wide.c_str();
  info.nShow = SW_SHOWNORMAL;
  if (!ShellExecuteExW(&info)) return std::unexpected(system_error_text(int(GetLastError())));
  return {};
}

std::expected<void, std::string> shell_select(const std::string& target) {
  ComApartment com;
  const std::wstring wide = win::widen(target);
  PIDLIST_ABSOLUTE item = nullptr;
  HRESULT hr = SHParseDisplayName(wide.c_str(), nullptr, &item, 0, nullptr);
  if (SUCCEEDED(hr)) {
    // With a count of zero, the item itself is what gets selected, in a window of its parent
    // folder.
    hr = SHOpenFolderAndSelectItems(item, 0, nullptr, 0);
    CoTaskMemFree(item);
  }
  // HRESULT_CODE keeps the low 16 bits, so 0x80070002 becomes 2, the plain system error for a file
  // not found.
  if (FAILED(hr)) return std::unexpected(system_error_text(int(HRESULT_CODE(hr))));
  return {};
}

}  // namespace

std::expected<void, std::string> spawn_detached(const std::vector<std::string>& argv) {
  if (argv.empty() || argv[0].empty()) return std::unexpected(std::string("No program to start."));
  // These two values are markers from the launch plans, not programs, and each takes exactly one
  // target.
  if (argv[0] == SHELL_OPEN || argv[0] == SHELL_SELECT) {
    if (argv.size() != 2) return std::unexpected(std::string("Nothing to open."));
    return argv[0] == SHELL_OPEN ? shell_open(argv[1]) : shell_select(argv[1]);
  }
  return start_detached(spec_for(argv));
}

int run_to_exit(const std::vector<std::string>& argv) {
  if (argv.empty() || argv[0].empty()) return -1;
  // There is no process to wait for here: 0 means the shell accepted the request, not that the
  // viewer has closed.
  if (argv[0] == SHELL_OPEN || argv[0] == SHELL_SELECT) return spawn_detached(argv) ? 0 : -1;
  auto out = run_process(spec_for(argv));
  // A crash such as 0xC0000005 arrives with `exited` false and gives -1, the same as a failed
  // start.
  if (!out || !out->exited) return -1;
  return out->exit_code;
}

bool run_on_thread_with_stack(size_t stack_bytes, const std::function<void()>& body) {
  auto trampoline = [](void* p) -> unsigned {
    (*static_cast<const std::function<void()>*>(p))();
    return 0;
  };
  // The flag makes stack_bytes the reserved address space; without it the size would be the
  // initial commit. Passing the address of `body` works because this function waits for the thread
  // to end before returning.
  uintptr_t thread = _beginthreadex(nullptr, unsigned(stack_bytes), trampoline,
                                    const_cast<std::function<void()>*>(&body),
                                    STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  // False means that `body` never ran.
  if (thread == 0) return false;
  WaitForSingleObject(reinterpret_cast<HANDLE>(thread), INFINITE);
  CloseHandle(reinterpret_cast<HANDLE>(thread));
  return true;
}

}  // namespace pxl::platform

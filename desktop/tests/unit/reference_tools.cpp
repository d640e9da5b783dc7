// The reference tools' one way in (reference_tools.hpp). Windows' part needs the system's own
// calls (Wine's name for a file) and an HTTP client, so it lives here, apart from the tests.
#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <httplib.h>
#include <windows.h>
#else
#include <sys/wait.h>
#endif

#include "reference_tools.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

#include "platform/env.hpp"
#include "platform/process.hpp"
#include "platform/text.hpp"

namespace pxl::test {

namespace fs = std::filesystem;

// PXL_TEST_SCRIPTS_DIR is a macro the build must define for this file; the name is joined below
// that folder.
fs::path test_script(std::string_view name) { return fs::path(PXL_TEST_SCRIPTS_DIR) / fs::path(std::string(name)); }

// Folds a tool that could not start and one that ended with a nonzero status into the same empty
// result; a caller that needs the reason or the status calls run_tool itself. With
// ToolErrors::merge the text returned holds the tool's errors too.
std::optional<std::string> tool_output(const std::string& program, const std::vector<ToolArg>& args,
                                       ToolErrors errors) {
  auto run = run_tool(program, args, errors);
  if (!run || run->status != 0) return std::nullopt;
  return std::move(run->out);
}

#ifndef _WIN32

namespace {

// Within single quotes the shell takes everything literally except the quote itself, so each one
// closes the string, adds an escaped quote and opens it again: it's becomes 'it'\''s'. Empty text
// becomes '', which still counts as an argument.
std::string sh_quoted(std::string_view s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

}  // namespace

std::string tool_path(const fs::path& file) { return platform::path_bytes(file); }

// Through the shell, as the tests ran them before there was a Windows build.
std::expected<ToolRun, std::string> run_tool(const std::string& program, const std::vector<ToolArg>& args,
                                             ToolErrors errors) {
  std::string cmd = sh_quoted(program);
  // The three parts are joined before quoting so that the shell sees one word: "PNG:", "/tmp/a
  // b.png" and "[0]" give 'PNG:/tmp/a b.png[0]', with neither the space nor the brackets read by
  // the shell.
  for (const ToolArg& a : args) cmd += " " + sh_quoted(a.before + (a.file ? tool_path(*a.file) : "") + a.after);
  // The redirections must stay outside the quotes to work. For ToolErrors::show none is added: the
  // tool inherits the test's own standard error, and run.err stays empty.
  if (errors == ToolErrors::discard) cmd += " 2>/dev/null";
  if (errors == ToolErrors::merge) cmd += " 2>&1";
  // This fails only when the shell itself cannot be started. A missing program is reported by the
  // shell as exit status 127, so it comes back as a run and not as an error.
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return std::unexpected(program + " could not start: " + std::strerror(errno));
  ToolRun run;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) run.out.append(buf, n);
  // Comes after reading to the end of the output: pclose waits for the command, and closing the
  // pipe earlier would cut off a tool that is still writing.
  const int status = ::pclose(p);
  if (status == -1) return std::unexpected(program + ": " + std::strerror(errno));
  // A death by signal 11, for example, becomes 139.
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}

std::optional<std::string> missing_tools(std::initializer_list<std::string_view>) { return std::nullopt; }

#else

namespace {

constexpr const char* SERVICE_HINT =
    "the reference tool service (scripts/test-windows.sh and ctest start it; README, Windows)";

struct Service {
  std::string host;
  int port = 0;
  std::string token;
};

// Read from the environment on each call, so a change takes effect with the next tool. Unset and
// empty both mean that there is no service and local programs are used.
std::optional<Service> service() {
  const auto where = platform::env_raw("PXL_REFERENCE_TOOLS");
  if (!where || where->empty()) return std::nullopt;
  Service s;
  // The last colon separates the port: "localhost:8123" gives host "localhost" and port 8123.
  // Without a colon the whole text is the host and the port is 0.
  const size_t colon = where->rfind(':');
  s.host = where->substr(0, colon);
  s.port = colon == std::string::npos ? 0 : std::atoi(where->c_str() + colon + 1);
  s.token = platform::env_raw("PXL_REFERENCE_TOOLS_TOKEN").value_or("");
  return s;
}

// The build machine's name for a file under Wine (its drives are folders of that machine).
std::expected<std::string, std::string> host_name(const fs::path& file) {
  using ToUnix = char*(__cdecl*)(const wchar_t*);
  // Only Wine's kernel32 exports this function, so the pointer is null on Windows itself. It is
  // looked up once per process.
  static const auto to_unix = reinterpret_cast<ToUnix>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
  if (!to_unix) return std::unexpected(std::string("the reference tool service runs the tools of Wine's host: not under Wine"));
  std::error_code ec;
  const fs::path full = fs::absolute(file, ec);
  char* name = to_unix((ec ? file : full).c_str());
  if (!name) return std::unexpected("Wine has no host name for " + platform::path_bytes(file));
  // Wine allocates the name on the process heap and leaves freeing it to the caller, so it is
  // copied before HeapFree.
  std::string out = name;
  HeapFree(GetProcessHeap(), 0, name);
  return out;
}

// Can fail only for the service, when the file has no host name; run_here relies on this when it
// takes the result unchecked.
std::expected<std::string, std::string> spelt(const ToolArg& a, bool for_service) {
  if (!a.file) return a.before;
  if (!for_service) return a.before + platform::path_bytes(*a.file) + a.after;
  auto name = host_name(*a.file);
  if (!name) return std::unexpected(name.error());
  return a.before + *name + a.after;
}

// An error here means that no HTTP response came at all. A refusal still counts as an answer, so
// callers must check the status.
std::expected<httplib::Result, std::string> ask(const Service& s, const std::string& path, const nlohmann::json& body) {
  httplib::Client client(s.host, s.port);
  client.set_connection_timeout(10, 0);
  client.set_read_timeout(320, 0);  // a tool may take the service's whole limit
  httplib::Result r = client.Post(path, {{"Authorization", "Bearer " + s.token}}, body.dump(), "application/json");
  if (!r) {
    return std::unexpected("the reference tool service at " + s.host + ":" + std::to_string(s.port) +
                           " does not answer (" + httplib::to_string(r.error()) + ")");
  }
  return r;
}

std::expected<ToolRun, std::string> run_on_service(const Service& s, const std::string& program,
                                                   const std::vector<ToolArg>& args, ToolErrors errors) {
  nlohmann::json argv = nlohmann::json::array({program});
  for (const ToolArg& a : args) {
    auto text = spelt(a, true);
    if (!text) return std::unexpected(text.error());
    argv.push_back(*text);
  }
  // Discard and show both ask for "capture"; run_tool then clears or prints what came back.
  auto r = ask(s, "/run", {{"argv", argv}, {"stderr", errors == ToolErrors::merge ? "merge" : "capture"}});
  if (!r) return std::unexpected(r.error());
  const httplib::Response& res = **r;
  if (res.status != 200) return std::unexpected("the reference tool service refused " + program + ": " + res.body);
  if (!res.has_header("X-Stdout-Length") || !res.has_header("X-Exit-Status")) {
    return std::unexpected(std::string("the reference tool service's answer has no status"));
  }
  // The body is standard output followed directly by standard error, and this length marks the
  // border: with 5, "helloerr" splits into "hello" and "err".
  const size_t out_size = std::stoul(res.get_header_value("X-Stdout-Length"));
  const int status = std::stoi(res.get_header_value("X-Exit-Status"));
  // Must come before the split, since substr throws when its start lies past the end.
  if (out_size > res.body.size()) return std::unexpected(std::string("the reference tool service's answer is cut short"));
  ToolRun run;
  // A negative status is a signal's number: -9 becomes 128 + 9 = 137, as run_tool gives on Linux.
  run.status = status < 0 ? 128 - status : status;
  run.out = res.body.substr(0, out_size);
  run.err = res.body.substr(out_size);
  return run;
}

// The Windows programs for the Linux names: ImageMagick 7's magick.exe has convert and identify
// as commands ("convert.exe" on PATH is the system's disk converter).
std::pair<std::string, std::vector<std::string>> windows_program(const std::string& program) {
  // The folder is dropped, so "/usr/bin/convert" and "convert" both become "magick.exe convert",
  // found through PATH.
  const std::string base = platform::path_bytes(fs::path(program).filename());
  if (base == "convert" || base == "identify") return {"magick.exe", {base}};
  if (base == "python3") return {"python.exe", {}};
  return {base + ".exe", {}};
}

std::expected<ToolRun, std::string> run_here(const std::string& program, const std::vector<ToolArg>& args,
                                             ToolErrors errors) {
  auto [exe, first] = windows_program(program);
  platform::ProcessSpec child;
  child.program = exe;
  child.args = first;
  for (const ToolArg& a : args) child.args.push_back(*spelt(a, false));
  auto out = platform::run_process(child);
  if (!out) return std::unexpected(exe + " could not start: " + out.error());
  ToolRun run;
  run.status = out->exited ? out->exit_code : 128 + 9;
  run.out = std::move(out->out);
  // The errors follow the whole output here instead of being interleaved as with 2>&1, so a test
  // cannot rely on their order.
  if (errors == ToolErrors::merge) run.out += out->err;
  else run.err = std::move(out->err);
  return run;
}

// What provides each tool on Windows, and how to ask whether it works.
std::string windows_provider(const std::string& program) {
  const std::string base = platform::path_bytes(fs::path(program).filename());
  if (base == "convert" || base == "identify" || base == "magick") return "ImageMagick's magick.exe";
  if (base == "python3") return "python.exe with Pillow";
  // Any name not matched above is put down to dcmtk; a tool from elsewhere needs its own case.
  return "dcmtk (dump2dcm.exe, dcmcjpeg.exe, dcmdjpeg.exe)";
}

// Each program is tried once per process and the answer kept, failures included. The lock is held
// during the trial, so tests on several threads do not start the same one twice.
bool works_here(const std::string& program) {
  static std::mutex mu;
  static std::map<std::string, bool> known;
  std::lock_guard lock(mu);
  if (auto it = known.find(program); it != known.end()) return it->second;
  const std::string base = platform::path_bytes(fs::path(program).filename());
  std::vector<ToolArg> probe;
  // Importing PIL makes a Python without Pillow count as missing.
  if (base == "python3") probe = {"-c", "import PIL"};
  else if (base == "convert" || base == "identify" || base == "magick") probe = {"-version"};
  else probe = {"--version"};
  auto run = run_here(program, probe, ToolErrors::discard);
  return known[program] = run && run->status == 0;
}

}  // namespace

std::string tool_path(const fs::path& file) {
  if (service()) {
    // Without a host name the Windows path is returned below, as when there is no service.
    if (auto name = host_name(file)) return *name;
  }
  return platform::path_bytes(file);
}

std::expected<ToolRun, std::string> run_tool(const std::string& program, const std::vector<ToolArg>& args,
                                             ToolErrors errors) {
  auto s = service();
  auto run = s ? run_on_service(*s, program, args, errors) : run_here(program, args, errors);
  if (run && errors == ToolErrors::show && !run->err.empty()) std::cerr << run->err << std::flush;
  if (run && errors == ToolErrors::discard) run->err.clear();
  return run;
}

std::optional<std::string> missing_tools(std::initializer_list<std::string_view> programs) {
  std::vector<std::string> names(programs.begin(), programs.end());
  std::string missing;
  if (auto s = service()) {
    auto r = ask(*s, "/missing", {{"programs", names}});
    // A service that does not answer becomes the reason for skipping, so the test is skipped and
    // not failed.
    if (!r) return r.error();
    if ((*r)->status != 200) return "the reference tool service refused to answer: " + (*r)->body;
    for (const auto& m : nlohmann::json::parse((*r)->body).at("missing")) {
      missing += (missing.empty() ? "" : ", ") + m.get<std::string>();
    }
    if (missing.empty()) return std::nullopt;
    return "the reference tool service's machine lacks " + missing;
  }
  // Each provider once, with the tools it stands for.
  std::map<std::string, std::string> lacking;
  // With convert and identify both lacking, the two share one entry: "ImageMagick's magick.exe on
  // PATH (for convert, identify)".
  for (const std::string& p : names) {
    if (works_here(p)) continue;
    std::string& tools = lacking[windows_provider(p)];
    tools += (tools.empty() ? "" : ", ") + p;
  }
  if (lacking.empty()) return std::nullopt;
  for (const auto& [provider, tools] : lacking) {
    missing += (missing.empty() ? "" : "; ") + provider + " on PATH (for " + tools + ")";
  }
  return "needs " + missing + ", or " + SERVICE_HINT;
}

#endif

}  // namespace pxl::test

// Program starting for the desktop commands, over the child-process layer (detached children
// are reaped by a waiter of their own), and the start-up thread with a chosen stack size.
#include "platform/launch.hpp"

#include <pthread.h>

#include "platform/process.hpp"

namespace pxl::platform {
namespace {

ProcessSpec spec_for(const std::vector<std::string>& argv) {
  ProcessSpec program_spec;
  program_spec.program = argv[0];
  program_spec.args.assign(argv.begin() + 1, argv.end());
  program_spec.stdout_mode = Stream::null;
  program_spec.stderr_mode = Stream::null;
  return program_spec;
}

}  // namespace

std::expected<void, std::string> spawn_detached(const std::vector<std::string>& argv) {
  if (argv.empty() || argv[0].empty()) return std::unexpected(std::string("No program to start."));
  return start_detached(spec_for(argv));
}

int run_to_exit(const std::vector<std::string>& argv) {
  if (argv.empty() || argv[0].empty()) return -1;
  auto out = run_process(spec_for(argv));
  if (!out || !out->exited) return -1;
  return out->exit_code;
}

bool run_on_thread_with_stack(size_t stack_bytes, const std::function<void()>& body) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  if (pthread_attr_setstacksize(&attr, stack_bytes) != 0) {
    pthread_attr_destroy(&attr);
    return false;
  }
  auto trampoline = [](void* p) -> void* {
    (*static_cast<const std::function<void()>*>(p))();
    return nullptr;
  };
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, trampoline, const_cast<std::function<void()>*>(&body));
  pthread_attr_destroy(&attr);
  if (rc != 0) return false;
  pthread_join(thread, nullptr);
  return true;
}

}  // namespace pxl::platform

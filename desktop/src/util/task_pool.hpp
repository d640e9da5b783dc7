// The task pool: async commands, background tasks and blocking work run here. Threads are
// reused when idle and created when all are busy, so a task that blocks (a dialog, a download,
// a child process) never starves another.
#pragma once

#include <functional>

namespace pxl {

// Runs `task` on a pool thread. An exception escaping the task is caught and dropped.
void spawn_task(std::function<void()> task);

}  // namespace pxl

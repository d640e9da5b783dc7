// The batch runner behind `convert` and `cancel`: a settings snapshot per batch, at most
// `parallel` jobs converting at once (taken strictly in item order), per-item cancel flags, and
// "batch_done" after every job's last event.
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <vector>

#include "convert/job.hpp"
#include "app/app_state.hpp"

namespace pxl {

// Checks the request and snapshots the settings: "Add a file first.", "Unknown output format.",
// "engine" on failure.
std::expected<BatchSettings, std::string> batch_settings_for(const Settings& settings,
                                                             size_t item_count);

// Starts the batch in the background and returns at once.
std::expected<void, std::string> start_batch(AppState& app, std::vector<JobItem> items);

// Sets the cancel flag of every listed id that has a running or waiting job.
void cancel_jobs(const std::vector<uint64_t>& ids);

// True while a batch still has a job converting or waiting.
bool jobs_running();

// For ending the program: refuses new batches, cancels every job and waits up to `wait` for all
// of them to end (each removes its temporary file). True when none is left.
bool cancel_all_jobs(std::chrono::milliseconds wait);

}  // namespace pxl

// The ready update: the downloaded, verified installer and the version it installs.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace pxl {

struct ReadyUpdate {
  std::filesystem::path installer;
  std::string version;
};

std::optional<ReadyUpdate> ready_update();
void set_ready_update(ReadyUpdate update);
// Forgets the ready update; only tests call this (the program keeps it until it ends).
void clear_ready_update();

}  // namespace pxl

// ImageMagick 7 command lines on the engine actually found: the program and arguments that do the
// same on version 6, and the writable-format listing read with the system's security policy.
#pragma once

#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "engine/engine_search.hpp"

namespace pxl {

struct DialectCommand {
  std::filesystem::path program;
  std::vector<std::string> args;
};

// Version 7 runs the arguments as they are. Version 6 runs "identify ..." as its identify
// program without that first word, and every other command line (conversion, thumbnail,
// "-list format", "-version") as convert with the same arguments, which version 6 reads alike.
DialectCommand map_engine_command(const EngineProgram& engine,
                                  const std::vector<std::string>& args);

// One line of "-list format": name (stars removed, upper case), module (upper case), readable,
// writable.
struct ListedFormat {
  std::string name;
  std::string module;
  bool writable = false;
  bool readable = false;
};
std::vector<ListedFormat> parse_format_listing(std::string_view listing);

// A coder or module rule of the security policy ("-list policy"); the last rule that matches a
// format decides whether it may be read and written.
struct PolicyRule {
  bool module = false;  // matches the module column instead of the format's name
  std::string pattern;  // upper case; "*", "?" and "{A,B}" as ImageMagick's globs
  bool may_write = false;
  bool may_read = false;
};
std::vector<PolicyRule> parse_write_policy(std::string_view listing);
bool policy_glob_match(std::string_view pattern, std::string_view name);

// The writable names of a listing, less those the policy forbids to write.
std::set<std::string> writable_formats(std::string_view listing,
                                       const std::vector<PolicyRule>& policy);
// The program a delegate runs ("dng:decode" -> "ufraw-batch"), from "-list delegate"; empty
// when the listing has no such delegate.
std::string delegate_program(std::string_view listing, std::string_view delegate);
// Whether "-list configure" names `delegate` (a library built in: "raw" for LibRaw) on its
// DELEGATES lines.
bool configured_delegate(std::string_view listing, std::string_view delegate);

// The readable names of a listing, less those the policy forbids to read.
std::set<std::string> readable_formats(std::string_view listing,
                                       const std::vector<PolicyRule>& policy);

}  // namespace pxl

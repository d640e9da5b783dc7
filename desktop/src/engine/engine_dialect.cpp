// The version 6 mapping and the policy-aware format listing. Debian's ImageMagick lists PDF, PS
// and EPS as readable and writable although its policy refuses them; offering them would only
// fail later.
#include "engine/engine_dialect.hpp"

#include <optional>

#include "util/text.hpp"

namespace pxl {
namespace {

// A fixed set instead of std::isspace, which depends on the locale and must not be given the
// negative char values that bytes from 0x80 up can have.
bool is_ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// The fields are views into `line`, so they are valid only as long as the text behind it. A blank
// line gives an empty vector; callers check the size before indexing.
std::vector<std::string_view> split_ws(std::string_view line) {
  std::vector<std::string_view> fields;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && is_ascii_space(line[i])) ++i;
    size_t start = i;
    while (i < line.size() && !is_ascii_space(line[i])) ++i;
    // After trailing blanks `start` is already the end of the line, and without this test an empty
    // field would be added.
    if (i > start) fields.push_back(line.substr(start, i - start));
  }
  return fields;
}

// Calls `fn` with each line, a carriage return before the line feed removed.
template <class Fn>
void for_each_line(std::string_view text, Fn&& fn) {
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // On a last line without a line feed, npos + 1 would wrap to 0 and hand back the same text, so
    // the loop would never end.
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    fn(line);
  }
}

// The text after "key:" on a line of the policy listing, or nothing.
std::optional<std::string_view> policy_value(std::string_view line, std::string_view key) {
  std::string_view t = trim_ws(line);
  // The strict size test keeps the index of the colon in range. `key` has to be given in lower
  // case, as only the line's side is lowered.
  if (t.size() <= key.size() || ascii_lower(t.substr(0, key.size())) != key ||
      t[key.size()] != ':') {
    return std::nullopt;
  }
  return trim_ws(t.substr(key.size() + 1));
}

}  // namespace

DialectCommand map_engine_command(const EngineProgram& engine,
                                  const std::vector<std::string>& args) {
  if (engine.dialect == EngineDialect::im7) return {engine.program, args};
  if (!args.empty() && args.front() == "identify") {
    return {engine.identify, std::vector<std::string>(args.begin() + 1, args.end())};
  }
  return {engine.program, args};
}

std::vector<ListedFormat> parse_format_listing(std::string_view listing) {
  std::vector<ListedFormat> formats;
  // This string has to outlive the loop, since lines and fields are views into it; the entries
  // keep their own upper-case copies.
  std::string text = utf8_lossy(listing);
  for_each_line(text, [&](std::string_view line) {
    auto fields = split_ws(line);
    // The third field is the mode: "PNG* PNG rw-" gives PNG as readable and writable, while a
    // heading whose third word is "Mode" is dropped for its four letters.
    if (fields.size() < 3 || fields[2].size() != 3) return;
    std::string_view name = fields[0];
    while (name.ends_with('*')) name.remove_suffix(1);
    // A name of stars alone names nothing.
    if (name.empty()) return;
    formats.push_back(
        {ascii_upper(name), ascii_upper(fields[1]), fields[2][1] == 'w', fields[2][0] == 'r'});
  });
  return formats;
}

// Rules are kept in listing order, which allowed_formats needs because a later match overrides an
// earlier one.
std::vector<PolicyRule> parse_write_policy(std::string_view listing) {
  std::vector<PolicyRule> rules;
  std::string domain;
  bool may_write = false;
  bool may_read = false;
  std::string text = utf8_lossy(listing);
  for_each_line(text, [&](std::string_view line) {
    if (auto v = policy_value(line, "policy")) {
      domain = ascii_lower(*v);
      // Rights are cleared with each new policy, so a rule that lists none grants nothing instead
      // of inheriting those of the rule before.
      may_write = false;
      may_read = false;
    } else if (auto r = policy_value(line, "rights")) {
      std::string rights = ascii_upper(*r);
      may_write = rights.find("WRITE") != std::string::npos;
      may_read = rights.find("READ") != std::string::npos;
    } else if (auto p = policy_value(line, "pattern")) {
      // The pattern line completes a rule, so domain and rights must have been read before it.
      // Rules of other domains say nothing about formats and are left out.
      if (domain == "coder" || domain == "module") {
        rules.push_back({domain == "module", ascii_upper(*p), may_write, may_read});
      }
    }
  });
  return rules;
}

// Matches the whole name, not a part of it, and compares case exactly; both sides arrive in upper
// case from the parsers.
bool policy_glob_match(std::string_view pattern, std::string_view name) {
  if (pattern.empty()) return name.empty();
  char c = pattern.front();
  if (c == '*') {
    // Tries every tail of the name, the empty one included, so "*" also matches nothing at all.
    for (size_t skip = 0; skip <= name.size(); ++skip) {
      if (policy_glob_match(pattern.substr(1), name.substr(skip))) return true;
    }
    return false;
  }
  if (c == '{') {
    size_t close = pattern.find('}');
    if (close == std::string_view::npos) return false;
    std::string_view choices = pattern.substr(1, close - 1);
    std::string_view rest = pattern.substr(close + 1);
    size_t start = 0;
    // "<=" lets an empty last choice, as in "{A,}", be tried too; after the last choice `start` is
    // size + 1 and the loop ends.
    while (start <= choices.size()) {
      size_t comma = choices.find(',', start);
      if (comma == std::string_view::npos) comma = choices.size();
      std::string alternative(choices.substr(start, comma - start));
      // Each choice is matched together with what follows the brace: "{PS,EPS}*" is tried as
      // "PS*", then as "EPS*".
      if (policy_glob_match(alternative + std::string(rest), name)) return true;
      start = comma + 1;
    }
    return false;
  }
  if (name.empty()) return false;
  if (c != '?' && c != name.front()) return false;
  return policy_glob_match(pattern.substr(1), name.substr(1));
}

std::string delegate_program(std::string_view listing, std::string_view delegate) {
  std::string found;
  std::string text = utf8_lossy(listing);
  for_each_line(text, [&](std::string_view line) {
    auto fields = split_ws(line);
    // The name is compared exactly, and the first delegate that yields a program wins.
    if (!found.empty() || fields.size() < 3 || fields[0] != delegate || fields[1] != "=>") return;
    // The command follows in quotes; its first word, up to a quote or a blank, is the program.
    std::string_view command = line.substr(line.find('"') + 1);
    size_t end = command.find_first_of("' \"");
    found = std::string(command.substr(0, end));
  });
  return found;
}

bool configured_delegate(std::string_view listing, std::string_view delegate) {
  bool named = false;
  std::string text = utf8_lossy(listing);
  for_each_line(text, [&](std::string_view line) {
    auto fields = split_ws(line);
    if (fields.empty() || fields[0] != "DELEGATES") return;
    // Starts after the DELEGATES label and accumulates, so a match on one such line survives the
    // next. `delegate` has to be in lower case.
    for (size_t i = 1; i < fields.size(); ++i) named |= ascii_lower(fields[i]) == delegate;
  });
  return named;
}

namespace {

// The names the listing marks `listed` and the policy's last matching rule (if any) allows.
template <class Listed, class Allowed>
std::set<std::string> allowed_formats(std::string_view listing,
                                      const std::vector<PolicyRule>& policy, Listed listed,
                                      Allowed allowed) {
  std::set<std::string> out;
  for (const auto& f : parse_format_listing(listing)) {
    bool ok = listed(f);
    // No early exit: with "*" granting nothing and then "PNG" granting read and write, PNG is
    // first refused, then allowed, and PDF stays refused.
    for (const auto& rule : policy) {
      if (policy_glob_match(rule.pattern, rule.module ? f.module : f.name)) {
        // A rule can only take away: a format the listing does not mark stays out whatever rights
        // are granted.
        ok = listed(f) && allowed(rule);
      }
    }
    if (ok) out.insert(f.name);
  }
  return out;
}

}  // namespace

std::set<std::string> writable_formats(std::string_view listing,
                                       const std::vector<PolicyRule>& policy) {
  return allowed_formats(
      listing, policy, [](const ListedFormat& f) { return f.writable; },
      [](const PolicyRule& r) { return r.may_write; });
}

// Judged apart from writing, so a rule with only "Read" keeps a format here and removes it from
// writable_formats.
std::set<std::string> readable_formats(std::string_view listing,
                                       const std::vector<PolicyRule>& policy) {
  return allowed_formats(
      listing, policy, [](const ListedFormat& f) { return f.readable; },
      [](const PolicyRule& r) { return r.may_read; });
}

}  // namespace pxl

#pragma once
// The environment of a child process: NAME=value entries in order, as a
// process holds them. Several entries may share a name; the child is given
// the last of each (deduplicated()), which is also what get() answers.
//
// Plain data; not synchronized.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lumivar {

class Environment {
 public:
  Environment() = default;
  // Implicit, so that a list of entries can stand where an Environment is
  // wanted.
  Environment(std::vector<std::string> entries) : entries_(std::move(entries)) {}

  // The first entry of name takes the value and later ones of the name go,
  // so that the value is the one the child sees; without one it is appended.
  void set(std::string_view name, std::string_view value);
  // Appends name=value unless name has an entry.
  void setDefault(std::string_view name, std::string_view value);
  // The value of the last entry of name.
  std::optional<std::string> get(std::string_view name) const;
  // Removes every entry whose name starts with prefix.
  void removeNamesStartingWith(std::string_view prefix);

  const std::vector<std::string>& entries() const { return entries_; }
  std::vector<std::string> release() && { return std::move(entries_); }
  // One entry per name, the last of each, in the order of those entries.
  std::vector<std::string> deduplicated() const;

  bool operator==(const Environment&) const = default;

 private:
  std::vector<std::string> entries_;
};

}  // namespace lumivar

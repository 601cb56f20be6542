/*
 * Edits and reads the entries by linear scans that compare the text before the first '='. Reads
 * scan from the back so that the last duplicate wins, while set scans forward to keep the first
 * one's position.
 */
#include "base/environment.h"

#include <algorithm>
#include <set>

namespace lumivar {
namespace {

// An entry without '=' is all name, as find then gives npos.
std::string_view nameOf(std::string_view entry) { return entry.substr(0, entry.find('=')); }

}  // namespace

void Environment::set(std::string_view name, std::string_view value) {
  std::string entry = std::string(name) + "=" + std::string(value);
  bool set = false;
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (nameOf(*it) != name) {
      ++it;
    } else if (!set) {
      *it++ = entry;
      set = true;
    } else {
      it = entries_.erase(it);
    }
  }
  if (!set) entries_.push_back(std::move(entry));
}

void Environment::setDefault(std::string_view name, std::string_view value) {
  if (!get(name)) entries_.push_back(std::string(name) + "=" + std::string(value));
}

std::optional<std::string> Environment::get(std::string_view name) const {
  for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
    // The size test passes over an entry with no '=', while "EMPTY=" still yields "".
    if (nameOf(*it) == name && it->size() > name.size()) return it->substr(name.size() + 1);
  }
  return std::nullopt;
}

void Environment::removeNamesStartingWith(std::string_view prefix) {
  std::erase_if(entries_, [prefix](const std::string& e) { return e.starts_with(prefix); });
}

std::vector<std::string> Environment::deduplicated() const {
  std::set<std::string_view> seen;
  std::vector<std::string> out;
  for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
    // Scanning backwards keeps the last of each name: A=1, B=2, A=3 collects A=3, B=2, which the
    // reverse turns into B=2, A=3.
    if (seen.insert(nameOf(*it)).second) out.push_back(*it);
  }
  std::reverse(out.begin(), out.end());
  return out;
}

}  // namespace lumivar

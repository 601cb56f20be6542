/*
 * Reads text and JSON that users and plugins wrote and turns it into bounded, checked values.
 * readText is the base for text: it opens the path, checks the file's kind, reads up to the limit
 * and only then repairs the encoding; frontmatterValueOfFile hands that result to
 * frontmatterValue. readConfigJSON goes through readJSONFile instead. Paths from a manifest pass
 * through insideRoot, which compares cleaned strings and does not ask whether the path exists.
 */
#include "config/config_text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/fd.h"
#include "base/json_file.h"
#include "base/path_text.h"
#include "base/text.h"
#include "base/utf8.h"

namespace lumivar {

// The names and pointers in the result refer into v, so v must outlive the result and stay
// unchanged meanwhile.
std::vector<std::pair<std::string_view, const json::Value*>> objectMembers(const json::Value& v) {
  std::vector<std::pair<std::string_view, const json::Value*>> out;
  if (const json::Object* o = v.asObject()) {
    for (const auto& [k, m] : *o) out.emplace_back(k, &m);
  } else if (const json::Record* r = v.asRecord()) {
    // Fields b=1, a=2, b=3 are collected as b=3, a=2, b=1 and sort to a=2, b=3, b=1; unique then
    // keeps the first b, the one with 3.
    for (auto it = r->rbegin(); it != r->rend(); ++it) out.emplace_back(it->first, &it->second);
    // Stable on the reversed fields: of equal names the last field comes first.
    std::stable_sort(out.begin(), out.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    out.erase(std::unique(out.begin(), out.end(),
                          [](const auto& a, const auto& b) { return a.first == b.first; }),
              out.end());
  }
  return out;
}

size_t validUtf8Prefix(std::string_view bytes) {
  size_t i = 0;
  while (i < bytes.size()) {
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    const CodePoint point = codePointAt(bytes, i);
    if (point.invalid()) break;
    i += point.length;
  }
  return i;
}

ConfigText readText(const std::string& path, int64_t limit) {
  ConfigText out;
  // Non-blocking, so that a named pipe in place of a file cannot hold the run.
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return out;
  struct stat st {};
  // Asking the open descriptor, not the path, makes sure that the file checked is the file read.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return out;
  // Set before any byte is read: a read that fails later still leaves ok true, with the bytes that
  // arrived.
  out.ok = true;
  if (limit <= 0) {
    out.truncated = true;
    return out;
  }
  const int64_t size = static_cast<int64_t>(st.st_size);
  std::string bytes(static_cast<size_t>(std::min(limit, size)), '\0');
  size_t used = 0;
  while (used < bytes.size()) {
    const ssize_t n = ::read(fd.get(), bytes.data() + used, bytes.size() - used);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // a short read keeps what arrived
    used += static_cast<size_t>(n);
  }
  bytes.resize(used);
  // Compares the size seen at opening, not the bytes read, so a read that ended early does not
  // count as truncated.
  out.truncated = size > limit;
  // Dropping bytes from the end until the rest is valid UTF-8 leaves exactly
  // the valid prefix; finding it in one pass keeps large cut files linear.
  if (out.truncated) bytes.resize(validUtf8Prefix(bytes));
  // A replaced run can grow: the two bytes "a\xFF" become four, so the text may be longer than
  // limit.
  out.text = toValidUtf8(bytes);
  return out;
}

std::string frontmatterValue(std::string_view text, std::string_view key) {
  text = withoutUTF8BOM(text);
  if (!text.starts_with("---")) return {};
  const size_t firstEnd = text.find('\n');
  if (firstEnd == std::string_view::npos) return {};
  std::string_view rest = text.substr(firstEnd + 1);
  while (true) {
    const size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    // Tested before the key, so lines after the closing one are not searched.
    if (trimUnicodeWhiteSpace(line) == "---") return {};
    // The first colon splits the line: "name: b: c" gives "b: c". The first line with the key
    // decides, even if its value is empty.
    if (const size_t colon = line.find(':'); colon != std::string_view::npos) {
      if (trimUnicodeWhiteSpace(line.substr(0, colon)) == key) {
        return std::string(trim(trimUnicodeWhiteSpace(line.substr(colon + 1)), "\"'"));
      }
    }
    if (end == std::string_view::npos) return {};
    rest.remove_prefix(end + 1);
  }
}

std::string frontmatterValueOfFile(const std::string& path, std::string_view key) {
  // ok needs no check: a file that could not be opened has empty text, which yields an empty
  // value.
  return frontmatterValue(readText(path, kFrontMatterLimit).text, key);
}

std::optional<json::Value> readConfigJSON(const std::string& path, int64_t maxBytes) {
  Expected<json::Value, JSONFileError> v = readJSONFile(path, maxBytes);
  if (!v.ok()) return std::nullopt;
  return std::move(*v);
}

std::optional<std::string> insideRoot(const std::string& root, std::string_view rel) {
  if (rel.empty() || rel.front() == '/' || rel.find('\\') != std::string_view::npos) {
    return std::nullopt;
  }
  // Cleaning root first lets one given as "/p/plug/" match the cleaned join, which has no trailing
  // slash.
  const std::string base = cleanPath(root);
  std::string joined = base;
  joined += '/';
  joined += rel;
  joined = cleanPath(joined);
  // Lexically, the join leaves root exactly when it no longer starts with it.
  if (joined == base) return joined;
  // The slash after base matters: "../plug2/x" under "/p/plug" joins to "/p/plug2/x", which starts
  // with base but lies beside it. For "/" the added slash would make "//", which no cleaned path
  // starts with.
  if (base == "/" ? joined.starts_with("/") : joined.starts_with(base + "/")) return joined;
  return std::nullopt;
}

std::vector<std::string> manifestPaths(const std::string& root, const json::Value* value) {
  std::vector<std::string> out;
  if (!value) return out;
  auto add = [&](const json::Value& item) {
    if (const std::string* s = item.asString()) {
      if (std::optional<std::string> p = insideRoot(root, *s)) out.push_back(std::move(*p));
    }
  };
  if (const json::Array* list = value->asArray()) {
    for (const json::Value& item : *list) add(item);
  } else {
    add(*value);
  }
  return out;
}

std::string replaceRoot(std::string_view text, const std::string& root) {
  constexpr std::string_view kPlaceholder = "${KORVEL_PLUGIN_ROOT}";
  if (root.empty()) return std::string(text);
  std::string out;
  size_t at = 0;
  while (true) {
    const size_t hit = text.find(kPlaceholder, at);
    // Without a further hit the count is huge and substr clamps it, so this copies the tail.
    out.append(text.substr(at, hit - at));
    if (hit == std::string_view::npos) return out;
    out += root;
    // The search goes on in text behind the placeholder, not in the output, so a root that itself
    // holds the placeholder cannot cause a loop.
    at = hit + kPlaceholder.size();
  }
}

}  // namespace lumivar

/*
 * Handles paths as plain text: they are split at "/" bytes, and UTF-8 is decoded only where letter
 * case matters. parentDir works on the result of cleanPath, while joinPath and baseName take their
 * input as it stands. lowerCase and hasPathPrefix decode through decodeAt, whose negative values
 * keep invalid bytes apart from real characters, and hasPathPrefix then compares by simpleFold.
 * homeDirectory alone asks the system.
 */
#include "base/path_text.h"

#include <pwd.h>
#include <unistd.h>
#include <utf8proc.h>

#include <cstdlib>
#include <vector>

#include "base/utf8.h"

namespace lumivar {

namespace {

// The character at s[i] and its length in bytes. An invalid byte comes back
// as a negative value of its own, so that it compares equal only to itself.
size_t decodeAt(std::string_view s, size_t i, int32_t* cp) {
  // Where char is signed, bytes from 0x80 up would be negative without this cast and pass for
  // ASCII below.
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    *cp = c;
    return 1;
  }
  const CodePoint point = codePointAt(s, i);
  *cp = point.invalid() ? -1 - c : static_cast<int32_t>(point.cp);
  return point.length;
}

}  // namespace

std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t kept = 0;  // leading ".." elements of a relative path that cannot be resolved
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    const std::string_view el = path.substr(i, j - i);
    i = j + 1;
    if (el.empty() || el == ".") continue;
    if (el == "..") {
      // The kept ".." elements stand at the front and are never popped: "a/../../b" drops a, keeps
      // the second ".." and ends as "../b".
      if (parts.size() > kept) {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(el);
        ++kept;
      }
      continue;
    }
    parts.push_back(el);
  }
  std::string out;
  out.reserve(path.size());
  if (rooted) out += '/';
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out.append(parts[k]);
  }
  if (out.empty()) out = ".";
  return out;
}

std::string joinPath(std::string_view dir, std::string_view name) {
  std::string p;
  p.reserve(dir.size() + 1 + name.size());
  p = dir;
  if (p.empty() || p.back() != '/') p += '/';
  p += name;
  return p;
}

std::string baseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // With no slash rfind gives npos, and npos + 1 wraps to 0, so the whole text is returned.
  return std::string(path.substr(path.rfind('/') + 1));
}

std::string parentDir(std::string_view path) {
  const std::string clean = cleanPath(path);
  // Cleaning has removed any trailing slash, so this is the separator before the last element; for
  // "/" it is 0 and the root is returned.
  const size_t slash = clean.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return clean.substr(0, slash);
}

size_t utf8Length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead >> 5) == 0x6) return 2;
  if ((lead >> 4) == 0xE) return 3;
  if ((lead >> 3) == 0x1E) return 4;
  return 1;
}

std::string lowerCase(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      out += static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
      ++i;
      continue;
    }
    int32_t cp;
    const size_t n = decodeAt(text, i, &cp);
    if (cp < 0) {
      out += text[i];
    } else {
      appendUtf8(out, static_cast<char32_t>(utf8proc_tolower(cp)));
    }
    i += n;
  }
  return out;
}

int32_t simpleFold(int32_t cp) {
  if (cp < 0x80) return cp >= 'A' && cp <= 'Z' ? cp + ('a' - 'A') : cp;
  // utf8proc folds fully (ß to "ss"). Where the full folding is a single
  // character it equals the simple one; where it is longer, the simple folding
  // is the lower case, except for U+0130, which has none.
  utf8proc_int32_t buf[4];
  int boundclass = 0;
  const utf8proc_ssize_t n = utf8proc_decompose_char(cp, buf, 4, UTF8PROC_CASEFOLD, &boundclass);
  // For ß n is 2, so its lower case, ß itself, is returned below; a negative error code takes that
  // way too.
  if (n == 1) return buf[0];
  return cp == 0x130 ? cp : utf8proc_tolower(cp);
}

bool hasPathPrefix(std::string_view path, std::string_view prefix, bool ignoreCase) {
  if (!ignoreCase) {
    // substr stops at the end of a shorter path, so the comparison fails before
    // path[prefix.size()] could read past it.
    return path.substr(0, prefix.size()) == prefix &&
           (path.size() == prefix.size() || path[prefix.size()] == '/');
  }
  size_t i = 0;
  size_t j = 0;
  while (j < prefix.size()) {
    if (i >= path.size()) return false;
    int32_t a;
    int32_t b;
    const size_t na = decodeAt(path, i, &a);
    const size_t nb = decodeAt(prefix, j, &b);
    // Equal invalid bytes match through a == b; an invalid byte against anything else fails here
    // without being folded.
    if (a != b && (a < 0 || b < 0 || simpleFold(a) != simpleFold(b))) return false;
    i += na;
    j += nb;
  }
  return i == path.size() || path[i] == '/';
}

std::string homeDirectory() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  // A user without an entry also gives 0, but leaves found null. The strings of pw point into buf,
  // so pw_dir has to be copied into the result before buf goes.
  if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && found->pw_dir[0] != '\0') {
    return found->pw_dir;
  }
  return "/";
}

}  // namespace lumivar

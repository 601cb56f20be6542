#include "base/sys_error.h"

#include <string.h>

namespace lumivar {

namespace {

// strerror_r comes in two forms: the XSI one returns 0 and fills buf, the GNU
// one returns the text (which may or may not be buf). Overloading on the
// return type takes whichever the C library declares.
[[maybe_unused]] const char* messageOf(int rc, const char* buf) {
  // XSI fills buf even for an unknown number (and returns EINVAL).
  return rc == 0 || buf[0] != '\0' ? buf : nullptr;
}
[[maybe_unused]] const char* messageOf(const char* text, const char*) { return text; }

}  // namespace

std::string errnoText(int err) {
  char buf[256];
  buf[0] = '\0';
  const char* text = messageOf(::strerror_r(err, buf, sizeof buf), buf);
  if (text == nullptr || text[0] == '\0') return "Unknown error " + std::to_string(err);
  return text;
}

std::string SysError::reason() const { return detail.empty() ? errnoText(code) : detail; }

std::string SysError::text() const {
  std::string out = op;
  if (!path.empty()) {
    if (!out.empty()) out += ' ';
    out += path;
  }
  if (!out.empty()) out += ": ";
  out += reason();
  return out;
}

}  // namespace lumivar

#pragma once
// The diagnostic log: "helper.log" in the folder "logs" of the data
// directory, one line per event, rotated once it grows past 1 MiB.
//
// Process-wide. Every function may be called from any thread at any time;
// one mutex serializes the lines, so they never interleave. logf never throws
// and never writes anywhere else: while the log is off, when the file cannot
// be opened, or when formatting fails beyond repair, the line is dropped.

#include <fmt/format.h>
#include <fmt/printf.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace lumivar {

// Creates "logs" (and missing parents, mode 0700) in dataDir and turns the
// log on; when that fails the log stays off.
void startLog(const std::filesystem::path& dataDir);
// The log file, or an empty path while the log is off.
std::filesystem::path logPath();
// Turns the log off again; for tests.
void stopLog();

namespace logdetail {

// One argument of a log line, formatted on demand by one printf conversion.
class Arg {
 public:
  template <class T>
  explicit Arg(const T& v) : value_(&v), format_(&formatAs<T>) {}
  std::string operator()(std::string_view conversion) const { return format_(value_, conversion); }

 private:
  // A conversion that does not suit the value (fmt's printf rejects "%s" for
  // numbers, "%d" for text) falls back to the value's default text form
  // rather than losing the line.
  template <class T>
  static std::string formatAs(const void* p, std::string_view conversion) {
    const T& v = *static_cast<const T*>(p);
    try {
      return fmt::sprintf(conversion, v);
    } catch (const std::exception&) {
    }
    try {
      return fmt::format("{}", v);
    } catch (const std::exception&) {
    }
    return "%!(BADARG)";
  }
  const void* value_;
  std::string (*format_)(const void*, std::string_view);
};

bool enabled() noexcept;
std::string formatMessage(std::string_view format, const Arg* args, size_t n);
void writeLine(std::string_view message) noexcept;

}  // namespace logdetail

// Writes one line: local time "YYYY-MM-DD HH:MM:SS", a space, the message
// formed printf-style ("%s", "%d", "%5.1f"…; "%v" is "%s"), a line end.
// "%s" and "%v" take values of any type in their default text form. A message
// beyond 64 KiB is cut there and ends in "…"; text from outside should go
// through echoText (base/text.h) first.
template <class... A>
void logf(std::string_view format, const A&... args) noexcept {
  if (!logdetail::enabled()) return;
  try {
    if constexpr (sizeof...(A) == 0) {
      logdetail::writeLine(logdetail::formatMessage(format, nullptr, 0));
    } else {
      const logdetail::Arg list[] = {logdetail::Arg(args)...};
      logdetail::writeLine(logdetail::formatMessage(format, list, sizeof...(A)));
    }
  } catch (...) {
  }
}

}  // namespace lumivar

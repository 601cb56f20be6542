#pragma once
// The result shape and the typed reading of a job's arguments (the failures
// that cross a job are in base/errors.h). Args is read-only once the job is
// registered.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"
#include "base/json.h"

namespace lumivar {

// A tool's result: a JSON object that always has "ok".
using Result = json::Value;
// {"ok": false, "code": code, "error": message}
Result failureResult(std::string_view code, std::string_view message);

// A number as a tool reads it: numbers from the wire are parsed as a 64-bit
// float; text outside the float range (1e400) and every other type are not
// numbers.
std::optional<double> number(const json::Value& v);

// How members are found: by their exact name (a job's arguments), or with
// A-Z and a-z taken as the same (the helper's own files, which are read as
// leniently as they always were). Of several matches the last in the object's
// order counts; in a decoded object that is the exact match of a lower-case
// key when there is one.
enum class KeyCase { exact, ignoreAscii };

// The typed reading of a JSON object's members: a job's arguments, with the
// fixed messages of invalid_arguments, and the lenient Read* forms for the
// helper's own files (see json_file.h), where a member of the wrong type makes
// the loader fall back to its defaults instead of failing a job.
class Args {
 public:
  Args() : v_(json::Value::object()) {}
  // Anything but an object gives empty arguments.
  explicit Args(json::Value object, KeyCase keys = KeyCase::exact);

  const json::Value& value() const { return v_; }
  // The value, or nullptr when absent or null.
  const json::Value* present(std::string_view key) const;
  bool Has(std::string_view key) const { return present(key) != nullptr; }

  std::string Required(std::string_view key) const;
  std::string Str(std::string_view key, std::string_view def) const;
  bool Bool(std::string_view key, bool def) const;
  std::optional<json::Value> Object(std::string_view key) const;
  int64_t Int(std::string_view key, int64_t def, int64_t min, int64_t max) const;
  double Seconds(std::string_view key, double def, double max) const;
  std::optional<std::vector<int64_t>> Ints(std::string_view key, size_t n) const;
  std::optional<std::vector<std::string>> Strings(std::string_view key) const;

  // Lenient reads: false when the member is present (not null) with another
  // type; out is set only when it is present.
  bool ReadStr(std::string_view key, std::string& out) const;
  bool ReadBool(std::string_view key, bool& out) const;
  // An integer written without fraction or exponent that fits 64 bits; 2.0,
  // 1e3 and 1e400 count as the wrong type.
  bool ReadInt64(std::string_view key, int64_t& out) const;

 private:
  json::Value v_;
  KeyCase keys_ = KeyCase::exact;
};

}  // namespace lumivar

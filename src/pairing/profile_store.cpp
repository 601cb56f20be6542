#include "pairing/profile_store.h"

#include <unistd.h>

#include "base/atomic_file.h"
#include "base/json.h"
#include "base/json_file.h"
#include "base/path_text.h"
#include "base/utf8.h"
#include "pairing/pair.h"

namespace lumivar {

namespace {

// Two short strings; anything larger is not a profile.
constexpr int64_t kMaxProfileBytes = 64 << 10;

// Equal under Unicode simple case folding, so "TOKEN" and "to\u212Aen" (the
// Kelvin sign) name the token as "token" does.
bool foldEqual(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    const CodePoint x = codePointAt(a, i), y = codePointAt(b, j);
    if (x.invalid() != y.invalid() || (x.invalid() && a[i] != b[j])) return false;
    if (simpleFold(static_cast<int32_t>(x.cp)) != simpleFold(static_cast<int32_t>(y.cp))) {
      return false;
    }
    i += x.length;
    j += y.length;
  }
  return i == a.size() && j == b.size();
}

// Keys are matched without regard to letter case; a key spelt exactly wins
// over one that differs only in case.
const std::string* stringMember(const json::Value& object, std::string_view key) {
  if (const json::Value* exact = object.find(key)) return exact->asString();
  if (const json::Object* members = object.asObject()) {
    for (const auto& [name, value] : *members) {
      if (foldEqual(name, key)) return value.asString();
    }
  }
  return nullptr;
}

}  // namespace

std::string ProfileStore::Load() const {
  auto file = readJSONFile(path_, kMaxProfileBytes);
  if (!file.ok()) return "";
  const std::string* origin = stringMember(*file, "origin");
  const std::string* token = stringMember(*file, "token");
  if (!origin || !token || *origin != origin_ || !validToken(*token)) return "";
  return *token;
}

Expected<void> ProfileStore::Save(const std::string& token) const {
  const json::Value profile = json::Value::record({{"origin", origin_}, {"token", token}});
  return writeFileAtomic(path_, json::marshal(profile), 0600);
}

void ProfileStore::Delete() const { (void)::unlink(path_.c_str()); }

}  // namespace lumivar

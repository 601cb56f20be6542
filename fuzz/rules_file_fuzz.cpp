// The permanent rules file with any bytes in it: loading never crashes and
// gives unique, non-blank keys in their stored form; a rule added then is
// saved, and loading the saved file gives the same list.
//
// Input: the bytes of rules.json.
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "fuzz_file.h"
#include "permissions/rules.h"

using namespace lumivar;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const fuzz::FuzzFolder folder;
  const std::string path =
      folder.write("rules.json", std::string_view(reinterpret_cast<const char*>(data), size));
  const std::shared_ptr<RuleStore> store = LoadRuleStore(path);
  const std::vector<Rule> rules = store->List();
  std::set<std::string> keys;
  for (const Rule& r : rules) {
    check(!r.Key.empty() && ruleKey(r.Key) == r.Key);
    check(keys.insert(r.Key).second);
    check(store->Has(r.Key));
  }

  store->Add("bash:fuzz-added", "added");
  const std::vector<Rule> saved = store->List();
  check(saved.size() == rules.size() + (keys.count("bash:fuzz-added") ? 0 : 1));
  const std::vector<Rule> reloaded = LoadRuleStore(path)->List();
  check(reloaded.size() == saved.size());
  for (size_t i = 0; i < saved.size(); ++i) {
    check(reloaded[i].Key == saved[i].Key && reloaded[i].Label == saved[i].Label &&
          reloaded[i].Created == saved[i].Created);
  }
  return 0;
}

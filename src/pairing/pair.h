#pragma once
// Pairing this Mac with the service: the exchange of a one-time code for a
// long-lived token ("device/pair"), and the token's form.
//
// Thread safety: Pair keeps no state; it may run on any thread, bound to the
// caller's context.

#include <cstddef>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/expected.h"

namespace lumivar {

// The pairing answer carries a token and a flag; anything longer is no answer.
inline constexpr size_t kMaxPairAnswerBytes = 64u << 10;

struct Paired {
  std::string token;
  bool remembered = false;
};
// Exchanges a one-time pairing code for a token, with a fresh client; the
// failure is the text to show.
Expected<Paired, std::string> Pair(const ContextPtr& ctx, const std::string& origin,
                                   const std::string& code);

// 20 to 128 characters from A-Z, a-z, 0-9, "_" and "-": a pairing token, and
// a code typed in local test mode.
bool validToken(std::string_view token);

}  // namespace lumivar

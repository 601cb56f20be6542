#pragma once
// The pairing code of local test mode, read from standard input.

#include <string>

#include "base/context.h"

namespace lumivar {

// At most 512 bytes, a leading byte-order mark dropped, the first line,
// trimmed of Unicode white space. Stops early, with what it has, when ctx
// ends.
std::string readPairingCode(const ContextPtr& ctx, int fd);

}  // namespace lumivar

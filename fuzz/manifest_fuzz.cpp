// Checkpoint manifests are read back from disk, where anything may have been
// written. Decoding arbitrary bytes must not crash, and a manifest that
// decodes must encode to a text that decodes to the same manifest and encodes
// to the same text again.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "checkpoints/manifest.h"

using namespace lumivar;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::optional<checkpointManifest> m = decodeManifest(text);
  if (!m) return 0;
  const std::string written = encodeManifest(*m);
  const std::optional<checkpointManifest> again = decodeManifest(written);
  if (!again || !(*again == *m)) std::abort();
  if (encodeManifest(*again) != written) std::abort();
  return 0;
}

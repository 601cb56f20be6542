#include "base/build_info.h"

namespace lumivar {

ProcessSettings& processSettings() {
  static ProcessSettings settings;
  return settings;
}

}  // namespace lumivar

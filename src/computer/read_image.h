#pragma once
// A picture file as the read tool returns it: its stored size and a JPEG
// scaled to fit 1568 x 1568.

#include <string>

#include "base/context.h"
#include "engine/tool.h"

namespace lumivar {

// {"width","height","image","image_type","image_width","image_height"};
// raises invalid_image when the file cannot be decoded.
Result readImageFile(const ContextPtr& ctx, const std::string& path);

}  // namespace lumivar

// A PNG encoder for small straight-alpha RGBA pictures: 8 bits per channel,
// colour type 6, no interlacing, no row filters, deflated by zlib at its
// default level. Pure computation, safe on any thread.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "tray/icon.h"

namespace tessary::tray {

// pixels holds width × height colours row by row from the top left. Throws
// std::bad_alloc when zlib cannot get memory, as an allocation would.
Bytes encodePNG(std::span<const Color> pixels, int width, int height);

}  // namespace tessary::tray

// Texts as the Windows notification area and menus take them: UTF-16, cut
// or escaped to fit. Portable, so they are tested on every build; safe on
// any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tessary::tray {

// The tooltip field holds 128 UTF-16 units with its terminating NUL.
inline constexpr std::size_t kTooltipUnits = 127;

// text in UTF-16, cut to at most `units` units; a cut never separates the
// two halves of a surrogate pair. ErrInvalidArgument for a text with a NUL.
Expected<std::u16string> tooltipText(std::string_view text, std::size_t units = kTooltipUnits);

// A menu title in UTF-16 with every '&' doubled, so that it shows as
// itself instead of marking the next letter as the item's access key.
Expected<std::u16string> menuText(std::string_view title);

}  // namespace tessary::tray

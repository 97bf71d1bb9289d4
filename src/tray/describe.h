// What the tray shows for a status snapshot: the status line's text and
// the icon's colour. Pure; safe on any thread.
#pragma once

#include <string>

#include "supervisor/supervisor.h"
#include "tray/icon.h"

namespace tessary::tray {

struct Look {
  std::string text;
  Color colour;
  friend bool operator==(const Look&, const Look&) = default;
};

// The look of st at the wall-clock time now (a restart's wait is counted
// from it, once; the text does not count down).
Look describe(const supervisor::Status& st, supervisor::WallTime now);

}  // namespace tessary::tray

// The Windows launcher: agent processes started with CreateProcessW and
// held in job objects. See process.h for the interfaces and their
// threading rules. Windows only.
#pragma once

#include <memory>

#include "platform/process.h"

namespace tessary::platform {

std::unique_ptr<Launcher> makeWindowsLauncher();

}  // namespace tessary::platform

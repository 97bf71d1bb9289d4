// The registry and USB printer devices for the status query: registry keys
// below HKEY_LOCAL_MACHINE and devices opened for overlapped I/O, so that a
// transfer can be bounded by a deadline, cancelled and waited for. Windows
// only.
#pragma once

#include <memory>

#include "winspool/devices.h"

namespace tessary::winspool {

std::unique_ptr<Devices> makeWindowsDevices();

}  // namespace tessary::winspool

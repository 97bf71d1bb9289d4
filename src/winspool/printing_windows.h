// The program's printing: the spooler binding, the registry and USB
// devices, the Windows launcher and file system. Windows only.
#pragma once

#include <memory>

#include "winspool/printing.h"
#include "winspool/spooler_printing.h"

namespace tessary::winspool {

std::unique_ptr<Printing> makeWindowsPrinting(PrintingSettings settings = {});

}  // namespace tessary::winspool

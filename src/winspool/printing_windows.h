// The program's printing: the spooler binding, the registry and USB
// devices, the Windows launcher and file system. Windows only.
#pragma once

#include <memory>

#include "winspool/printing.h"
#include "winspool/spooler_printing.h"
#include "winspool/viewer.h"

namespace tessary::winspool {

std::unique_ptr<Printing> makeWindowsPrinting(PrintingSettings settings = {});

// The file system as the viewer printing needs it.
std::unique_ptr<Files> makeWindowsFiles();

}  // namespace tessary::winspool

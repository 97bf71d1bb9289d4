// The spooler binding: the Spooler interface over "winspool.drv", loaded on
// first use and kept. Windows only; safe from any task.
#pragma once

#include <memory>
#include <string>

#include "winspool/spooler.h"

namespace tessary::winspool {

// The process's one binding to winspool.drv.
Spooler& winspoolDrv();

// A binding to another library of the same procedures, for tests of what a
// missing library or procedure gives.
std::unique_ptr<Spooler> bindSpooler(const std::string& library);

}  // namespace tessary::winspool

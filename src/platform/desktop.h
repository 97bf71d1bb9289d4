// Desktop services of the logged-on user, used by the tray's menu: opening
// a folder or address with the user's default program, and a Yes/No
// question. Any task may call them; Confirm blocks its caller until the
// user answers. Windows only (desktop_windows.cpp).
#pragma once

#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace tessary::platform {

// Opens a file, folder or address with the user's default program
// (ShellExecuteW "open", shown normally). A text holding a NUL fails with
// ErrInvalidArgument before the call.
Error Open(std::string_view target);

// Asks a Yes/No question in a box of its own (no owner window), brought to
// the foreground. True only for Yes; a failure of the box counts as No.
// When `dismiss` fires before the user has answered (the program stopped
// meanwhile), the box closes as if No was chosen, so a question nobody
// answers cannot keep the program from ending.
bool Confirm(std::string_view title, std::string_view text, const Event* dismiss = nullptr);

}  // namespace tessary::platform

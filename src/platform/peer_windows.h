// Whose a process is: its user and its logon session.
//
// The program deals only with processes of its own user in its own logon
// session: another user's process on the same desktop (started with "Run
// as different user") can make windows of any class, and a window's class
// alone says nothing about whose it is. Windows only; safe from any thread.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "base/error.h"

namespace tessary::platform {

struct ProcessOwner {
  std::string sid;    // the user's SID, S-1-…
  DWORD session = 0;  // the logon (Remote Desktop Services) session
  friend bool operator==(const ProcessOwner&, const ProcessOwner&) = default;
};

// The owner of the process with this id; the system's error when it cannot
// be read (the process has ended, or its token is not ours to query).
Expected<ProcessOwner> ownerOfProcess(DWORD pid);

// Whether the process runs as this process's user in this process's
// session. A process whose owner cannot be read is not.
bool isOwnPeer(DWORD pid);

struct PeerWindow {
  HWND hwnd = nullptr;
  DWORD pid = 0;
};

// The processes whose executable file is named imageName (compared without
// regard to case) that are own peers, this process left out; the system's
// error when they cannot be listed.
Expected<std::vector<DWORD>> findPeerProcesses(const wchar_t* imageName);

// The top-level windows of this class whose processes are own peers (this
// process's own windows included), in the system's order.
std::vector<PeerWindow> findPeerWindows(const wchar_t* className);

}  // namespace tessary::platform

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

// What a process of this user runs, and how trusted it is, for believing
// what it says: the same user can make a window of any class, so a window
// of the right class is taken as the running supervisor only when its
// process runs this very program (the same file, by path or by file
// identity) at an integrity level not below this process's: what a
// process of lower integrity controls could otherwise speak for the
// supervisor to an elevated asker.
struct ProgramCheck {
  // The program's file; empty: this process's own.
  std::string image;
  // Also believed, when set: a process whose file has this name (the
  // installed program, to the copy an installer runs under a name of its
  // own).
  std::string alsoNamed;
};

// Empty when the process passes the check; otherwise why not, in words
// ("runs C:\x\other.exe", "runs at a lower integrity level").
std::string checkProgram(DWORD pid, const ProgramCheck& check);

// The full path of the process's executable file.
Expected<std::string> imageOfProcess(DWORD pid);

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

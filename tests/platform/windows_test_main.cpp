// Entry point of the Windows platform tests. Started with
// TESSARY_TREE_HOLDER set to a folder, the program instead plays a
// supervisor that holds an agent's tree and never lets go of it, so a test
// can kill it and see what becomes of the tree. Started with
// TESSARY_PEER_OF set to a process id, it is only another process of this
// program, until that process has gone or it is ended.
#include <windows.h>

#include <gtest/gtest.h>

#include <cwchar>
#include <fstream>
#include <string>

#include "agent/agent_files.h"
#include "base/text.h"
#include "platform/launcher_windows.h"

namespace {

// Holds the tree until killed, or until the test that started it has gone
// (so a test that died cannot leave it behind).
int holdTree(const std::wstring& folder, DWORD parent) {
  HANDLE parentHandle = ::OpenProcess(SYNCHRONIZE, FALSE, parent);
  if (parentHandle == nullptr) return 2;
  using namespace tessary;
  std::string dir = fromWide(folder);
  auto launcher = platform::makeWindowsLauncher();
  platform::LaunchOptions launch;
  launch.path = testagent::agentPath();
  launch.args = {"--spawn-child", dir + "\\child", "--wait"};
  launch.env = launcher->environment();
  auto p = launcher->start(launch);
  if (!p) return 3;
  auto tree = launcher->track(**p);
  if (!tree || (*p)->resume()) return 4;
  {
    std::ofstream(dir + "\\agent.tmp") << (*p)->pid();
  }
  if (!::MoveFileW(toWide(dir + "\\agent.tmp").value().c_str(), toWide(dir + "\\agent").value().c_str())) return 5;
  ::WaitForSingleObject(parentHandle, INFINITE);
  return 6;
}

}  // namespace

int main(int argc, char** argv) {
  wchar_t peerOf[32];
  DWORD p = ::GetEnvironmentVariableW(L"TESSARY_PEER_OF", peerOf, static_cast<DWORD>(std::size(peerOf)));
  if (p > 0 && p < std::size(peerOf)) {
    HANDLE parent = ::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(std::wcstoul(peerOf, nullptr, 10)));
    if (parent == nullptr) return 2;
    ::WaitForSingleObject(parent, INFINITE);
    return 0;
  }
  wchar_t folder[MAX_PATH * 4];
  DWORD n = ::GetEnvironmentVariableW(L"TESSARY_TREE_HOLDER", folder, static_cast<DWORD>(std::size(folder)));
  if (n > 0 && n < std::size(folder)) {
    wchar_t parent[32];
    DWORD m = ::GetEnvironmentVariableW(L"TESSARY_TREE_HOLDER_PARENT", parent, static_cast<DWORD>(std::size(parent)));
    if (m == 0 || m >= std::size(parent)) return 2;
    return holdTree(std::wstring(folder, n), static_cast<DWORD>(std::wcstoul(parent, nullptr, 10)));
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

// The single-instance guard and the program's own path.
#include <windows.h>

#include <sddl.h>

#include <gtest/gtest.h>

#include "base/random.h"
#include "base/text.h"
#include "platform/handle_windows.h"
#include "platform/instance.h"
#include "platform/security_windows.h"

namespace tessary::platform {
namespace {

// A name of our own, so a supervisor running on this machine is not met.
std::string testMutexName() { return "Local\\TessarySupervisorTest-" + randomHex(8); }

TEST(SingleInstance, SecondGuardIsRefusedUntilTheFirstIsReleased) {
  std::string name = testMutexName();
  auto first = SingleInstance(name);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_TRUE(first->held());

  auto second = SingleInstance(name);
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().is(ErrAlreadyRunning));
  EXPECT_EQ(second.error().text(), "another tessary-supervisor is already running");

  first->release();
  EXPECT_FALSE(first->held());
  first->release();  // a second release does nothing
  auto third = SingleInstance(name);
  EXPECT_TRUE(third) << third.error().text();
}

TEST(SingleInstance, MovedGuardKeepsTheNameAndDestructionReleasesIt) {
  std::string name = testMutexName();
  {
    auto first = SingleInstance(name);
    ASSERT_TRUE(first);
    InstanceGuard moved = std::move(*first);
    EXPECT_FALSE(first->held());
    EXPECT_TRUE(moved.held());
    EXPECT_TRUE(SingleInstance(name).error().is(ErrAlreadyRunning));
  }
  EXPECT_TRUE(SingleInstance(name));
}

// The session's namespace is shared with other users' processes on the
// desktop, which may take the name first. Wine runs everything as one
// user, but lets a process name any owner: a mutex owned by the system
// account stands for another user's.
TEST(SingleInstance, ANameTakenByAnotherUserIsSaidInWordsAndIsNoSupervisorOfOurs) {
  std::string name = testMutexName();
  EXPECT_EQ(WhoHoldsSingleInstance(name), GuardHolder::none);
  EXPECT_FALSE(SingleInstanceHeld(name));
  // Closed to this user but for reading whose it is, and open to all.
  for (const wchar_t* sddl : {L"O:SYD:P(A;;GA;;;SY)(A;;0x120000;;;WD)", L"O:SYD:P(A;;GA;;;WD)"}) {
    SCOPED_TRACE(fromWide(sddl));
    std::string taken = testMutexName();
    void* sd = nullptr;
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &sd, nullptr));
    UniqueLocal owned(sd);
    SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
    UniqueHandle theirs(CreateMutexW(&sa, FALSE, toWide(taken)->c_str()));
    ASSERT_TRUE(theirs);
    auto g = SingleInstance(taken);
    ASSERT_FALSE(g);
    EXPECT_TRUE(g.error().is(ErrGuardTaken));
    EXPECT_FALSE(g.error().is(ErrAlreadyRunning));
    EXPECT_EQ(g.error().text(), "single-instance mutex: the single-instance guard is held by another user's process");
    EXPECT_EQ(WhoHoldsSingleInstance(taken), GuardHolder::someoneElse);
    EXPECT_FALSE(SingleInstanceHeld(taken));
  }
  // Ours is ours, and named as this user's.
  auto mine = SingleInstance(name);
  ASSERT_TRUE(mine) << mine.error().text();
  EXPECT_EQ(WhoHoldsSingleInstance(name), GuardHolder::ours);
  EXPECT_TRUE(SingleInstanceHeld(name));
  UniqueHandle h(OpenMutexW(READ_CONTROL, FALSE, toWide(name)->c_str()));
  ASSERT_TRUE(h);
  EXPECT_EQ(objectOwnerSID(h.get()), currentUserSID().value());
}

TEST(SingleInstance, OtherFailuresAreWrappedSystemErrors) {
  // A name in a namespace that does not exist cannot be created.
  auto g = SingleInstance("NoSuchNamespace\\TessaryTest-" + randomHex(8));
  ASSERT_FALSE(g);
  EXPECT_FALSE(g.error().is(ErrAlreadyRunning));
  EXPECT_EQ(g.error().text().rfind("single-instance mutex: ", 0), 0u) << g.error().text();
  EXPECT_NE(g.error().code(), 0u);
}

// What a supervisor started elevated leaves to one started with less: a
// guard whose DACL lets the asker in for nothing, so CreateMutexW fails
// with ERROR_ACCESS_DENIED instead of opening it.
// Another process of this program, as this user in this session, until
// it is ended or this process has gone.
class ProgramPeer {
 public:
  ProgramPeer() {
    wchar_t self[MAX_PATH * 4];
    DWORD n = ::GetModuleFileNameW(nullptr, self, static_cast<DWORD>(std::size(self)));
    if (n == 0 || n >= std::size(self)) return;
    std::wstring pid = std::to_wstring(::GetCurrentProcessId());
    ::SetEnvironmentVariableW(L"TESSARY_PEER_OF", pid.c_str());
    STARTUPINFOW si{sizeof si};
    std::wstring cmd = L"\"" + std::wstring(self, n) + L"\"";
    if (::CreateProcessW(self, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi_)) {
      ::CloseHandle(pi_.hThread);
    } else {
      pi_ = {};
    }
    ::SetEnvironmentVariableW(L"TESSARY_PEER_OF", nullptr);
  }
  ~ProgramPeer() {
    if (!pi_.hProcess) return;
    ::TerminateProcess(pi_.hProcess, 0);
    ::WaitForSingleObject(pi_.hProcess, 10000);
    ::CloseHandle(pi_.hProcess);
  }
  ProgramPeer(const ProgramPeer&) = delete;
  ProgramPeer& operator=(const ProgramPeer&) = delete;
  bool running() const { return pi_.hProcess != nullptr; }

 private:
  PROCESS_INFORMATION pi_{};
};

// A mutex of the name that this user may not open even to read whose it
// is (here the system's, open to the system alone): an elevated
// supervisor's while a process of this program runs as this user in this
// session, another user's otherwise.
TEST(SingleInstance, GuardThatMayNotBeOpenedIsOursOnlyWhileOurProgramRuns) {
  const std::string name = testMutexName();
  void* sd = nullptr;
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(L"O:SYD:P(A;;GA;;;SY)", SDDL_REVISION_1, &sd,
                                                                   nullptr));
  UniqueLocal owned(sd);
  SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
  std::wstring wide(name.begin(), name.end());
  UniqueHandle locked(CreateMutexW(&sa, FALSE, wide.c_str()));
  if (!locked) GTEST_SKIP() << "this system does not let a test make a mutex owned by the system";
  HANDLE probe = CreateMutexW(nullptr, FALSE, wide.c_str());
  DWORD err = GetLastError();
  if (probe) CloseHandle(probe);
  if (probe || err != ERROR_ACCESS_DENIED) {
    GTEST_SKIP() << "this system lets this user open the system's mutex (error " << err << ")";
  }
  {
    ProgramPeer peer;
    ASSERT_TRUE(peer.running());
    auto g = SingleInstance(name);
    ASSERT_FALSE(g);
    EXPECT_TRUE(g.error().is(ErrAlreadyRunning)) << g.error().text();
    EXPECT_EQ(WhoHoldsSingleInstance(name), GuardHolder::ours);
  }
  auto g = SingleInstance(name);
  ASSERT_FALSE(g);
  EXPECT_TRUE(g.error().is(ErrGuardTaken)) << g.error().text();
  EXPECT_EQ(WhoHoldsSingleInstance(name), GuardHolder::someoneElse);
}

TEST(SingleInstance, DefaultNameIsTheSupervisors) { EXPECT_EQ(kInstanceMutexName, "Local\\TessarySupervisor"); }

TEST(ExePath, IsThisTestProgram) {
  auto p = exePath();
  ASSERT_TRUE(p) << p.error().text();
  std::string lower = *p;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_NE(lower.find("platform_windows_test.exe"), std::string::npos) << *p;
  EXPECT_EQ(lower.substr(1, 2), ":\\") << *p;
}

}  // namespace
}  // namespace tessary::platform

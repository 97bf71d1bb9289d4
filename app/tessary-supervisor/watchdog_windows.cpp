#include "watchdog_windows.h"

#include <windows.h>
#include <oleauto.h>
#include <taskschd.h>

#include <cstdio>
#include <utility>

#include "base/text.h"
#include "platform/handle_windows.h"

namespace tessary::app {

namespace {

// Whether Windows Installer runs an installation now: the mutex exists
// while it processes an execute sequence, and its service then accepts
// only the shutdown control. The mutex is only looked for, never waited
// on: taking it, even for an instant, could turn an installation away
// (1618). Where this process may not open it, the service tells.
bool installationRunning(const std::wstring& mutexName) {
  if (HANDLE m = ::OpenMutexW(SYNCHRONIZE, FALSE, mutexName.c_str())) {
    ::CloseHandle(m);
    return true;
  }
  SC_HANDLE scm = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (!scm) return false;
  bool busy = false;
  if (SC_HANDLE svc = ::OpenServiceW(scm, L"msiserver", SERVICE_QUERY_STATUS)) {
    SERVICE_STATUS_PROCESS st{};
    DWORD size = 0;
    if (::QueryServiceStatusEx(svc, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&st), sizeof st, &size)) {
      busy = st.dwCurrentState == SERVICE_RUNNING && st.dwControlsAccepted == SERVICE_ACCEPT_SHUTDOWN;
    }
    ::CloseServiceHandle(svc);
  }
  ::CloseServiceHandle(scm);
  return busy;
}

// Starts the supervisor, out of the task's job if it has one (a task's end
// must not take it along), and lets it go.
Expected<DWORD> startSupervisor(const std::string& exe, const std::vector<std::string>& args) {
  auto wexe = toWide(exe);
  if (!wexe) return fail(wexe.error());
  std::vector<std::string> all{exe};
  all.insert(all.end(), args.begin(), args.end());
  auto wline = toWide(commandLine(all));
  if (!wline) return fail(wline.error());
  std::wstring dir = *wexe;
  dir.erase(dir.find_last_of(L"\\/") + 1);
  for (DWORD flags : {DWORD{CREATE_BREAKAWAY_FROM_JOB}, DWORD{0}}) {
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    std::vector<wchar_t> cmd(wline->begin(), wline->end());
    cmd.push_back(L'\0');
    if (::CreateProcessW(wexe->c_str(), cmd.data(), nullptr, nullptr, FALSE, flags | NORMAL_PRIORITY_CLASS, nullptr,
                         dir.empty() ? nullptr : dir.c_str(), &si, &pi)) {
      ::CloseHandle(pi.hThread);
      ::CloseHandle(pi.hProcess);
      return pi.dwProcessId;
    }
    DWORD err = ::GetLastError();
    // A job that lets nothing break away refuses the flag; then it stays.
    if (flags == 0 || err != ERROR_ACCESS_DENIED) return fail(failedCall(err));
  }
  return fail(Error::make("unreachable"));
}

// One COM interface, released at the end.
template <class I>
class Com {
 public:
  Com() = default;
  ~Com() {
    if (p_) p_->Release();
  }
  Com(const Com&) = delete;
  Com& operator=(const Com&) = delete;
  I** out() { return &p_; }
  I* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  I* p_ = nullptr;
};

class Bstr {
 public:
  explicit Bstr(const std::wstring& s) : b_(::SysAllocStringLen(s.data(), static_cast<UINT>(s.size()))) {}
  ~Bstr() { ::SysFreeString(b_); }
  Bstr(const Bstr&) = delete;
  Bstr& operator=(const Bstr&) = delete;
  BSTR get() const { return b_; }

 private:
  BSTR b_;
};

// The system's text for an HRESULT, or its number where it has none (the
// Task Scheduler's own codes).
Error hresult(std::string_view what, HRESULT hr) {
  Error e = Error::system(static_cast<std::uint32_t>(hr));
  if (e.text().rfind("winapi error #", 0) == 0) {
    char code[16];
    std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(hr));
    e = Error::make(std::string("error ") + code);
  }
  return Error::wrap(std::string(what), e);
}

// COM on this thread, for as long as it is needed; one that the thread
// already has in another model serves as well.
class ComApartment {
 public:
  ComApartment() : hr_(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)) {}
  ~ComApartment() {
    if (SUCCEEDED(hr_)) ::CoUninitialize();
  }
  ComApartment(const ComApartment&) = delete;
  ComApartment& operator=(const ComApartment&) = delete;
  bool usable() const { return SUCCEEDED(hr_) || hr_ == RPC_E_CHANGED_MODE; }
  HRESULT hr() const { return hr_; }

 private:
  HRESULT hr_;
};

// The Task Scheduler's root folder. Its members go in reverse order: the
// folder before COM.
class WindowsTaskFolder final : public TaskFolder {
 public:
  Error open() {
    if (!com_.usable()) return hresult("start COM", com_.hr());
    Com<ITaskService> svc;
    HRESULT hr = ::CoCreateInstance(CLSID_TaskScheduler, nullptr, CLSCTX_INPROC_SERVER, IID_ITaskService,
                                    reinterpret_cast<void**>(svc.out()));
    if (FAILED(hr)) return hresult("the Task Scheduler", hr);
    VARIANT none;
    ::VariantInit(&none);
    hr = svc->Connect(none, none, none, none);
    if (FAILED(hr)) return hresult("connect to the Task Scheduler", hr);
    hr = svc->GetFolder(Bstr(L"\\").get(), root_.out());
    if (FAILED(hr)) return hresult("the Task Scheduler's folder", hr);
    return {};
  }

  Error registerTask(const std::string& name, const std::string& xml) override {
    auto wname = toWide(name);
    if (!wname) return wname.error();
    auto wxml = toWide(xml);
    if (!wxml) return wxml.error();
    VARIANT none;
    ::VariantInit(&none);
    Com<IRegisteredTask> made;
    // The user's own interactive token: no password, and no rights beyond
    // the user's.
    HRESULT hr = root_->RegisterTask(Bstr(*wname).get(), Bstr(*wxml).get(), TASK_CREATE_OR_UPDATE, none, none,
                                     TASK_LOGON_INTERACTIVE_TOKEN, none, made.out());
    return FAILED(hr) ? hresult("the Task Scheduler", hr) : Error();
  }

  Error deleteTask(const std::string& name) override {
    auto wname = toWide(name);
    if (!wname) return wname.error();
    HRESULT hr = root_->DeleteTask(Bstr(*wname).get(), 0);
    if (hr == HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND) || hr == HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND)) {
      return ErrNoSuchTask;
    }
    return FAILED(hr) ? hresult("the Task Scheduler", hr) : Error();
  }

 private:
  ComApartment com_;
  Com<ITaskFolder> root_;
};

}  // namespace

WatchdogResult RunWatchdog(const WatchdogRunOptions& o) {
  WatchdogFacts f;
  f.supervisorRuns = platform::SingleInstanceHeld(o.guardName);
  f.installing = !f.supervisorRuns && installationRunning(o.installMutex);
  auto marker = toWide(o.markerPath);
  f.endedWithoutStop = marker && ::GetFileAttributesW(marker->c_str()) != INVALID_FILE_ATTRIBUTES;
  f.keepRunning = o.keepRunning;
  WatchdogVerdict v = decideWatchdog(f);
  if (!v.start) return {0, "watchdog: " + v.why};
  auto pid = startSupervisor(o.exe, o.args);
  if (!pid) return {1, "watchdog: " + v.why + ", but it could not be started: " + pid.error().text()};
  return {0, "watchdog: " + v.why + " (pid " + std::to_string(*pid) + ")"};
}

Expected<std::unique_ptr<TaskFolder>> OpenTaskFolder() {
  auto folder = std::make_unique<WindowsTaskFolder>();
  if (Error e = folder->open()) return fail(Error::wrap("watchdog task", e));
  return std::unique_ptr<TaskFolder>(std::move(folder));
}

}  // namespace tessary::app

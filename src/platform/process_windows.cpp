#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cwchar>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/random.h"
#include "base/reactor.h"
#include "base/text.h"
#include "base/threads.h"
#include "platform/command_line.h"
#include "platform/environment.h"
#include "platform/handle_windows.h"
#include "platform/launcher_windows.h"
#include "platform/lookup.h"
#include "platform/security_windows.h"

namespace tessary::platform {

namespace {

Error lastError(std::string_view context) { return Error::wrap(context, Error::system(::GetLastError())); }

std::string quoted(std::string_view path) {
  std::string out;
  out.reserve(path.size() + 2);
  out += '"';
  out += path;
  out += '"';
  return out;
}

// The value of one of this process's environment variables; empty when it
// is unset.
std::wstring envVar(const wchar_t* name) {
  std::wstring value(256, L'\0');
  for (;;) {
    DWORD n = ::GetEnvironmentVariableW(name, value.data(), static_cast<DWORD>(value.size()));
    if (n == 0) return {};
    if (n < value.size()) {
      value.resize(n);
      return value;
    }
    value.resize(n);
  }
}

Expected<std::string> fullPath(std::string_view path) {
  auto wide = toWide(path);
  if (!wide) return fail(wide.error());
  DWORD n = ::GetFullPathNameW(wide->c_str(), 0, nullptr, nullptr);
  if (n == 0) return fail(Error::system(::GetLastError()));
  std::wstring out(n, L'\0');
  n = ::GetFullPathNameW(wide->c_str(), n, out.data(), nullptr);
  if (n == 0 || n >= out.size()) return fail(Error::system(n == 0 ? ::GetLastError() : ERROR_INSUFFICIENT_BUFFER));
  out.resize(n);
  return fromWide(out);
}

bool isFile(const std::string& path) {
  auto wide = toWide(path);
  if (!wide) return false;
  DWORD attrs = ::GetFileAttributesW(wide->c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// The file to start: bare names from the search path, relative paths from
// this process's working folder.
Expected<std::string> resolveProgram(const std::string& path) {
  if (path.empty()) return fail(Error::make("no program given"));
  switch (pathForm(path)) {
    case PathForm::BareName:
      return searchPath(path, fromWide(envVar(L"PATH")), fromWide(envVar(L"PATHEXT")), isFile);
    case PathForm::Relative: {
      auto full = fullPath(path);
      if (!full) return fail(Error::wrap("start " + quoted(path), full.error()));
      return full;
    }
    case PathForm::Absolute:
      break;
  }
  return path;
}

// The agent's standard output and standard error: one pipe, written by the
// agent through an inheritable client handle and read by the task that
// watches the process through an overlapped server handle, so that a read
// still pending when the wait delay runs out can be cancelled. An anonymous
// pipe cannot be read overlapped.
struct OutputPipe {
  UniqueFile read;
  UniqueFile write;
};

Expected<OutputPipe> makeOutputPipe() {
  static std::atomic<unsigned> serial{0};
  std::string name = "\\\\.\\pipe\\tessary-output-" + std::to_string(::GetCurrentProcessId()) + "-" +
                     std::to_string(++serial) + "-" + randomHex(8);
  auto wide = toWide(name);
  if (!wide) return fail(wide.error());
  // Only this user may open it, like the agent's private pipe.
  auto sid = currentUserSID();
  if (!sid) return fail(Error::wrap("create output pipe", sid.error()));
  auto sd = ownerOnlySecurity(*sid);
  if (!sd) return fail(Error::wrap("create output pipe", sd.error()));
  SECURITY_ATTRIBUTES owner{sizeof(owner), sd->get(), FALSE};
  OutputPipe p;
  p.read.reset(::CreateNamedPipeW(wide->c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                  PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 0,
                                  64 * 1024, 0, &owner));
  if (!p.read) return fail(lastError("create output pipe"));
  SECURITY_ATTRIBUTES sa{sizeof(sa), nullptr, TRUE};
  // READ_CONTROL: the agent may see who else can open its output.
  p.write.reset(::CreateFileW(wide->c_str(), GENERIC_WRITE | READ_CONTROL, 0, &sa, OPEN_EXISTING, 0, nullptr));
  if (!p.write) return fail(lastError("open output pipe"));
  return p;
}

// No console window, and the main window hidden: the agent runs unseen on
// the till.
void prepare(STARTUPINFOW& si, DWORD& creationFlags) {
  creationFlags |= CREATE_NO_WINDOW;
  si.dwFlags |= STARTF_USESHOWWINDOW;
  si.wShowWindow = SW_HIDE;
}

Expected<UniqueFile> openNullInput() {
  SECURITY_ATTRIBUTES sa{sizeof(sa), nullptr, TRUE};
  UniqueFile h(::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr));
  if (!h) return fail(lastError("open null device"));
  return h;
}

// A PROC_THREAD_ATTRIBUTE_LIST limiting inheritance to the given handles.
// The handle array must outlive the list's use in CreateProcessW.
class InheritList {
 public:
  InheritList() = default;
  ~InheritList() {
    if (ready_) ::DeleteProcThreadAttributeList(list());
  }
  InheritList(const InheritList&) = delete;
  InheritList& operator=(const InheritList&) = delete;

  Error init(HANDLE* handles, std::size_t count) {
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    buf_.resize(size / sizeof(std::uint64_t) + 1);
    if (!::InitializeProcThreadAttributeList(list(), 1, 0, &size)) return lastError("inherit list");
    ready_ = true;
    if (!::UpdateProcThreadAttribute(list(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles, count * sizeof(HANDLE),
                                     nullptr, nullptr)) {
      return lastError("inherit list");
    }
    return {};
  }

  LPPROC_THREAD_ATTRIBUTE_LIST list() { return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buf_.data()); }

 private:
  std::vector<std::uint64_t> buf_;
  bool ready_ = false;
};

// Every writer has closed its end: the agent and whatever it started with
// its output have ended or closed it.
bool isEndOfOutput(DWORD err) { return err == ERROR_BROKEN_PIPE || err == ERROR_PIPE_NOT_CONNECTED; }

// Watched by a task of its own, or, launched with a reactor, by the
// reactor's callbacks on the reactor's task: the same steps either way
// (copy the output until its end, see the process end, then give the
// output waitDelay more at most).
class WindowsProcess final : public Process {
 public:
  WindowsProcess(const PROCESS_INFORMATION& pi, UniqueFile readEnd, UniqueHandle readEvent, UniqueHandle cancel,
                 Writer* output, Duration waitDelay)
      : process_(pi.hProcess),
        thread_(pi.hThread),
        pid_(pi.dwProcessId),
        readEnd_(std::move(readEnd)),
        readEvent_(std::move(readEvent)),
        cancel_(std::move(cancel)),
        output_(output),
        waitDelay_(waitDelay) {}

  ~WindowsProcess() override {
    if (reactor_ != nullptr) {
      detach();
      return;
    }
    ::SetEvent(cancel_.get());
    if (watcher_.joinable()) watcher_.join();
  }

  // May throw std::system_error when no thread can be created.
  void startWatcher() {
    watcher_ = startThread([this] { watchEntry(); });
  }

  // Watches through the reactor's handles instead of a task: on the
  // reactor's task, where this Process must also be destroyed.
  Error watchOn(Reactor& reactor) {
    reactor_ = &reactor;
    delay_.reset(::CreateWaitableTimerW(nullptr, TRUE, nullptr));
    if (!delay_) return lastError("create the wait-delay timer");
    reader_ = std::make_unique<Reader>(*this);
    struct Watch {
      HANDLE handle;
      std::uint64_t* id;
      void (WindowsProcess::*on)();
    };
    const Watch watches[] = {{process_.get(), &processId_, &WindowsProcess::onExit},
                             {readEvent_.get(), &readId_, &WindowsProcess::onRead},
                             {delay_.get(), &delayId_, &WindowsProcess::onDelay}};
    for (const Watch& w : watches) {
      auto added = reactor.add(w.handle, [this, on = w.on] { (this->*on)(); });
      if (!added) return Error::wrap("watch agent", added.error());
      *w.id = *added;
    }
    onRead();
    return {};
  }

  std::uint32_t pid() const override { return pid_; }

  Error resume() override {
    if (::ResumeThread(thread_.get()) == static_cast<DWORD>(-1)) return lastError("resume agent");
    return {};
  }

  Slot<WaitResult>& ended() override { return ended_; }

  Error terminate(std::uint32_t exitCode) override {
    if (!::TerminateProcess(process_.get(), exitCode)) return lastError("terminate agent");
    return {};
  }

 private:
  void watchEntry() {
    WaitResult r;
    try {
      r = watch();
    } catch (const std::exception& e) {
      r.err = Error::make(std::string("watch agent: ") + e.what());
    } catch (...) {
      r.err = Error::make("watch agent: unknown failure");
    }
    // Closing the read end makes further writes to the output fail instead
    // of blocking once the pipe's buffer is full.
    readEnd_.reset();
    ended_.tryPut(std::move(r));
  }

  // One task does both: it copies the output until its end, and waits for
  // the process, whose end starts the wait delay for the output. Returns
  // the outcome once both are over, or the delay has passed; when told to
  // stop (the Process goes away) it returns at once.
  WaitResult watch() {
    WaitResult r;
    Reader reader(*this);
    std::optional<TimePoint> outputBy;  // once the process has ended
    bool exited = false;
    for (;;) {
      reader.readOn();
      if (exited && !reader.open) break;
      HANDLE events[3];
      DWORD count = 0;
      events[count++] = cancel_.get();
      if (!exited) events[count++] = process_.get();
      if (reader.pending) events[count++] = readEvent_.get();
      DWORD w = ::WaitForMultipleObjects(count, events, FALSE, outputBy ? msUntil(*outputBy) : INFINITE);
      if (w == WAIT_OBJECT_0) return r;  // going away: nobody takes the outcome
      if (w == WAIT_TIMEOUT) {
        // Other processes still hold the output open: stop reading, so the
        // run can end. Their further writes fail.
        if (!r.err) r.err = ErrWaitDelay;
        return r;
      }
      if (w == WAIT_FAILED || w >= WAIT_OBJECT_0 + count) {
        r.err = lastError("wait for agent");
        return r;
      }
      if (events[w - WAIT_OBJECT_0] == process_.get()) {
        exited = true;
        outputBy = Clock::now() + waitDelay_;
        DWORD code = 0;
        if (::GetExitCodeProcess(process_.get(), &code)) {
          r.exited = true;
          r.code = code;
        } else {
          r.err = lastError("agent exit code");
        }
        continue;
      }
      reader.completed();
    }
    if (!r.err) r.err = reader.err;
    return r;
  }

  void onExit() {
    forget(processId_);
    exited_ = true;
    DWORD code = 0;
    if (::GetExitCodeProcess(process_.get(), &code)) {
      result_.exited = true;
      result_.code = code;
    } else {
      result_.err = lastError("agent exit code");
    }
    if (!reader_->open) return finish();
    // Negative: relative to now, in 100 ns units.
    using Ticks = std::chrono::duration<LONGLONG, std::ratio<1, 10'000'000>>;
    LARGE_INTEGER due;
    due.QuadPart = -std::max<LONGLONG>(1, std::chrono::ceil<Ticks>(waitDelay_).count());
    if (!::SetWaitableTimer(delay_.get(), &due, 0, nullptr, nullptr, FALSE)) {
      if (!result_.err) result_.err = lastError("wait for agent");
      finish();
    }
  }

  void onRead() {
    if (reader_->pending) {
      reader_->completed();
      if (reader_->pending) return;  // not done yet: woken by our own hand
    }
    // A pipe that always has more to give gets a few reads per round, so
    // that the reactor's other handles are served meanwhile; its event,
    // set again, brings it back in the next round.
    if (reader_->readOn(16) && !::SetEvent(readEvent_.get())) {
      reader_->stop(lastError("read agent output"));
    }
    if (reader_->open) return;
    // The event of the last read stays set: no more calls for it.
    forget(readId_);
    if (exited_) finish();
  }

  void onDelay() {
    // Other processes still hold the output open: stop reading, so the run
    // can end. Their further writes fail.
    if (!result_.err) result_.err = ErrWaitDelay;
    finish();
  }

  void finish() {
    if (!result_.err) result_.err = reader_->err;
    detach();
    // As the task does: further writes to the output fail instead of
    // blocking once the pipe's buffer is full.
    readEnd_.reset();
    ended_.tryPut(std::move(result_));
  }

  void forget(std::uint64_t& id) {
    if (id != 0) reactor_->remove(id);
    id = 0;
  }

  // Off the reactor, and no read left under way.
  void detach() {
    forget(processId_);
    forget(readId_);
    forget(delayId_);
    reader_.reset();
  }

  // The reading side of watch(): at most one overlapped read at a time;
  // what it read goes to the output. A read still pending when the reader
  // goes is cancelled and waited for, before its buffer goes.
  struct Reader {
    explicit Reader(WindowsProcess& p) : p(p), buf(64 * 1024) {}
    ~Reader() {
      if (!pending) return;
      ::CancelIoEx(p.readEnd_.get(), &ov);
      DWORD n = 0;
      ::GetOverlappedResult(p.readEnd_.get(), &ov, &n, TRUE);
    }

    // Starts reads until one is pending or the output is over, or until
    // `budget` reads have completed at once; true in that last case.
    bool readOn(std::size_t budget = SIZE_MAX) {
      while (open && !pending) {
        if (budget-- == 0) return true;
        ov = OVERLAPPED{};
        ov.hEvent = p.readEvent_.get();
        if (!::ReadFile(p.readEnd_.get(), buf.data(), static_cast<DWORD>(buf.size()), nullptr, &ov)) {
          DWORD e = ::GetLastError();
          if (e == ERROR_IO_PENDING) {
            pending = true;
          } else {
            stop(isEndOfOutput(e) ? Error() : Error::wrap("read agent output", Error::system(e)));
          }
          continue;
        }
        pending = true;  // done at once: its result is there to take
        completed();
      }
      return false;
    }

    // Takes the pending read's result and hands it on; a read not yet done
    // stays pending.
    void completed() {
      DWORD n = 0;
      if (!::GetOverlappedResult(p.readEnd_.get(), &ov, &n, FALSE)) {
        DWORD e = ::GetLastError();
        if (e == ERROR_IO_INCOMPLETE) return;
        pending = false;
        stop(isEndOfOutput(e) ? Error() : Error::wrap("read agent output", Error::system(e)));
        return;
      }
      pending = false;
      if (n == 0 || p.output_ == nullptr) return;
      // What the writer cannot take is its own to count and tell: reading
      // goes on whatever happens to it, so that the agent's writes never
      // fail, nor wait on a full pipe, because of our log.
      (void)p.output_->write(std::string_view(buf.data(), n));
    }

    void stop(Error why) {
      open = false;
      err = std::move(why);
      // Output that cannot be read any more is not waited for: the agent's
      // further writes fail rather than wait for a reader.
      if (err) p.readEnd_.reset();
    }

    WindowsProcess& p;
    std::vector<char> buf;
    OVERLAPPED ov{};
    bool open = true;
    bool pending = false;
    Error err;
  };

  UniqueHandle process_;
  UniqueHandle thread_;
  DWORD pid_;
  UniqueFile readEnd_;
  UniqueHandle readEvent_;
  UniqueHandle cancel_;
  Writer* output_;
  Duration waitDelay_;
  Slot<WaitResult> ended_;
  // Watching through a reactor:
  Reactor* reactor_ = nullptr;
  UniqueHandle delay_;
  std::uint64_t processId_ = 0, readId_ = 0, delayId_ = 0;
  bool exited_ = false;
  WaitResult result_;
  std::unique_ptr<Reader> reader_;
  std::jthread watcher_;  // last: it uses everything above
};

class JobTree final : public Tree {
 public:
  explicit JobTree(UniqueJob h) : h_(std::move(h)) {}

  Error close() override {
    std::lock_guard lk(m_);
    HANDLE h = h_.release();
    if (h != nullptr && !::CloseHandle(h)) return Error::system(::GetLastError());
    return {};
  }

  Error kill() override {
    std::lock_guard lk(m_);
    if (!::TerminateJobObject(h_.get(), 1)) return Error::system(::GetLastError());
    return {};
  }

  bool contains(std::uint32_t pid) override {
    std::lock_guard lk(m_);
    if (!h_) return false;
    // Windows takes the limited right as well; Wine's check needs the full
    // one, which a process of the same user grants.
    UniqueHandle p(::OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, pid));
    BOOL in = FALSE;
    return p && ::IsProcessInJob(p.get(), h_.get(), &in) && in;
  }

 private:
  // The handle is not closed under a check that uses it.
  std::mutex m_;
  UniqueJob h_;
};

class WindowsLauncher final : public Launcher {
 public:
  std::vector<std::string> environment() override {
    wchar_t* block = ::GetEnvironmentStringsW();
    if (block == nullptr) return {};
    const wchar_t* end = block;
    while (*end != L'\0') end += std::wcslen(end) + 1;
    std::u16string_view view(reinterpret_cast<const char16_t*>(block), static_cast<std::size_t>(end - block));
    auto env = parseEnvironmentBlock(view);
    ::FreeEnvironmentStringsW(block);
    return env;
  }

  Expected<std::unique_ptr<Process>> start(const LaunchOptions& launch) override {
    auto program = resolveProgram(launch.path);
    if (!program) return fail(program.error());
    auto p = startResolved(*program, launch);
    if (!p) return fail(Error::wrap("start " + quoted(*program), p.error()));
    return p;
  }

  Expected<std::unique_ptr<Tree>> track(Process& p) override {
    UniqueJob job(::CreateJobObjectW(nullptr, nullptr));
    if (!job) return fail(lastError("create job object"));
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION info{};
#ifdef _WIN64
    static_assert(sizeof(info) == 144);
#endif
    info.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &info, sizeof(info))) {
      return fail(lastError("configure job object"));
    }
    UniqueHandle proc(::OpenProcess(PROCESS_TERMINATE | PROCESS_SET_QUOTA, FALSE, p.pid()));
    if (!proc) return fail(lastError("open agent process"));
    BOOL assigned = ::AssignProcessToJobObject(job.get(), proc.get());
    DWORD err = ::GetLastError();
    proc.reset();
    if (!assigned) return fail(Error::wrap("assign agent to job object", Error::system(err)));
    return std::make_unique<JobTree>(std::move(job));
  }

 private:
  // CreateProcessW takes neither a program nor a working folder longer than
  // MAX_PATH, long paths enabled or not (a working folder gets a backslash
  // added, so two characters less); refused here with the limit named,
  // before the system fails in its own way.
  static Error checkLaunchPaths(const std::wstring& program, const std::wstring& dir) {
    constexpr std::size_t kProgramLimit = MAX_PATH - 1, kDirLimit = MAX_PATH - 2;
    if (program.size() > kProgramLimit) {
      return Error::make("its path is " + std::to_string(program.size()) +
                         " characters long; Windows starts programs from paths of at most " +
                         std::to_string(kProgramLimit));
    }
    if (dir.size() > kDirLimit) {
      return Error::make("its working folder is " + std::to_string(dir.size()) +
                         " characters long; Windows starts programs in folders of at most " +
                         std::to_string(kDirLimit));
    }
    return {};
  }

  Expected<std::unique_ptr<Process>> startResolved(const std::string& program, const LaunchOptions& launch) {
    auto line = buildCommandLine(launch.path, launch.args);
    if (!line) return fail(line.error());
    auto wline = toWide(*line);
    if (!wline) return fail(wline.error());
    auto wprogram = toWide(program);
    if (!wprogram) return fail(wprogram.error());
    auto block = environmentBlock(windowsEnvironment(launch.env, systemNameOrder));
    if (!block) return fail(block.error());
    std::wstring wdir;
    if (!launch.dir.empty()) {
      auto dir = fullPath(launch.dir);
      if (!dir) return fail(Error::wrap("working folder " + quoted(launch.dir), dir.error()));
      auto w = toWide(*dir);
      if (!w) return fail(w.error());
      wdir = std::move(*w);
    }
    if (Error e = checkLaunchPaths(*wprogram, wdir)) return fail(e);

    auto pipe = makeOutputPipe();
    if (!pipe) return fail(pipe.error());
    auto nul = openNullInput();
    if (!nul) return fail(nul.error());
    UniqueHandle readEvent(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    UniqueHandle cancel(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!readEvent || !cancel) return fail(lastError("create event"));

    HANDLE inherit[2] = {nul->get(), pipe->write.get()};
    InheritList attrs;
    if (auto e = attrs.init(inherit, 2)) return fail(e);

    STARTUPINFOEXW si{};
    si.StartupInfo.cb = sizeof(si);
    DWORD flags = CREATE_UNICODE_ENVIRONMENT | CREATE_SUSPENDED | EXTENDED_STARTUPINFO_PRESENT;
    if (launch.hidden) prepare(si.StartupInfo, flags);
    si.StartupInfo.dwFlags |= STARTF_USESTDHANDLES;
    si.StartupInfo.hStdInput = nul->get();
    si.StartupInfo.hStdOutput = pipe->write.get();
    si.StartupInfo.hStdError = pipe->write.get();
    si.lpAttributeList = attrs.list();

    std::vector<wchar_t> cmd(wline->begin(), wline->end());
    cmd.push_back(L'\0');
    std::wstring wblock(block->begin(), block->end());
    PROCESS_INFORMATION pi{};
    if (!::CreateProcessW(wprogram->c_str(), cmd.data(), nullptr, nullptr, TRUE, flags, wblock.data(),
                          wdir.empty() ? nullptr : wdir.c_str(), &si.StartupInfo, &pi)) {
      return fail(Error::system(::GetLastError()));
    }
    // Only the agent may hold the write end now, so the end of its output
    // (and its children's) shows as the end of the pipe.
    pipe->write.reset();
    auto proc = std::make_unique<WindowsProcess>(pi, std::move(pipe->read), std::move(readEvent), std::move(cancel),
                                                 launch.output, launch.waitDelay);
    if (launch.reactor != nullptr) {
      if (Error e = proc->watchOn(*launch.reactor)) {
        proc->terminate(1);
        return fail(e);
      }
      return proc;
    }
    try {
      proc->startWatcher();
    } catch (const std::exception& e) {
      // Still suspended: nothing of the program has run.
      proc->terminate(1);
      return fail(Error::make(std::string("start the task that watches it: ") + e.what()));
    }
    return proc;
  }
};

}  // namespace

int systemNameOrder(std::u16string_view a, std::u16string_view b) {
  // Names longer than an int can count are not variable names; the
  // portable order still gives them a place.
  if (a.size() > 0x7FFFFFFF || b.size() > 0x7FFFFFFF) return asciiNameOrder(a, b);
  int r = ::CompareStringOrdinal(reinterpret_cast<const wchar_t*>(a.data()), static_cast<int>(a.size()),
                                 reinterpret_cast<const wchar_t*>(b.data()), static_cast<int>(b.size()), TRUE);
  if (r == 0) return asciiNameOrder(a, b);
  return r - CSTR_EQUAL;
}

std::unique_ptr<Launcher> makeWindowsLauncher() { return std::make_unique<WindowsLauncher>(); }

}  // namespace tessary::platform

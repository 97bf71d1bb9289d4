// test-agent.exe: the stand-in agent that tests launch for real.
//
// It runs its commands in the order given and then exits with code 0:
//   --stdout TEXT         write TEXT to standard output (unbuffered)
//   --say TEXT            write TEXT and a line end to standard output
//   --stderr TEXT         write TEXT to standard error (unbuffered)
//   --record FILE         write argv, working folder and environment to FILE
//   --spawn-child FILE    start a copy of itself that waits until killed and
//                         shares this one's output; write its pid to FILE
//   --wait-file FILE      wait until FILE exists
//   --flood TEXT          write TEXT to standard output again and again until
//                         a write fails, then go on
//   --pour BYTES TEXT     write TEXT to standard output again and again until
//                         BYTES have been written, each write whole (a write
//                         that fails is a failure), then write "poured BYTES"
//                         and a line end
//   --copy-stdin          copy standard input to standard output until its end
//   --output-dacl         write who may open standard output: "output dacl:
//                         protected P, entries N, allowed SID" (the first
//                         entry's SID), or "output dacl: unreadable CODE"
//   --close-output        close standard output and standard error
//   --wait                wait until killed
//   --sleep MS            do nothing for MS milliseconds
//   --exit N              exit at once with code N (decimal or 0x hex, up to
//                         0xFFFFFFFF)
// The link to the supervisor (TESSARY_PIPE, TESSARY_PIPE_TOKEN):
//   --connect             open a connection; it becomes the current one and
//                         answers the supervisor's calls on its own thread
//   --hello               say hello with the right token, protocol 1
//   --hello-with JSON     say hello with these params; $TOKEN, $TOKEN_UPPER
//                         and $PID are replaced
//   --call OP PARAMS      ask OP with PARAMS (JSON, or - for none; $PID is
//                         replaced) and write "answer OP: RESULT" or
//                         "answer OP: error TEXT"
//   --send OP PARAMS      ask OP without waiting for the answer
//   --call-times N OP PARAMS
//                         ask OP with PARAMS N times, each after the answer
//                         to the one before, and write "answered OP N: K
//                         ok, F failed" and, when some failed, the first
//                         failure's "error TEXT"
//   --send-long-op N      ask, without waiting, an op whose name is N times
//                         "x" (its refusal echoes the name: a long reply)
//   --pings MODE          answer (default) or silent: never answer
//   --on-shutdown MODE    obey (default): answer, then exit 0;
//                         late:MS: answer, exit MS ms later; stay: answer and
//                         keep running; close: close the connection, exit
//                         0 at once; fail: answer with an error; ignore:
//                         never answer
//   --stop-reading        read nothing more from the current connection
//   --disconnect          close the current connection (the one before it,
//                         if any, becomes current) and write "disconnected"
//   --first-time FILE     when FILE exists, skip to the next --wait; else
//                         create it and go on (what only the first launch
//                         of a series does)
//   --open N              open N more connections at once, each saying hello
//                         with the right token, and write "opened: A
//                         admitted, R refused, C closed"; they stay open
//   --                    stop: the remaining arguments are only data (for
//                         tests of how arguments arrive)
// Files are written under a temporary name and renamed, so a test that sees
// a file never reads half of it. A command that fails writes a line to
// standard error and exits with code 250. Answers and notes go to standard
// output, one line each; the token itself is never written.
#include <windows.h>
#include <shellapi.h>
#include <aclapi.h>
#include <sddl.h>

#include <atomic>
#include <cstdint>
#include <cwchar>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/program_io.h"
#include "agent/record.h"
#include "pipe/pipe.h"
#include "protocol/session.h"

namespace {

using tessary::testagent::envVar;
using tessary::testagent::utf8;
using tessary::testagent::writeAll;

constexpr UINT kFailure = 250;

[[noreturn]] void die(const std::string& what) {
  writeAll(GetStdHandle(STD_ERROR_HANDLE), "test-agent: " + what + "\n");
  ExitProcess(kFailure);
}

std::wstring ownPath() {
  std::vector<wchar_t> buf(32768);
  DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
  if (n == 0 || n >= buf.size()) die("own path");
  return std::wstring(buf.data(), n);
}

void writeFileAtomically(const std::wstring& path, const std::string& data) {
  if (std::string failed = tessary::testagent::writeFileAtomically(path, data); !failed.empty()) die(failed);
}

struct Link;

struct Agent {
  std::vector<std::wstring> argv;  // as the system splits the command line
  std::string pipe, token;
  bool silentPings = false;
  std::string onShutdown = "obey";
  std::vector<std::unique_ptr<Link>> links;  // the last one is the current one
};

std::mutex gOut;

// One line to standard output, whole.
void say(const std::string& line) {
  std::lock_guard lk(gOut);
  writeAll(GetStdHandle(STD_OUTPUT_HANDLE), line + "\r\n");
}

// The connection's stream, which can stop handing out what arrives (an
// agent that hangs) and can end the process once a reply is out.
class AgentStream : public tessary::protocol::Stream {
 public:
  explicit AgentStream(std::shared_ptr<tessary::protocol::Stream> s) : s_(std::move(s)) {}
  tessary::Expected<std::size_t> read(std::span<char> buf) override {
    if (stopped_) {
      closed_.wait();
      return tessary::fail(tessary::Error::make("closed"));
    }
    return s_->read(buf);
  }
  tessary::Error write(std::string_view data) override {
    tessary::Error e = s_->write(data);
    if (int ms = exitAfterWrite_.load(); ms >= 0) {
      Sleep(static_cast<DWORD>(ms));
      ExitProcess(0);
    }
    return e;
  }
  void close() override {
    closed_.fire();
    s_->close();
  }
  bool offersWriteDeadline() const override { return s_->offersWriteDeadline(); }
  void setWriteDeadline(std::optional<tessary::TimePoint> d) override { s_->setWriteDeadline(d); }

  void stopReading() { stopped_ = true; }
  void exitAfterNextWrite(int delayMs) { exitAfterWrite_ = delayMs; }

 private:
  std::shared_ptr<tessary::protocol::Stream> s_;
  std::atomic<bool> stopped_{false};
  std::atomic<int> exitAfterWrite_{-1};
  tessary::Event closed_;
};

struct Link {
  std::shared_ptr<AgentStream> stream;
  std::shared_ptr<tessary::protocol::Session> session;
  tessary::Event hold;  // never fired: an answer that never comes
  std::jthread reader;
  ~Link() {
    session->Close();
    hold.fire();
  }
};

tessary::protocol::Reply answerSupervisor(Agent& a, Link& l, std::string_view op) {
  using tessary::protocol::Reply;
  if (op == "ping") {
    if (a.silentPings) l.hold.wait();
    return Reply::success();
  }
  if (op != "shutdown") return Reply::failure(tessary::protocol::Errorf("unknown_op", "%s isn't supported", op));
  say("agent: shutdown asked");
  const std::string& m = a.onShutdown;
  if (m == "obey") l.stream->exitAfterNextWrite(0);
  if (m.rfind("late:", 0) == 0) l.stream->exitAfterNextWrite(std::stoi(m.substr(5)));
  if (m == "close") {
    l.session->Close();
    ExitProcess(0);
  }
  if (m == "fail") return Reply::failure(tessary::protocol::Errorf("internal", "not now"));
  if (m == "ignore") l.hold.wait();
  return Reply::success();
}

std::unique_ptr<Link> openLink(Agent& a) {
  auto [ctx, cancel] = tessary::Context::withTimeout(tessary::Context::background(), std::chrono::seconds(20));
  auto conn = tessary::pipe::Dial(a.pipe, ctx);
  if (!conn) die("connect: " + conn.error().text());
  auto l = std::make_unique<Link>();
  l->stream = std::make_shared<AgentStream>(*conn);
  Link* raw = l.get();
  l->session = tessary::protocol::NewSession(
      l->stream, [&a, raw](const tessary::Context&, std::string_view op, std::string_view) { return answerSupervisor(a, *raw, op); });
  l->reader = std::jthread([s = l->session] { s->Serve(); });
  return l;
}

Link& current(Agent& a) {
  if (a.links.empty()) die("no connection");
  return *a.links.back();
}

void disconnectLink(Agent& a, const std::wstring&) {
  if (a.links.empty()) die("no connection");
  a.links.pop_back();
  say("disconnected");
}

// The pipe and token this launch was given.
void readLinkEnv(Agent& a) {
  if (a.pipe.empty()) a.pipe = utf8(envVar(L"TESSARY_PIPE"));
  if (a.token.empty()) a.token = utf8(envVar(L"TESSARY_PIPE_TOKEN"));
  if (a.pipe.empty()) die("no TESSARY_PIPE");
}

void connectLink(Agent& a, const std::wstring&) {
  readLinkEnv(a);
  a.links.push_back(openLink(a));
}

std::string replaceAll(std::string s, const std::string& what, const std::string& with) {
  for (auto at = s.find(what); at != std::string::npos; at = s.find(what, at + with.size())) s.replace(at, what.size(), with);
  return s;
}

std::string helloParams(Agent& a, std::string text) {
  std::string upper = a.token;
  for (char& c : upper) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  text = replaceAll(text, "$TOKEN_UPPER", upper);
  text = replaceAll(text, "$TOKEN", a.token);
  return replaceAll(text, "$PID", std::to_string(GetCurrentProcessId()));
}

// Asks op; the answer's text, or "error " and the error's.
std::string ask(Link& l, const std::string& op, const std::string& params) {
  auto [ctx, cancel] = tessary::Context::withTimeout(tessary::Context::background(), std::chrono::seconds(60));
  std::optional<tessary::protocol::json::Encodable> p;
  if (params != "-") p = tessary::protocol::json::Raw(params);
  auto r = l.session->Call(ctx, op, p);
  return r ? *r : "error " + r.error().text();
}

void helloWith(Agent& a, const std::wstring& params) {
  say("hello: " + ask(current(a), "hello", helloParams(a, utf8(params))));
}

void hello(Agent& a, const std::wstring&) {
  helloWith(a, L"{\"token\":\"$TOKEN\",\"protocols\":[1],\"agent_version\":\"test-agent\",\"pid\":$PID,\"port\":0,\"https\":false}");
}

// An op name may be huge (a reply that fills the pipe); notes show its start.
std::string shortOp(const std::string& op) { return op.size() > 40 ? op.substr(0, 40) + "…" : op; }

void call(Agent& a, const std::wstring& opAndParams) {
  auto bar = opAndParams.find(L'\n');
  std::string op = utf8(opAndParams.substr(0, bar)), params = helloParams(a, utf8(opAndParams.substr(bar + 1)));
  say("answer " + shortOp(op) + ": " + ask(current(a), op, params));
}

void callTimes(Agent& a, const std::wstring& countOpAndParams) {
  auto bar = countOpAndParams.find(L'\n');
  auto bar2 = countOpAndParams.find(L'\n', bar + 1);
  int n = std::stoi(utf8(countOpAndParams.substr(0, bar)));
  std::string op = utf8(countOpAndParams.substr(bar + 1, bar2 - bar - 1));
  std::string params = helloParams(a, utf8(countOpAndParams.substr(bar2 + 1)));
  int ok = 0, failed = 0;
  std::string firstFailure;
  for (int i = 0; i < n; ++i) {
    std::string answer = ask(current(a), op, params);
    if (answer.rfind("error ", 0) == 0) {
      if (failed++ == 0) firstFailure = answer;
    } else {
      ++ok;
    }
  }
  say("answered " + shortOp(op) + " " + std::to_string(n) + ": " + std::to_string(ok) + " ok, " +
      std::to_string(failed) + " failed" + (failed ? ", first " + firstFailure : ""));
}

void sendOnly(Agent& a, const std::wstring& opAndParams) {
  auto bar = opAndParams.find(L'\n');
  tessary::protocol::Message m;
  m.ID = 1000000;
  m.Op = utf8(opAndParams.substr(0, bar));
  std::string params = utf8(opAndParams.substr(bar + 1));
  if (params != "-") m.Params = tessary::protocol::json::Raw(params);
  if (auto e = current(a).session->Send(m)) die("send: " + e.text());
  say("sent " + shortOp(m.Op));
}

void sendLongOp(Agent& a, const std::wstring& n) {
  sendOnly(a, std::wstring(static_cast<std::size_t>(std::stoul(n)), L'x') + L"\n-");
}

// Set by --first-time: the commands up to the next --wait are skipped.
bool gSkipToWait = false;

void firstTime(Agent&, const std::wstring& file) {
  if (GetFileAttributesW(file.c_str()) != INVALID_FILE_ATTRIBUTES) {
    gSkipToWait = true;
    return;
  }
  writeFileAtomically(file, "");
}

void pings(Agent& a, const std::wstring& mode) { a.silentPings = mode == L"silent"; }
void onShutdown(Agent& a, const std::wstring& mode) { a.onShutdown = utf8(mode); }
void stopReading(Agent& a, const std::wstring&) { current(a).stream->stopReading(); }

// Many connections at once, each with its own hello; how they fared.
void openMany(Agent& a, const std::wstring& count) {
  readLinkEnv(a);
  int n = std::stoi(utf8(count));
  std::vector<std::unique_ptr<Link>> links;
  for (int i = 0; i < n; ++i) links.push_back(openLink(a));
  std::vector<std::string> answers(n);
  {
    std::vector<std::jthread> hellos;
    for (int i = 0; i < n; ++i) {
      hellos.emplace_back([&, i] {
        answers[i] = ask(*links[i], "hello", helloParams(a, "{\"token\":\"$TOKEN\",\"protocols\":[1]}"));
      });
    }
  }
  int admitted = 0, refused = 0, closed = 0;
  std::string odd;
  for (const auto& r : answers) {
    if (r.rfind("{", 0) == 0) {
      ++admitted;
    } else if (r.rfind("error busy", 0) == 0 || r.rfind("error unauthorized", 0) == 0) {
      ++refused;
    } else {
      ++closed;
      odd = r;
    }
  }
  say("opened: " + std::to_string(admitted) + " admitted, " + std::to_string(refused) + " refused, " +
      std::to_string(closed) + " closed" + (odd.empty() ? "" : " (" + odd + ")"));
  // They stay open until the agent ends.
  for (auto& l : links) a.links.push_back(std::move(l));
}

void writeStdout(Agent&, const std::wstring& text) {
  if (!writeAll(GetStdHandle(STD_OUTPUT_HANDLE), utf8(text))) die("write stdout");
}

// A whole line, so a log or terminal shows one line per message.
void sayLine(Agent& a, const std::wstring& text) { writeStdout(a, text + L"\r\n"); }

void writeStderr(Agent&, const std::wstring& text) {
  if (!writeAll(GetStdHandle(STD_ERROR_HANDLE), utf8(text))) die("write stderr");
}

void flood(Agent&, const std::wstring& text) {
  std::string data = utf8(text);
  while (writeAll(GetStdHandle(STD_OUTPUT_HANDLE), data)) {
  }
}

void pour(Agent&, const std::wstring& bytesAndText) {
  auto bar = bytesAndText.find(L'\n');
  std::string data = utf8(bytesAndText.substr(bar + 1));
  wchar_t* end = nullptr;
  std::wstring bytes = bytesAndText.substr(0, bar);
  std::uint64_t want = std::wcstoull(bytes.c_str(), &end, 10);
  if (bytes.empty() || *end != L'\0') die("bad byte count " + utf8(bytes));
  if (data.empty()) die("--pour: empty text");
  std::uint64_t written = 0;
  while (written < want) {
    if (!writeAll(GetStdHandle(STD_OUTPUT_HANDLE), data)) die("--pour: write failed after " + std::to_string(written));
    written += data.size();
  }
  say("poured " + std::to_string(written));
}

void outputDacl(Agent& a, const std::wstring&) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  DWORD err = ::GetSecurityInfo(GetStdHandle(STD_OUTPUT_HANDLE), SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                nullptr, &dacl, nullptr, &sd);
  if (err != ERROR_SUCCESS) {
    say("output dacl: unreadable " + std::to_string(err));
    return;
  }
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ::GetSecurityDescriptorControl(sd, &control, &revision);
  std::string sid = "none";
  void* ace = nullptr;
  if (dacl != nullptr && dacl->AceCount > 0 && ::GetAce(dacl, 0, &ace) &&
      static_cast<ACE_HEADER*>(ace)->AceType == ACCESS_ALLOWED_ACE_TYPE) {
    wchar_t* text = nullptr;
    if (::ConvertSidToStringSidW(&static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart, &text)) {
      sid = utf8(text);
      ::LocalFree(text);
    }
  }
  say("output dacl: protected " + std::to_string((control & SE_DACL_PROTECTED) ? 1 : 0) + ", entries " +
      std::to_string(dacl ? dacl->AceCount : 0) + ", allowed " + sid);
  ::LocalFree(sd);
}

void copyStdin(Agent&, const std::wstring&) {
  char buf[4096];
  DWORD n = 0;
  while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), buf, sizeof(buf), &n, nullptr) && n > 0) {
    if (!writeAll(GetStdHandle(STD_OUTPUT_HANDLE), std::string(buf, n))) die("write stdout");
  }
}

void record(Agent& a, const std::wstring& file) {
  tessary::testagent::Record r = tessary::testagent::describeSelf(a.argv);
  if (r.cwd.empty()) die("current folder");
  writeFileAtomically(file, tessary::testagent::formatRecord(r));
}

void spawnChild(Agent&, const std::wstring& pidFile) {
  std::wstring exe = ownPath();
  std::wstring cmd = L"\"" + exe + L"\" --wait";
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  // The child shares this agent's output, as a real agent's helper would.
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(exe.c_str(), cmd.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi)) {
    die("spawn child: error " + std::to_string(GetLastError()));
  }
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  writeFileAtomically(pidFile, std::to_string(pi.dwProcessId));
}

void waitFile(Agent&, const std::wstring& file) {
  std::wstring dir = file;
  std::size_t slash = dir.find_last_of(L"\\/");
  dir = slash == std::wstring::npos ? L"." : dir.substr(0, slash + 1);
  HANDLE change = FindFirstChangeNotificationW(dir.c_str(), FALSE,
                                               FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_LAST_WRITE);
  if (change == INVALID_HANDLE_VALUE) die("watch " + utf8(dir));
  // The notification wakes us at once; the one-second period only covers a
  // change notification that never comes.
  while (GetFileAttributesW(file.c_str()) == INVALID_FILE_ATTRIBUTES) {
    WaitForSingleObject(change, 1000);
    FindNextChangeNotification(change);
  }
  FindCloseChangeNotification(change);
}

void closeOutput(Agent&, const std::wstring&) {
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
  CloseHandle(out);
  if (err != out) CloseHandle(err);
  SetStdHandle(STD_OUTPUT_HANDLE, nullptr);
  SetStdHandle(STD_ERROR_HANDLE, nullptr);
}

void waitForever(Agent&, const std::wstring&) {
  for (;;) Sleep(INFINITE);
}

// Pretends to work for a while (the demo's agent crashes after a few
// seconds of it).
void sleepFor(Agent&, const std::wstring& text) {
  wchar_t* end = nullptr;
  unsigned long ms = std::wcstoul(text.c_str(), &end, 10);
  if (text.empty() || *end != L'\0') die("bad sleep time " + utf8(text));
  Sleep(static_cast<DWORD>(ms));
}

void exitWith(Agent&, const std::wstring& text) {
  const wchar_t* s = text.c_str();
  int base = 10;
  if (text.size() > 2 && s[0] == L'0' && (s[1] == L'x' || s[1] == L'X')) {
    s += 2;
    base = 16;
  }
  std::uint64_t v = 0;
  for (; *s != L'\0'; ++s) {
    int d = (*s >= L'0' && *s <= L'9')   ? *s - L'0'
            : (*s >= L'a' && *s <= L'f') ? *s - L'a' + 10
            : (*s >= L'A' && *s <= L'F') ? *s - L'A' + 10
                                         : 99;
    if (d >= base) die("bad exit code " + utf8(text));
    v = v * base + d;
    if (v > 0xFFFFFFFFull) die("exit code out of range " + utf8(text));
  }
  if (text.empty() || (base == 16 && text.size() == 2)) die("bad exit code");
  ExitProcess(static_cast<UINT>(v));
}

struct Command {
  const wchar_t* name;
  int values;  // how many values follow; two reach run joined by a line feed
  void (*run)(Agent&, const std::wstring& value);
};

constexpr Command kCommands[] = {
    {L"--stdout", 1, writeStdout},      {L"--stderr", 1, writeStderr},
    {L"--record", 1, record},           {L"--spawn-child", 1, spawnChild},
    {L"--wait-file", 1, waitFile},      {L"--close-output", 0, closeOutput},
    {L"--wait", 0, waitForever},        {L"--exit", 1, exitWith},
    {L"--flood", 1, flood},             {L"--copy-stdin", 0, copyStdin},
    {L"--pour", 2, pour},
    {L"--output-dacl", 0, outputDacl},
    {L"--sleep", 1, sleepFor},          {L"--say", 1, sayLine},
    {L"--connect", 0, connectLink},     {L"--hello", 0, hello},
    {L"--hello-with", 1, helloWith},    {L"--call", 2, call},
    {L"--send", 2, sendOnly},           {L"--pings", 1, pings},
    {L"--call-times", 3, callTimes},
    {L"--on-shutdown", 1, onShutdown},  {L"--stop-reading", 0, stopReading},
    {L"--open", 1, openMany},          {L"--send-long-op", 1, sendLongOp},
    {L"--first-time", 1, firstTime},
    {L"--disconnect", 0, disconnectLink},
};

}  // namespace

int main() {
  Agent agent;
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (argv == nullptr) die("command line");
  for (int i = 0; i < argc; ++i) agent.argv.emplace_back(argv[i]);
  LocalFree(argv);

  for (std::size_t i = 1; i < agent.argv.size(); ++i) {
    if (agent.argv[i] == L"--") break;
    const Command* cmd = nullptr;
    for (const auto& c : kCommands) {
      if (agent.argv[i] == c.name) cmd = &c;
    }
    if (cmd == nullptr) die("unknown command " + utf8(agent.argv[i]));
    if (i + cmd->values >= agent.argv.size()) die(utf8(agent.argv[i]) + " needs a value");
    if (gSkipToWait && cmd->run != waitForever) {
      i += cmd->values;
      continue;
    }
    std::wstring value;
    for (int v = 0; v < cmd->values; ++v) value += (v ? L"\n" : L"") + agent.argv[++i];
    cmd->run(agent, value);
  }
  return 0;
}

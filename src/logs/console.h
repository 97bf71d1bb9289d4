// Console output for development runs: writers over the process's standard
// output and standard error, the tee that copies a daily log's writes to
// one of them, and joining the console of the program that started this
// one.
//
// A windowed program often has no console at all (its standard handles are
// missing or invalid); the standard writers then return an error instead of
// failing the process, and the tee ignores it so the log file keeps being
// written. All writers here may be used from any thread; each write is one
// system call, so whole entries stay whole.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/writer.h"

namespace tessary::logs {

// The process's standard output and standard error, unbuffered. Text for
// a console is written as text (UTF-16), so that it shows the same
// whatever the console's code page; anything else gets the bytes.
Writer& standardOutput();
Writer& standardError();

// Writes to `primary` first, then copies the data to `secondary` whatever
// the primary did; the secondary's errors are ignored. A failure or short
// write of the primary is returned (a short write as ErrShortWrite).
class Tee final : public Writer {
 public:
  // Both writers must outlive the tee.
  Tee(Writer& primary, Writer& secondary) : primary_(primary), secondary_(secondary) {}
  Expected<std::size_t> write(std::string_view data) override;

 private:
  Writer& primary_;
  Writer& secondary_;
};

// UTF-8 written in chunks, as text for a console: a character split
// between two chunks is held back until its end comes; bytes that are not
// UTF-8 show as U+FFFD. The agent's output arrives in chunks cut anywhere.
// One writer's, used under its lock.
class ConsoleText {
 public:
  std::u16string feed(std::string_view chunk);

 private:
  std::string pending_;
};

// The calls that joining a console takes, behind an interface so that the
// procedure is tested against fakes that keep the rules of the different
// systems: what attaching does to the standard handles differs (older
// Windows pointed every one at the console, redirected or not; Wine points
// those the parent did not pass; a system may also leave them unset).
class ConsoleCalls {
 public:
  enum class Stream { output, error };
  enum class Attach {
    attached,         // now attached to the parent's console
    alreadyAttached,  // the process had a console already
    noConsole,        // the parent has none (a double-click), or it failed
  };
  using Handle = void*;

  virtual ~ConsoleCalls() = default;
  // The stream's standard handle when it is set and can be used (a file,
  // pipe or console the parent gave us); null otherwise.
  virtual Handle usable(Stream s) = 0;
  virtual Attach attachToParent() = 0;
  // A new handle on the console's screen ("CONOUT$"), or null.
  virtual Handle openConsoleOutput() = 0;
  virtual void setStandard(Stream s, Handle h) = 0;
};

// Joins the console of the program that started this one, when it has one,
// so that what goes to standard output and error reaches that terminal and
// its Ctrl+C reaches this program. Never makes a console of its own: a
// program started by a double-click opens no window. A standard handle the
// parent set (a file or pipe: "-h > out.txt") keeps receiving the output;
// only one that was not set is opened on the console. True when the
// program is now attached to a console.
//
// Attaching resets the process's console control handlers, so handlers are
// installed after this.
bool joinParentConsole(ConsoleCalls& calls);

#ifdef _WIN32
// The system's console calls (console_windows.cpp).
ConsoleCalls& systemConsole();
#endif

}  // namespace tessary::logs

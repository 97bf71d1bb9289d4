// The properties the fuzz targets check, as plain functions so that the
// inputs the fuzzer found interesting can be replayed by an ordinary test.
// A violated property prints what failed and aborts.
//
// Threading: each check runs on the calling thread (the session check
// starts and joins its own helper threads).
#pragma once

#include <memory>
#include <string_view>

namespace tessary {
class Reactor;
}

namespace tessary::fuzz {

// One line: decoding, re-encoding, and the print-style params path.
void checkLineDecode(std::string_view line);

// One request of an admitted agent: its op, a line feed, its params text.
void checkOperation(std::string_view input);

// The bytes the peer sends to a session whose side has two calls waiting.
// The two callers are threads that live as long as this object (creating
// threads for every input would cost more than the input itself); own it
// where it is used, so the threads are joined before the program ends.
// With holdAnswers every answer waits until the session has read the
// peer's last byte, as behind a slow handler, so that an input of more
// requests than the queue holds fills it on any machine. With onReactor
// the session reads through a reactor whose rounds run on the checking
// task, rather than on a task of its own.
class SessionReadCheck {
 public:
  explicit SessionReadCheck(bool holdAnswers = false, bool onReactor = false);
  ~SessionReadCheck();
  void operator()(std::string_view input);

 private:
  struct Caller;
  std::unique_ptr<Caller[]> callers_;
  bool holdAnswers_;
  std::unique_ptr<Reactor> reactor_;
};

}  // namespace tessary::fuzz

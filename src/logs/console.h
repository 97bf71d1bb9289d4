// Console output for development runs: writers over the process's standard
// output and standard error, and the tee that copies a daily log's writes
// to one of them.
//
// A windowed program often has no console at all (its standard handles are
// missing or invalid); the standard writers then return an error instead of
// failing the process, and the tee ignores it so the log file keeps being
// written. All writers here may be used from any thread; each write is one
// system call, so whole entries stay whole.
#pragma once

#include <cstddef>
#include <string_view>

#include "base/writer.h"

namespace tessary::logs {

// The process's standard output and standard error, unbuffered.
Writer& standardOutput();
Writer& standardError();

// Writes to `primary` first; only when that wrote everything is the data
// copied to `secondary`, whose errors are ignored. A failure or short write
// of the primary is returned (a short write as ErrShortWrite).
class Tee final : public Writer {
 public:
  // Both writers must outlive the tee.
  Tee(Writer& primary, Writer& secondary) : primary_(primary), secondary_(secondary) {}
  Expected<std::size_t> write(std::string_view data) override;

 private:
  Writer& primary_;
  Writer& secondary_;
};

}  // namespace tessary::logs

// Splitting a byte stream into lines: LF-terminated, one trailing CR
// dropped, and the bytes after the last LF form a final line when the
// stream ends. The buffer starts small and doubles for long lines up to a
// hard limit; a line that cannot fit (its LF included) ends reading with
// ErrLineTooLong before any of it is handed out.
//
// A LineFeed splits the same way bytes that are pushed into it, for a
// reader that is told of its stream's bytes rather than waiting for them.
//
// Threading: a LineReader (a LineFeed) belongs to the one task that reads
// the stream (that pushes the bytes).
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "protocol/stream.h"

namespace tessary::protocol {

inline const tessary::Error ErrLineTooLong = tessary::Error::make("line too long");
// No whole line can be handed out yet: the stream has nothing to read at
// the moment (a stream that is fed, such as LineFeed's), or the limit was
// asked to be asked again later. Unlike the other errors it does not stick:
// next() tries again.
inline const tessary::Error ErrNoLineYet = tessary::Error::make("no line yet");

struct LineLimits {
  std::size_t initial = 64 * 1024;
  // The buffer never grows beyond this; a line may hold max - 1 bytes
  // before its LF.
  std::size_t max = 16 * 1024 * 1024;
  // Asked when a line reaches max, before it counts as too long: a larger
  // limit lets it grow on (what was read so far may be about to raise it).
  // kAskLater: not known yet; next() then returns ErrNoLineYet and asks
  // again when it is next called.
  std::function<std::size_t()> raise;
  static constexpr std::size_t kAskLater = 0;
};

// A line taken out of the reader, so that it outlives the next read: the
// text and the storage it lies in, and how many bytes that storage holds
// (what keeping the line really costs).
struct KeptLine {
  std::unique_ptr<char[]> storage;
  std::string_view text;
  std::size_t capacity = 0;
};

class LineReader {
 public:
  explicit LineReader(Stream& in, LineLimits limits = {});

  // The next line without its LF and trailing CR, valid until the next
  // call. ErrEOF after the last line; ErrLineTooLong; or the stream's read
  // error. Errors stick: every later call returns the same one (but for
  // ErrNoLineYet).
  Expected<std::string_view> next();

  // Takes the line that next() returned last out of the reader. A long
  // line that fills at least half of the buffer it was read into keeps that
  // buffer (nothing is copied, and the reader starts again with a small
  // buffer); any other line is copied, so a kept line never holds more than
  // about twice its own size.
  KeptLine keep();

  std::size_t bufferSize() const { return size_; }

 private:
  enum class Raise { No, Yes, Later };
  // Whether the limit, asked again, now lets a full buffer grow.
  Raise raised();

  Stream& in_;
  LineLimits limits_;
  std::unique_ptr<char[]> buf_;
  std::size_t size_ = 0;
  std::size_t start_ = 0;  // first byte of the current line
  std::size_t scan_ = 0;   // bytes before this hold no LF
  std::size_t end_ = 0;    // end of the bytes read
  std::string_view last_;  // what next() returned last
  bool eof_ = false;
  tessary::Error err_;
};

// Lines out of bytes pushed in as they come: the same splitting, limits and
// keeping as LineReader's. next() returns ErrNoLineYet once the bytes
// pushed so far hold no further whole line (or the limit's raise asked to
// be asked later); after end() or fail() the rest is handed out as a
// LineReader would at the stream's end or on its read error.
class LineFeed {
 public:
  explicit LineFeed(LineLimits limits = {});
  LineFeed(const LineFeed&) = delete;
  LineFeed& operator=(const LineFeed&) = delete;

  // The bytes are copied; what is not yet taken waits for the next call.
  void push(std::string_view bytes);
  // The stream has ended cleanly / failed with e: no more bytes come.
  void end();
  void fail(tessary::Error e);

  Expected<std::string_view> next() { return lines_.next(); }
  KeptLine keep() { return lines_.keep(); }
  std::size_t bufferSize() const { return lines_.bufferSize(); }
  // Bytes pushed and not yet taken into the line buffer.
  std::size_t waiting() const { return in_.waiting(); }

 private:
  // What the reader reads from: the bytes pushed, then the end.
  class Pushed final : public Stream {
   public:
    Expected<std::size_t> read(std::span<char> buf) override;
    tessary::Error write(std::string_view) override;
    void close() override {}
    std::size_t waiting() const { return bytes.size() - at; }

    std::string bytes;
    std::size_t at = 0;
    bool ended = false;
    tessary::Error err;
  };
  Pushed in_;
  LineReader lines_;
};

}  // namespace tessary::protocol

#include "protocol/linereader.h"

#include <algorithm>
#include <cstring>

namespace tessary::protocol {

LineReader::LineReader(Stream& in, LineLimits limits) : in_(in), limits_(limits) {
  limits_.initial = std::max<std::size_t>(1, std::min(limits_.initial, limits_.max));
}

Expected<std::string_view> LineReader::next() {
  if (err_) return fail(err_);
  if (!buf_) {
    size_ = limits_.initial;
    buf_ = std::make_unique_for_overwrite<char[]>(size_);
  }
  for (;;) {
    if (const void* lf = std::memchr(buf_.get() + scan_, '\n', end_ - scan_)) {
      std::size_t at = static_cast<std::size_t>(static_cast<const char*>(lf) - buf_.get());
      std::size_t begin = start_, stop = at;
      if (stop > begin && buf_[stop - 1] == '\r') --stop;
      start_ = scan_ = at + 1;
      return last_ = std::string_view(buf_.get() + begin, stop - begin);
    }
    scan_ = end_;
    if (eof_) {
      if (end_ == start_) {
        err_ = ErrEOF;
        return fail(err_);
      }
      std::size_t begin = start_, stop = end_;
      if (buf_[stop - 1] == '\r') --stop;
      start_ = scan_ = end_;
      return last_ = std::string_view(buf_.get() + begin, stop - begin);
    }
    if (end_ == size_) {
      if (start_ > 0) {
        // Move the unfinished line to the front before thinking of growing.
        std::memmove(buf_.get(), buf_.get() + start_, end_ - start_);
        end_ -= start_;
        scan_ -= start_;
        start_ = 0;
      } else if (Raise r = size_ >= limits_.max ? raised() : Raise::Yes; r != Raise::Yes) {
        if (r == Raise::Later) return fail(ErrNoLineYet);
        err_ = ErrLineTooLong;
        return fail(err_);
      } else {
        std::size_t bigger = std::min(size_ * 2, limits_.max);
        auto grown = std::make_unique_for_overwrite<char[]>(bigger);
        std::memcpy(grown.get(), buf_.get(), end_);
        buf_ = std::move(grown);
        size_ = bigger;
      }
    }
    auto n = in_.read(std::span<char>(buf_.get() + end_, size_ - end_));
    if (!n) {
      if (n.error().is(ErrNoLineYet)) return fail(n.error());
      err_ = n.error();
      return fail(err_);
    }
    if (*n == 0) {
      eof_ = true;
    } else {
      end_ += std::min(*n, size_ - end_);
    }
  }
}

LineReader::Raise LineReader::raised() {
  if (!limits_.raise) return Raise::No;
  std::size_t max = limits_.raise();
  if (max == LineLimits::kAskLater) return Raise::Later;
  limits_.max = max;
  return limits_.max > size_ ? Raise::Yes : Raise::No;
}

KeptLine LineReader::keep() {
  KeptLine out;
  // Up to the first buffer's size a copy is cheap, and so is any line that
  // fills less than half of a buffer grown for an earlier, longer line:
  // handing such a buffer over would keep megabytes for a short line.
  // Beyond that the buffer goes with the line rather than have a long line
  // held twice.
  if (last_.size() <= limits_.initial || last_.size() < size_ / 2) {
    out.capacity = last_.size() ? last_.size() : 1;
    out.storage = std::make_unique_for_overwrite<char[]>(out.capacity);
    std::memcpy(out.storage.get(), last_.data(), last_.size());
    out.text = std::string_view(out.storage.get(), last_.size());
  } else {
    std::size_t tail = end_ - start_;
    std::size_t fresh = std::max(limits_.initial, tail);
    auto next = std::make_unique_for_overwrite<char[]>(fresh);
    std::memcpy(next.get(), buf_.get() + start_, tail);
    out.storage = std::move(buf_);
    out.capacity = size_;
    out.text = last_;
    buf_ = std::move(next);
    size_ = fresh;
    end_ = tail;
    scan_ -= start_;
    start_ = 0;
  }
  last_ = {};
  return out;
}

LineFeed::LineFeed(LineLimits limits) : lines_(in_, std::move(limits)) {}

void LineFeed::push(std::string_view bytes) {
  if (in_.ended || in_.err) return;
  if (in_.at == in_.bytes.size()) {
    in_.bytes.clear();
    in_.at = 0;
  }
  in_.bytes.append(bytes);
}

void LineFeed::end() { in_.ended = true; }

void LineFeed::fail(tessary::Error e) {
  if (!in_.ended && !in_.err) in_.err = std::move(e);
}

Expected<std::size_t> LineFeed::Pushed::read(std::span<char> buf) {
  if (at < bytes.size()) {
    std::size_t n = std::min(buf.size(), bytes.size() - at);
    std::memcpy(buf.data(), bytes.data() + at, n);
    at += n;
    if (at == bytes.size()) {
      // Nothing is kept between reads: an idle connection holds no copy.
      std::string().swap(bytes);
      at = 0;
    }
    return n;
  }
  if (err) return tessary::fail(err);
  if (ended) return std::size_t{0};
  return tessary::fail(ErrNoLineYet);
}

// Only read from: nothing is ever written to it.
tessary::Error LineFeed::Pushed::write(std::string_view) {
  static const tessary::Error kReadOnly = tessary::Error::make("a line feed is only read");
  return kReadOnly;
}

}  // namespace tessary::protocol

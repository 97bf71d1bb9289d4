#include "base/error.h"

namespace tessary {

Error Error::make(std::string text) {
  auto d = std::make_shared<Data>();
  d->text = std::move(text);
  return Error(std::move(d));
}

Error Error::system(std::uint32_t code) {
  auto d = std::make_shared<Data>();
  d->text = systemErrorText(code);
  d->code = code;
  return Error(std::move(d));
}

Error failedCall(std::uint32_t lastError) {
  if (lastError == 0) return ErrFailedWithoutCode;
  return Error::system(lastError);
}

Error Error::wrap(std::string_view context, const Error& cause) {
  std::string text(context);
  text += ": ";
  text += cause.text();
  return wrapAs(std::move(text), cause);
}

Error Error::wrapAs(std::string text, const Error& cause) {
  auto d = std::make_shared<Data>();
  d->text = std::move(text);
  d->cause = cause.d_;
  return Error(std::move(d));
}

const std::string& Error::text() const {
  static const std::string empty;
  return d_ ? d_->text : empty;
}

std::uint32_t Error::code() const {
  for (const Data* d = d_.get(); d != nullptr; d = d->cause.get()) {
    if (d->code != 0) return d->code;
  }
  return 0;
}

Error Error::cause() const { return d_ ? Error(d_->cause) : Error(); }

bool Error::is(const Error& target) const {
  if (!target.d_) return !d_;
  for (const Data* d = d_.get(); d != nullptr; d = d->cause.get()) {
    if (d == target.d_.get()) return true;
  }
  return false;
}

}  // namespace tessary

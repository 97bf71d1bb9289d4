#include "tray/shell_text.h"

#include "base/text.h"

namespace tessary::tray {

Expected<std::u16string> tooltipText(std::string_view text, std::size_t units) {
  auto w = toUtf16(text);
  if (!w) return w;
  if (w->size() > units) {
    std::size_t keep = units;
    // A high surrogate as the last unit kept would lose its partner.
    if (keep > 0 && (*w)[keep - 1] >= 0xD800 && (*w)[keep - 1] <= 0xDBFF) --keep;
    w->resize(keep);
  }
  return w;
}

Expected<std::u16string> menuText(std::string_view title) {
  auto w = toUtf16(title);
  if (!w) return w;
  std::u16string out;
  out.reserve(w->size());
  for (char16_t c : *w) {
    out += c;
    if (c == u'&') out += u'&';
  }
  return out;
}

}  // namespace tessary::tray

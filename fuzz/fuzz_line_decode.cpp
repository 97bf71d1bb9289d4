// One line of input, as the session would hand it over: decoded into a
// Message, and for a request its params decoded the way printing decodes
// them (a string member taken as a view, then base64). Whatever decodes
// must encode again, as one line, to a text that decodes to the same
// message and encodes identically a second time.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "protocol/base64.h"
#include "protocol/json.h"
#include "protocol/message.h"

namespace {

using namespace tessary::protocol;

struct PrintLike {
  std::string printer;
  json::TextRef data;
  static constexpr auto jsonFields() {
    return json::fields(json::field("printer", &PrintLike::printer), json::field("data", &PrintLike::data));
  }
};

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  std::string_view line(reinterpret_cast<const char*>(bytes), size);

  auto b64 = decodeBase64(line);
  if (b64) check(b64->size() <= base64MaxDecodedSize(size));

  auto m = decodeLine(line);
  // Everything that decodes as a message is one JSON value.
  if (m) check(json::decode<json::Raw>(line).has_value());
  (void)json::decode<json::Table>(line);
  if (!m) return 0;

  auto enc = encodeLine(*m);
  check(enc.has_value());
  check(enc->find('\n') == enc->size() - 1);
  auto again = decodeLine(std::string_view(*enc).substr(0, enc->size() - 1));
  check(again.has_value());
  check(again->ID == m->ID && again->Op == m->Op && again->OK == m->OK && again->Error == m->Error &&
        again->Event == m->Event && classify(*again) == classify(*m));
  check(again->Params.present() == m->Params.present() && again->Result.present() == m->Result.present() &&
        again->Data.present() == m->Data.present());
  auto enc2 = encodeLine(*again);
  check(enc2.has_value() && *enc2 == *enc);

  if (m->Params.present()) {
    auto p = json::decode<PrintLike>(m->Params.text());
    if (p) (void)decodeBase64(p->data.view());
  }
  return 0;
}

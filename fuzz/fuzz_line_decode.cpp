// One line of input, as the session would hand it over: decoded into a
// Message, and for a request its params decoded the way printing decodes
// them (a string member taken as a view, then base64). Whatever decodes
// must encode again, as one line, to a text that decodes to the same
// message and encodes identically a second time.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "checks.h"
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

#define FUZZ_CHECK(ok)                                                  \
  do {                                                             \
    if (!(ok)) {                                                   \
      std::fprintf(stderr, "line decode check failed: %s\n", #ok); \
      std::abort();                                                \
    }                                                              \
  } while (0)

}  // namespace

void tessary::fuzz::checkLineDecode(std::string_view line) {
  const std::size_t size = line.size();

  auto b64 = decodeBase64(line);
  if (b64) FUZZ_CHECK(b64->size() <= base64MaxDecodedSize(size));

  auto m = decodeLine(line);
  // Everything that decodes as a message is one JSON value.
  if (m) FUZZ_CHECK(json::decode<json::Raw>(line).has_value());
  (void)json::decode<json::Table>(line);
  if (!m) return;

  auto enc = encodeLine(*m);
  FUZZ_CHECK(enc.has_value());
  FUZZ_CHECK(enc->find('\n') == enc->size() - 1);
  auto again = decodeLine(std::string_view(*enc).substr(0, enc->size() - 1));
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(again->ID == m->ID && again->Op == m->Op && again->OK == m->OK && again->Error == m->Error &&
        again->Event == m->Event && classify(*again) == classify(*m));
  FUZZ_CHECK(again->Params.present() == m->Params.present() && again->Result.present() == m->Result.present() &&
        again->Data.present() == m->Data.present());
  auto enc2 = encodeLine(*again);
  FUZZ_CHECK(enc2.has_value() && *enc2 == *enc);

  if (m->Params.present()) {
    auto p = json::decode<PrintLike>(m->Params.text());
    if (p) (void)decodeBase64(p->data.view());
  }
}

#ifndef TESSARY_FUZZ_CHECKS_ONLY
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  tessary::fuzz::checkLineDecode(std::string_view(reinterpret_cast<const char*>(bytes), size));
  return 0;
}
#endif

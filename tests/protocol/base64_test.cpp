#include "protocol/base64.h"
#include "protocol/base64_encode.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace tessary::protocol {
namespace {

// Where a fault is reported. The positions follow the common standard
// library decoders (Go's encoding/base64, whose rules the agent side
// shares): every input byte counts, skipped CR and LF included;
//  - a character outside the alphabet, or "=" too early in a quantum: that
//    character;
//  - the input ends inside a quantum: the end minus the number of data
//    characters the quantum had (not where the quantum began when line
//    breaks sit inside it);
//  - "=" where "==" was needed and the input ends: the end of the input;
//  - "=" followed by something other than "=": the first "=";
//  - anything but line breaks after the padding: its first byte.
struct Case {
  const char* name;
  std::string text;
  std::string want;  // decoded bytes, when no error
  long errAt = -1;   // the reported position, or -1 for success
};

class Base64Table : public ::testing::TestWithParam<Case> {};

TEST_P(Base64Table, Decodes) {
  const Case& c = GetParam();
  auto got = decodeBase64(c.text);
  if (c.errAt < 0) {
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_EQ(*got, c.want);
  } else {
    ASSERT_FALSE(got.has_value()) << "decoded as " << *got;
    EXPECT_EQ(got.error().text(), "illegal base64 data at input byte " + std::to_string(c.errAt));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Base64, Base64Table,
    ::testing::Values(Case{"empty", "", ""}, Case{"one_byte", "QQ==", "A"}, Case{"two_bytes", "QUI=", "AB"},
                      Case{"three_bytes", "QUJD", "ABC"},
                      Case{"long", "VGhlIHF1aWNrIGJyb3duIGZveCBqdW1wcyBvdmVyIHRoZSBsYXp5IGRvZy4=",
                           "The quick brown fox jumps over the lazy dog."},
                      Case{"all_alphabet", "+/+/", "\xFB\xFF\xBF"},
                      Case{"crlf_between_quanta", "QUJD\r\nREVG", "ABCDEF"},
                      Case{"crlf_inside_quantum", "QU\r\nJD", "ABC"},
                      Case{"line_breaks_everywhere", "\nQ\rQ\n=\r=\n", "A"},
                      Case{"trailing_line_breaks", "QQ==\r\n\r\n", "A"},
                      Case{"loose_trailing_bits", "QR==", "A"},
                      Case{"only_line_breaks", "\r\n", ""},
                      Case{"missing_padding_two", "QQ", "", 0},
                      Case{"missing_padding_three", "QUI", "", 0},
                      Case{"missing_padding_after_quantum", "QUJDQQ", "", 4},
                      Case{"single_char", "Q", "", 0},
                      Case{"line_break_then_end", "QQ\n", "", 1},
                      Case{"one_pad_of_two", "QQ=", "", 3},
                      Case{"one_pad_then_junk", "QQ=x", "", 2},
                      Case{"pad_too_early", "Q===", "", 1},
                      Case{"only_padding", "====", "", 0},
                      Case{"data_after_padding", "QQ==QQ==", "", 4},
                      Case{"data_after_single_pad", "QUI=QQ==", "", 4},
                      Case{"junk_after_padding_and_breaks", "QQ==\n\nx", "", 6},
                      Case{"pad_after_full_quantum", "QUJD=", "", 4},
                      Case{"bad_character", "QU!D", "", 2},
                      Case{"space", " QQ==", "", 0},
                      Case{"url_alphabet", "QU-_", "", 2},
                      Case{"bad_char_in_fast_path", "QUJDQUJDQUJDQUJDQUJD*UJD", "", 20},
                      Case{"non_ascii", "QUJ\xC3\xA9", "", 3}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Base64, RandomRoundTripsWithLineBreaks) {
  std::mt19937 rng(7);
  for (int round = 0; round < 300; ++round) {
    std::string bytes(rng() % 200, '\0');
    for (auto& b : bytes) b = static_cast<char>(rng());
    std::string text = testing::encodeBase64(bytes);
    // Break lines at random places, as mail-style encoders do.
    std::string broken;
    for (char c : text) {
      if (rng() % 13 == 0) broken += (rng() % 2) ? "\r\n" : "\n";
      broken += c;
    }
    auto got = decodeBase64(broken);
    ASSERT_TRUE(got.has_value()) << broken << ": " << got.error().text();
    EXPECT_EQ(*got, bytes);
  }
}

}  // namespace
}  // namespace tessary::protocol

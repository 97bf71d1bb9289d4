#include "winspool/printers.h"

#include <gtest/gtest.h>

#include "winspool/fake_spooler.h"

namespace tessary::winspool {
namespace {

using testing::FakePrinter;
using testing::FakeSpooler;

// Reports no size at all, whatever it is asked: as with no printers, or a
// sizing call that fails before it sets the size (spooler stopped).
struct NothingNeeded : FakeSpooler {
  bool sizingFails = false;
  SpoolResult EnumPrinters(std::uint32_t, std::uint32_t, std::byte*, std::uint32_t, std::uint32_t* needed,
                           std::uint32_t*) override {
    calls.push_back("EnumPrinters");
    *needed = 0;
    return sizingFails ? SpoolResult{0, 1722} : SpoolResult{1, 0};
  }
};

TEST(Utf16PtrToString, ReadsUpToTheNulWithinTheLimit) {
  std::u16string atLimit(kMaxStringUnits, u'a');
  std::u16string overLimit = atLimit + u"bcd";
  // A pair cut in half by the limit leaves a lone high surrogate.
  std::u16string splitPair(kMaxStringUnits - 1, u'a');
  splitPair += u"\U0001F5A8";
  std::string splitPairWant(kMaxStringUnits - 1, 'a');
  splitPairWant += "\xEF\xBF\xBD";
  struct Case {
    const char16_t* in;
    std::string want;
  } cases[] = {
      {nullptr, ""},
      {u"", ""},
      {u"EPSON TM-T20", "EPSON TM-T20"},
      {u"Dru\u0308cker \u20AC \U0001F5A8", "Dru\xCC\x88" "cker \xE2\x82\xAC \xF0\x9F\x96\xA8"},
      {u"before\0after", "before"},
      {u"lone \xD800 high", "lone \xEF\xBF\xBD high"},
      {u"lone \xDC00 low", "lone \xEF\xBF\xBD low"},
      {u"reversed \xDC00\xD800", "reversed \xEF\xBF\xBD\xEF\xBF\xBD"},
      {atLimit.c_str(), std::string(kMaxStringUnits, 'a')},
      {overLimit.c_str(), std::string(kMaxStringUnits, 'a')},
      {splitPair.c_str(), splitPairWant},
  };
  for (const auto& c : cases) EXPECT_EQ(utf16PtrToString(c.in), c.want);
}

TEST(EnumPrinters, ListsNamesInTheSpoolersOrderSkippingNullNames) {
  FakeSpooler sp;
  sp.printers = {FakePrinter{u"Zebra"}, FakePrinter{std::nullopt}, FakePrinter{u""}, FakePrinter{u"Alpha"},
                 FakePrinter{u"Zebra"}, FakePrinter{u"\\\\server\\K\u00fcche"}};
  auto names = EnumPrinters(sp);
  ASSERT_TRUE(names) << names.error().text();
  EXPECT_EQ(*names, (std::vector<std::string>{"Zebra", "", "Alpha", "Zebra", "\\\\server\\K\xC3\xBC" "che"}));
  EXPECT_EQ(sp.enumFlags, kPrinterEnumLocal | kPrinterEnumConnections);
  EXPECT_EQ(sp.calls, (std::vector<std::string>{"EnumPrinters", "EnumPrinters"}));
}

TEST(EnumPrinters, NoSizeMeansNoPrintersForTheListAndAnErrorForThePort) {
  for (bool sizingFails : {false, true}) {
    NothingNeeded sp;
    sp.sizingFails = sizingFails;
    auto names = EnumPrinters(sp);
    ASSERT_TRUE(names) << names.error().text();
    EXPECT_TRUE(names->empty());
    auto port = GetPrinterPort(sp, "x");
    ASSERT_FALSE(port);
    EXPECT_EQ(port.error().text(), "EnumPrinters returned 0 bytes needed");
    // The sizing call is not repeated.
    EXPECT_EQ(sp.calls.size(), 2u);
  }
}

TEST(EnumPrinters, AnUnloadableSpoolerIsAnErrorNotAnEmptyList) {
  const Error unbound = Error::make("cannot load winspool.drv: The specified module could not be found.");
  struct Unbound : FakeSpooler {
    Error e;
    SpoolResult EnumPrinters(std::uint32_t, std::uint32_t, std::byte*, std::uint32_t, std::uint32_t*,
                             std::uint32_t*) override {
      return SpoolResult{0, 0, e};
    }
  };
  Unbound sp;
  sp.e = unbound;
  auto names = EnumPrinters(sp);
  ASSERT_FALSE(names);
  EXPECT_EQ(names.error().text(), "EnumPrinters failed: " + unbound.text());
  EXPECT_TRUE(names.error().is(unbound));
  auto port = GetPrinterPort(sp, "x");
  ASSERT_FALSE(port);
  EXPECT_TRUE(port.error().is(unbound));
}

TEST(EnumPrinters, AFailedSecondCallIsAnErrorWithTheSystemCause) {
  // The size changes between the two calls (a printer was added): the
  // second call fails and is not retried.
  struct Growing : FakeSpooler {
    SpoolResult EnumPrinters(std::uint32_t flags, std::uint32_t level, std::byte* buf, std::uint32_t size,
                             std::uint32_t* needed, std::uint32_t* returned) override {
      if (buf != nullptr) printers.push_back(FakePrinter{u"new one"});
      return FakeSpooler::EnumPrinters(flags, level, buf, size, needed, returned);
    }
  };
  Growing sp;
  sp.printers = {FakePrinter{u"A"}};
  auto names = EnumPrinters(sp);
  ASSERT_FALSE(names);
  EXPECT_EQ(names.error().text(), "EnumPrinters failed: " + systemErrorText(kErrorInsufficientBuffer));
  EXPECT_EQ(names.error().code(), kErrorInsufficientBuffer);
  EXPECT_EQ(sp.calls.size(), 2u);

  Growing sp2;
  sp2.printers = {FakePrinter{u"A"}};
  auto port = GetPrinterPort(sp2, "A");
  ASSERT_FALSE(port);
  EXPECT_EQ(port.error().text(), "EnumPrinters failed: " + systemErrorText(kErrorInsufficientBuffer));
}

TEST(EnumPrinters, ReadsAtMostTheLimitOfRecords) {
  FakeSpooler sp;
  for (std::size_t i = 0; i < kMaxPrinters + 5; ++i) {
    sp.printers.push_back(FakePrinter{std::u16string(1, static_cast<char16_t>(u'a' + i % 26))});
  }
  auto names = EnumPrinters(sp);
  ASSERT_TRUE(names);
  EXPECT_EQ(names->size(), kMaxPrinters);
}

TEST(EnumPrinters, ACountBeyondTheBufferReadsOnlyWhatItHolds) {
  struct Overcounting : FakeSpooler {
    SpoolResult EnumPrinters(std::uint32_t flags, std::uint32_t level, std::byte* buf, std::uint32_t size,
                             std::uint32_t* needed, std::uint32_t* returned) override {
      SpoolResult r = FakeSpooler::EnumPrinters(flags, level, buf, size, needed, returned);
      if (buf != nullptr) *returned = 1000;
      return r;
    }
  };
  Overcounting sp;
  sp.printers = {FakePrinter{u"A"}, FakePrinter{u"B"}};
  auto names = EnumPrinters(sp);
  ASSERT_TRUE(names);
  // Two records and their short strings: room for no third record.
  EXPECT_EQ(names->size(), 2u);
  EXPECT_EQ((*names)[0], "A");
  EXPECT_EQ((*names)[1], "B");
}

TEST(GetPrinterPort, FirstExactMatchGivesItsPort) {
  FakeSpooler sp;
  sp.printers = {FakePrinter{u"Receipt", u"USB001"}, FakePrinter{u"receipt", u"USB002"},
                 FakePrinter{u"Receipt ", u"USB003"}, FakePrinter{u"Receipt", u"USB004"},
                 FakePrinter{u"No port", std::nullopt}, FakePrinter{std::nullopt, u"LPT1:"},
                 FakePrinter{u"K\u00fcche", u"USB005,USB006"}};
  struct Case {
    std::string name;
    std::string port;  // empty with error set
    std::string error;
  } cases[] = {
      {"Receipt", "USB001", ""},
      {"receipt", "USB002", ""},
      {"Receipt ", "USB003", ""},
      {"RECEIPT", "", "printer not found"},
      {" Receipt", "", "printer not found"},
      {"No port", "", ""},
      {"K\xC3\xBC" "che", "USB005,USB006", ""},
      // A record without a name reads as "", so it is found by "".
      {"", "LPT1:", ""},
  };
  for (const auto& c : cases) {
    auto port = GetPrinterPort(sp, c.name);
    if (c.error.empty()) {
      ASSERT_TRUE(port) << c.name << ": " << port.error().text();
      EXPECT_EQ(*port, c.port) << c.name;
    } else {
      ASSERT_FALSE(port) << c.name;
      EXPECT_EQ(port.error().text(), c.error);
      EXPECT_TRUE(port.error().is(ErrPrinterNotFound));
    }
  }
}

}  // namespace
}  // namespace tessary::winspool

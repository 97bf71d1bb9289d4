#include "winspool/printers.h"

#include <gtest/gtest.h>

#include <algorithm>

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

TEST(EnumPrinters, NoSizeMeansNoPrinters) {
  for (bool sizingFails : {false, true}) {
    NothingNeeded sp;
    sp.sizingFails = sizingFails;
    auto names = EnumPrinters(sp);
    ASSERT_TRUE(names) << names.error().text();
    EXPECT_TRUE(names->empty());
    // The sizing call is not repeated.
    EXPECT_EQ(sp.calls.size(), 1u);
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
    SpoolResult OpenPrinter(const char16_t*, PrinterHandle*) override { return SpoolResult{0, 0, e}; }
  };
  Unbound sp;
  sp.e = unbound;
  auto names = EnumPrinters(sp);
  ASSERT_FALSE(names);
  EXPECT_EQ(names.error().text(), "EnumPrinters failed: " + unbound.text());
  EXPECT_TRUE(names.error().is(unbound));
  auto port = GetPrinterPort(sp, "x");
  ASSERT_FALSE(port);
  EXPECT_EQ(port.error().text(), "OpenPrinter failed: " + unbound.text());
  EXPECT_TRUE(port.error().is(unbound));
}

// Adds a printer whenever a list is read, the first `times` times: the
// buffer sized just before is then too small.
struct Growing : FakeSpooler {
  int times = 1;
  SpoolResult EnumPrinters(std::uint32_t flags, std::uint32_t level, std::byte* buf, std::uint32_t size,
                           std::uint32_t* needed, std::uint32_t* returned) override {
    if (buf != nullptr && times > 0) {
      --times;
      printers.push_back(FakePrinter{u"new " + std::u16string(1, static_cast<char16_t>(u'0' + printers.size()))});
    }
    return FakeSpooler::EnumPrinters(flags, level, buf, size, needed, returned);
  }
};

TEST(EnumPrinters, APrinterAddedBetweenTheTwoCallsIsListedAfterSizingAgain) {
  for (int times : {1, 3}) {
    SCOPED_TRACE(times);
    Growing sp;
    sp.times = times;
    sp.printers = {FakePrinter{u"A"}};
    auto names = EnumPrinters(sp);
    ASSERT_TRUE(names) << names.error().text();
    EXPECT_EQ(names->size(), 1u + times);
    EXPECT_EQ(names->back(), "new " + std::to_string(times));
    EXPECT_EQ(sp.calls.size(), 2u * (times + 1));
  }
}

TEST(EnumPrinters, AListThatKeepsGrowingOrASecondCallThatFailsOtherwiseIsAnError) {
  Growing growing;
  growing.times = 100;
  growing.printers = {FakePrinter{u"A"}};
  auto names = EnumPrinters(growing);
  ASSERT_FALSE(names);
  EXPECT_EQ(names.error().text(), "EnumPrinters failed: " + systemErrorText(kErrorInsufficientBuffer));
  EXPECT_EQ(names.error().code(), kErrorInsufficientBuffer);
  EXPECT_EQ(growing.calls.size(), 2u * kSizingAttempts);

  // Any other failure of the read is not retried.
  struct FailingRead : FakeSpooler {
    SpoolResult EnumPrinters(std::uint32_t flags, std::uint32_t level, std::byte* buf, std::uint32_t size,
                             std::uint32_t* needed, std::uint32_t* returned) override {
      SpoolResult r = FakeSpooler::EnumPrinters(flags, level, buf, size, needed, returned);
      return buf == nullptr ? r : SpoolResult{0, 1722};
    }
  };
  FailingRead failing;
  failing.printers = {FakePrinter{u"A"}};
  names = EnumPrinters(failing);
  ASSERT_FALSE(names);
  EXPECT_EQ(names.error().text(), "EnumPrinters failed: " + systemErrorText(1722));
  EXPECT_EQ(failing.calls.size(), 2u);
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

TEST(GetPrinterPort, OpensTheOnePrinterAndReadsItsPort) {
  struct Case {
    std::string name;
    std::string port;  // the whole port string, when found
    std::string error;
  } cases[] = {
      {"Receipt", "USB001", ""},
      // The spooler finds a printer whatever the letter case.
      {"RECEIPT", "USB001", ""},
      {"Pooled", "USB002,USB003", ""},
      {"No port", "", ""},
      {"K\xC3\xBC" "che", "LPT1:", ""},
      {"Receipt ", "", "printer not found"},
      {"Missing", "", "printer not found"},
      {"", "", "no printer name given"},
      {std::string("Rec\0eipt", 8), "", "invalid argument"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSpooler sp;
    sp.printers = {FakePrinter{u"Other", u"COM1:"}, FakePrinter{u"Receipt", u"USB001"},
                   FakePrinter{u"Pooled", u"USB002,USB003"}, FakePrinter{u"No port", std::nullopt},
                   FakePrinter{u"K\u00fcche", u"LPT1:"}};
    auto port = GetPrinterPort(sp, c.name);
    if (c.error.empty()) {
      ASSERT_TRUE(port) << port.error().text();
      EXPECT_EQ(*port, c.port);
      EXPECT_EQ(sp.calls, (std::vector<std::string>{"OpenPrinter", "GetPrinter", "GetPrinter", "ClosePrinter"}));
    } else {
      ASSERT_FALSE(port);
      EXPECT_EQ(port.error().text(), c.error);
      EXPECT_EQ(std::count(sp.calls.begin(), sp.calls.end(), "GetPrinter"), 0);
    }
    // The other printers, and their servers, are never asked.
    EXPECT_EQ(std::count(sp.calls.begin(), sp.calls.end(), "EnumPrinters"), 0);
  }
}

TEST(GetPrinterPort, OnlyNoSuchPrinterIsNotFound) {
  struct Case {
    std::uint32_t code;
    std::string error;
  } cases[] = {
      {kErrorInvalidPrinterName, "printer not found"},
      {testing::kErrorAccessDenied, "OpenPrinter failed: " + systemErrorText(testing::kErrorAccessDenied)},
      {1722, "OpenPrinter failed: " + systemErrorText(1722)},  // RPC_S_SERVER_UNAVAILABLE
      {kErrorInsufficientBuffer, "OpenPrinter failed: " + systemErrorText(kErrorInsufficientBuffer)},
  };
  for (const auto& c : cases) {
    FakeSpooler sp;
    sp.printers = {FakePrinter{u"Receipt"}};
    sp.failing = {"OpenPrinter"};
    sp.failCode = c.code;
    auto port = GetPrinterPort(sp, "Receipt");
    ASSERT_FALSE(port);
    EXPECT_EQ(port.error().text(), c.error);
    EXPECT_EQ(port.error().is(ErrPrinterNotFound), c.code == kErrorInvalidPrinterName);
    EXPECT_EQ(sp.calls, std::vector<std::string>{"OpenPrinter"});
  }
}

TEST(GetPrinterPort, AFailingGetPrinterIsAnErrorAndThePrinterIsClosed) {
  FakeSpooler sp;
  sp.printers = {FakePrinter{u"Receipt"}};
  sp.failing = {"GetPrinter"};
  auto port = GetPrinterPort(sp, "Receipt");
  ASSERT_FALSE(port);
  EXPECT_EQ(port.error().text(), "GetPrinter failed: " + systemErrorText(31));
  EXPECT_EQ(sp.calls, (std::vector<std::string>{"OpenPrinter", "GetPrinter", "ClosePrinter"}));
}

TEST(GetPrinterInfo2, ARecordThatGrowsBetweenTheCallsIsSizedAgain) {
  // The port is renamed to a longer one between sizing and reading, for
  // the first `times` reads.
  struct Renamed : FakeSpooler {
    int times = 0;
    SpoolResult GetPrinter(PrinterHandle h, std::uint32_t level, std::byte* buf, std::uint32_t size,
                           std::uint32_t* needed) override {
      if (buf != nullptr && times > 0) {
        --times;
        *printers[0].port += u",USB009";
      }
      return FakeSpooler::GetPrinter(h, level, buf, size, needed);
    }
  };
  for (int times : {1, kSizingAttempts - 1, kSizingAttempts}) {
    SCOPED_TRACE(times);
    Renamed sp;
    sp.times = times;
    sp.printers = {FakePrinter{u"Receipt", u"USB001"}};
    auto port = GetPrinterPort(sp, "Receipt");
    EXPECT_EQ(std::count(sp.calls.begin(), sp.calls.end(), "GetPrinter"), 2 * std::min(times + 1, kSizingAttempts));
    if (times < kSizingAttempts) {
      ASSERT_TRUE(port) << port.error().text();
      std::string want = "USB001";
      for (int i = 0; i < times; ++i) want += ",USB009";
      EXPECT_EQ(*port, want);
    } else {
      ASSERT_FALSE(port);
      EXPECT_EQ(port.error().text(), "GetPrinter failed: " + systemErrorText(kErrorInsufficientBuffer));
    }
  }
}

}  // namespace
}  // namespace tessary::winspool

#include "winspool/raw.h"

#include <gtest/gtest.h>

#include <numeric>

#include "winspool/fake_spooler.h"
#include "winspool/printing.h"

namespace tessary::winspool {
namespace {

using testing::FakePrinter;
using testing::FakeSpooler;
using Calls = std::vector<std::string>;

std::vector<std::uint8_t> allBytes() {
  std::vector<std::uint8_t> v(256);
  std::iota(v.begin(), v.end(), 0);
  return v;
}

FakeSpooler receiptPrinter() {
  FakeSpooler sp;
  sp.printers = {FakePrinter{u"Receipt"}};
  return sp;
}

TEST(PrintRaw, SendsTheBytesAsOneRawDocumentAndClosesInReverseOrder) {
  FakeSpooler sp = receiptPrinter();
  auto data = allBytes();
  EXPECT_FALSE(PrintRaw(sp, "Receipt", data));
  EXPECT_EQ(sp.document, data);
  EXPECT_EQ(sp.docName, u"Tessary Raw Print");
  EXPECT_EQ(sp.dataType, u"RAW");
  EXPECT_FALSE(sp.outputFile.has_value());
  EXPECT_EQ(sp.calls, (Calls{"OpenPrinter", "StartDocPrinter", "StartPagePrinter", "WritePrinter", "EndPagePrinter",
                             "EndDocPrinter", "ClosePrinter"}));
  EXPECT_EQ(sp.writeSizes, std::vector<std::uint32_t>{256});
}

TEST(PrintRaw, EachFailureClosesWhatWasOpenedAndAbortsAStartedDocument) {
  const std::string sys = systemErrorText(31);
  struct Case {
    std::string failing;
    std::string error;
    Calls calls;
  } cases[] = {
      {"OpenPrinter", "OpenPrinter failed: " + sys, {"OpenPrinter"}},
      {"StartDocPrinter", "StartDocPrinter failed: " + sys, {"OpenPrinter", "StartDocPrinter", "ClosePrinter"}},
      {"StartPagePrinter",
       "StartPagePrinter failed: " + sys,
       {"OpenPrinter", "StartDocPrinter", "StartPagePrinter", "AbortPrinter", "ClosePrinter"}},
      {"WritePrinter",
       "WritePrinter failed: " + sys,
       {"OpenPrinter", "StartDocPrinter", "StartPagePrinter", "WritePrinter", "EndPagePrinter", "AbortPrinter",
        "ClosePrinter"}},
      // A document that could not be ended may or may not reach the
      // printer; it is aborted and the failure reported, so the agent's
      // retry cannot print the receipt twice.
      {"EndDocPrinter",
       "EndDocPrinter failed: " + sys,
       {"OpenPrinter", "StartDocPrinter", "StartPagePrinter", "WritePrinter", "EndPagePrinter", "EndDocPrinter",
        "AbortPrinter", "ClosePrinter"}},
      // Closing calls do not change the outcome.
      {"EndPagePrinter",
       "",
       {"OpenPrinter", "StartDocPrinter", "StartPagePrinter", "WritePrinter", "EndPagePrinter", "EndDocPrinter",
        "ClosePrinter"}},
      {"ClosePrinter",
       "",
       {"OpenPrinter", "StartDocPrinter", "StartPagePrinter", "WritePrinter", "EndPagePrinter", "EndDocPrinter",
        "ClosePrinter"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failing);
    FakeSpooler sp = receiptPrinter();
    sp.failing = {c.failing};
    Error err = PrintRaw(sp, "Receipt", allBytes());
    EXPECT_EQ(err.text(), c.error);
    if (err) {
      EXPECT_EQ(err.code(), 31u);
    }
    EXPECT_EQ(sp.calls, c.calls);
  }
}

TEST(PrintRaw, AMissingPrinterGivesTheSystemTextAndNoClosingCall) {
  FakeSpooler sp = receiptPrinter();
  Error err = PrintRaw(sp, "Nope", allBytes());
  EXPECT_EQ(err.text(), "OpenPrinter failed: " + systemErrorText(testing::kErrorInvalidPrinterName));
  EXPECT_EQ(sp.calls, Calls{"OpenPrinter"});
}

TEST(PrintRaw, BadNamesFailBeforeTheSpoolerIsCalled) {
  struct Case {
    std::string name;
    Error want;
  } cases[] = {{std::string("Rec\0eipt", 8), ErrInvalidArgument}, {"", ErrNoPrinterName}};
  for (const auto& c : cases) {
    FakeSpooler sp = receiptPrinter();
    Error err = PrintRaw(sp, c.name, allBytes());
    EXPECT_TRUE(err.is(c.want)) << err.text();
    EXPECT_TRUE(sp.calls.empty());
  }
  EXPECT_EQ(ErrInvalidArgument.text(), "invalid argument");
}

TEST(PrintRaw, AnEmptyJobIsOneEmptyPageWrittenWithANullPointer) {
  FakeSpooler sp = receiptPrinter();
  // A spooler may report 0 written for 0 bytes: that is not "took nothing".
  EXPECT_FALSE(PrintRaw(sp, "Receipt", {}));
  EXPECT_EQ(sp.writeSizes, std::vector<std::uint32_t>{0});
  EXPECT_EQ(sp.nullData, std::vector<bool>{true});
  EXPECT_EQ(sp.calls.back(), "ClosePrinter");
  EXPECT_EQ(sp.calls[sp.calls.size() - 2], "EndDocPrinter");
}

TEST(PrintRaw, ShortWritesAreContinuedUntilEveryByteIsTaken) {
  FakeSpooler sp = receiptPrinter();
  sp.writeLimit = 100;
  auto data = allBytes();
  EXPECT_FALSE(PrintRaw(sp, "Receipt", data));
  EXPECT_EQ(sp.document, data);
  EXPECT_EQ(sp.writeSizes, (std::vector<std::uint32_t>{256, 156, 56}));
}

TEST(PrintRaw, ASpoolerThatReportsNoCountTookTheWholeWrite) {
  FakeSpooler sp = receiptPrinter();
  sp.reportCount = false;
  auto data = allBytes();
  EXPECT_FALSE(PrintRaw(sp, "Receipt", data));
  EXPECT_EQ(sp.document, data);
  EXPECT_EQ(sp.writeSizes, std::vector<std::uint32_t>{256});
}

TEST(PrintRaw, AWriteThatTakesNothingFailsAndAbortsInsteadOfLooping) {
  FakeSpooler sp = receiptPrinter();
  sp.writeLimit = 0;
  Error err = PrintRaw(sp, "Receipt", allBytes());
  EXPECT_EQ(err.text(), "WritePrinter failed: the spooler took no bytes");
  EXPECT_TRUE(err.is(ErrNothingWritten));
  EXPECT_EQ(sp.writeSizes.size(), 1u);
  EXPECT_EQ(sp.calls, (Calls{"OpenPrinter", "StartDocPrinter", "StartPagePrinter", "WritePrinter", "EndPagePrinter",
                             "AbortPrinter", "ClosePrinter"}));
}

TEST(PrintRaw, AFailureAfterAPartialWriteAbortsTheDocument) {
  struct FailsSecondWrite : FakeSpooler {
    SpoolResult WritePrinter(PrinterHandle h, const void* data, std::uint32_t size, std::uint32_t* written) override {
      if (!writeSizes.empty()) failing.insert("WritePrinter");
      return FakeSpooler::WritePrinter(h, data, size, written);
    }
  };
  FailsSecondWrite sp;
  sp.printers = {FakePrinter{u"Receipt"}};
  sp.writeLimit = 200;
  Error err = PrintRaw(sp, "Receipt", allBytes());
  EXPECT_EQ(err.text(), "WritePrinter failed: " + systemErrorText(31));
  EXPECT_EQ(sp.document.size(), 200u);
  EXPECT_EQ(std::count(sp.calls.begin(), sp.calls.end(), "EndDocPrinter"), 0);
  EXPECT_EQ(std::count(sp.calls.begin(), sp.calls.end(), "AbortPrinter"), 1);
}

TEST(PrintRaw, A16MiBJobArrivesWhole) {
  FakeSpooler sp = receiptPrinter();
  std::vector<std::uint8_t> data(16 << 20);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7 + (i >> 13));
  EXPECT_FALSE(PrintRaw(sp, "Receipt", data));
  EXPECT_EQ(sp.document, data);
  EXPECT_EQ(sp.writeSizes, std::vector<std::uint32_t>{16u << 20});
}

}  // namespace
}  // namespace tessary::winspool

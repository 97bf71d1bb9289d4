// The spooler binding against Wine's real spooler, whose printers are the
// queues of the private CUPS server the test fixture started: raw printing
// arrives at the socket printer behind a queue byte for byte.
#include <winsock2.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "agent/agent_files.h"
#include "base/text.h"
#include "winspool/confirm.h"
#include "winspool/printers.h"
#include "winspool/raw.h"
#include "winspool/rig_windows.h"
#include "winspool/spooler_windows.h"

namespace tessary::winspool {
namespace {

using namespace std::chrono_literals;
using testing::rigQueue;
using testing::SocketPrinter;

constexpr Duration kBound = 60s;

class SpoolerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string rig = testagent::windowsPath(TESSARY_PRINTER_RIG);
    auto q = rigQueue(rig, "raw");
    ASSERT_TRUE(q) << "no queue in " << rig << " (tests/winspool/printer_rig.py cups-start)";
    queue = *q;
    printer = std::make_unique<SocketPrinter>(queue.port);
    ASSERT_FALSE(printer->error()) << printer->error().text();
  }

  // Prints and returns what the socket printer received.
  std::string printAndReceive(std::span<const std::uint8_t> data) {
    Error err = PrintRaw(winspoolDrv(), queue.name, data);
    EXPECT_FALSE(err) << err.text();
    if (err) return {};
    auto job = printer->nextJob(kBound);
    EXPECT_TRUE(job) << "nothing reached the socket printer";
    return job.value_or("");
  }

  testing::Queue queue;
  std::unique_ptr<SocketPrinter> printer;
};

std::string text(std::span<const std::uint8_t> b) { return std::string(b.begin(), b.end()); }

TEST_F(SpoolerTest, TheQueuesAreListedAndTheirPortsFound) {
  auto names = EnumPrinters(winspoolDrv());
  ASSERT_TRUE(names) << names.error().text();
  EXPECT_NE(std::find(names->begin(), names->end(), queue.name), names->end());
  auto port = GetPrinterPort(winspoolDrv(), queue.name);
  ASSERT_TRUE(port) << port.error().text();
  // Wine's spooler reaches a CUPS queue through a port of this form.
  EXPECT_EQ(*port, "CUPS:" + queue.name);
}

TEST_F(SpoolerTest, RawBytesArriveUnchanged) {
  std::vector<std::uint8_t> all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<std::uint8_t>(i);
  EXPECT_EQ(printAndReceive(all), text(all));

  std::vector<std::uint8_t> big(1 << 20);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 131 + (i >> 11));
  std::string got = printAndReceive(big);
  EXPECT_EQ(got.size(), big.size());
  EXPECT_TRUE(got == text(big)) << "1 MiB job differs";
}

TEST_F(SpoolerTest, AnEmptyJobIsAcceptedAndTheNextJobArrivesWhole) {
  EXPECT_FALSE(PrintRaw(winspoolDrv(), queue.name, {}));
  const std::uint8_t receipt[] = {0x1B, 0x40, 'o', 'k', '\n'};
  // An empty document reaches the printer as nothing at all, or as an
  // empty job before the next one.
  std::string got = printAndReceive(receipt);
  if (got.empty()) got = printer->nextJob(kBound).value_or("");
  EXPECT_EQ(got, text(receipt));
}

TEST_F(SpoolerTest, BadNamesGetClearErrors) {
  const std::vector<std::uint8_t> data{1, 2, 3};
  struct Case {
    std::string name;
    std::string error;
  } cases[] = {
      {"", "no printer name given"},
      {std::string("Rec\0eipt", 8), "invalid argument"},
  };
  for (const auto& c : cases) EXPECT_EQ(PrintRaw(winspoolDrv(), c.name, data).text(), c.error);

  // A missing printer, and one with a name longer than any spooler takes:
  // Windows says ERROR_INVALID_PRINTER_NAME (1801); Wine has been seen to
  // say ERROR_INSUFFICIENT_BUFFER (122) as well.
  for (const std::string& name : {"no such printer " + queue.name, std::string(5000, 'x')}) {
    Error err = PrintRaw(winspoolDrv(), name, data);
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.code() == 1801 || err.code() == 122) << err.code();
    EXPECT_EQ(err.text(), "OpenPrinter failed: " + systemErrorText(err.code()));
  }
  // Nothing was printed by any of them.
  EXPECT_FALSE(printer->nextJob(1s));
}

TEST_F(SpoolerTest, ConfirmationOfAMissingPrinterIsUnverified) {
  auto r = ConfirmPrintJob(winspoolDrv(), realPacer(), "no such printer " + queue.name, 0, 1000);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->Status, "unverified");
  EXPECT_EQ(r->Reason, "Cannot query printer: " + systemErrorText(1801));
}

TEST_F(SpoolerTest, ConfirmationWithoutAJobListIsUnverifiedAtTheLimit) {
  // Wine's spooler cannot list jobs (EnumJobsW fails without a reason), so
  // nothing can be confirmed and nothing is deleted.
  auto start = Clock::now();
  auto r = ConfirmPrintJob(winspoolDrv(), realPacer(), queue.name, 0, 500, ConfirmSettings{50ms});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, (ConfirmResult{"unverified", "Cannot list print jobs: the spooler failed without giving a reason"}));
  EXPECT_GE(Clock::now() - start, 500ms);
}

TEST(SpoolerBinding, AMissingLibraryOrProcedureIsAnErrorNamingIt) {
  struct Case {
    std::string library;
    std::string cause;
  } cases[] = {
      {"tessary-no-such-spooler.drv", "cannot load tessary-no-such-spooler.drv: "},
      {"kernel32.dll", "cannot find OpenPrinterW in kernel32.dll: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.library);
    auto spooler = bindSpooler(c.library);
    Error err = PrintRaw(*spooler, "Receipt", std::vector<std::uint8_t>{1});
    EXPECT_TRUE(err.text().starts_with("OpenPrinter failed: " + c.cause)) << err.text();
    auto r = ConfirmPrintJob(*spooler, realPacer(), "Receipt", 0, 1000);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Status, "unverified");
    EXPECT_NE(r->Reason.find(c.library), std::string::npos) << r->Reason;
  }
  auto names = EnumPrinters(*bindSpooler("kernel32.dll"));
  ASSERT_FALSE(names);
  EXPECT_TRUE(names.error().text().starts_with("EnumPrinters failed: cannot find EnumPrintersW in kernel32.dll: "))
      << names.error().text();
}

TEST_F(SpoolerTest, FirstCallsFromSeveralTasksAtOnceAllWork) {
  auto spooler = bindSpooler("winspool.drv");
  Event go;
  std::vector<Expected<std::vector<std::string>>> lists(6, fail(Error::make("not run")));
  {
    std::vector<std::jthread> tasks;
    for (std::size_t i = 0; i < lists.size(); ++i) {
      tasks.emplace_back([&, i] {
        go.wait();
        lists[i] = EnumPrinters(*spooler);
      });
    }
    go.fire();
  }
  for (const auto& l : lists) {
    ASSERT_TRUE(l) << l.error().text();
    EXPECT_NE(std::find(l->begin(), l->end(), queue.name), l->end());
  }
}

}  // namespace
}  // namespace tessary::winspool

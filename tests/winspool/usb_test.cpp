#include "winspool/usb.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <thread>

#include "base/text.h"
#include "winspool/fake_devices.h"
#include "winspool/fake_pacer.h"
#include "winspool/printers.h"
#include "winspool/fake_spooler.h"

namespace tessary::winspool {
namespace {

using namespace std::chrono_literals;
using testing::blocks;
using testing::bytes;
using testing::dword;
using testing::FakeDevices;
using testing::FakeInterface;
using testing::FakePrinter;
using testing::FakeSpooler;
using testing::qword;
using testing::readError;
using testing::sz;
using testing::timeout;

const std::u16string kKey1 = u"##?#USB#VID_0519&PID_2013#0001#{28d78fad-5a12-11d1-ae5b-0000f803a8c2}";
const std::u16string kPath1 = u"\\\\?\\USB#VID_0519&PID_2013#0001#{28d78fad-5a12-11d1-ae5b-0000f803a8c2}";
const std::u16string kKey2 = u"##?#USB#VID_04B8&PID_0202#5&2#{28d78fad-5a12-11d1-ae5b-0000f803a8c2}";
const std::u16string kPath2 = u"\\\\?\\USB#VID_04B8&PID_0202#5&2#{28d78fad-5a12-11d1-ae5b-0000f803a8c2}";

const USBPrinterStatus kReady{true, "", true};
const USBPrinterStatus kUnresponsive{false, "printer is unresponsive (busy, offline, or cover open)", false};

FakeInterface usbInterface(std::u16string key, std::uint32_t port) {
  return FakeInterface{std::move(key), {{u"Base Name", sz(u"USB")}, {u"Port Number", dword(port)}}};
}

// A printer "Receipt" on USB001 whose device answers with the given reads.
// Time moves only in the query's pauses.
struct Rig {
  FakeSpooler spooler;
  FakeDevices devices;
  testing::FakePacer pacer;
  USBSettings settings;

  explicit Rig(std::deque<testing::ReadStep> reads = {}, std::u16string port = u"USB001") {
    spooler.printers = {FakePrinter{u"Receipt", std::move(port)}};
    devices.interfaces = {usbInterface(kKey1, 1)};
    devices.devices[kPath1].reads = std::move(reads);
  }

  Expected<USBPrinterStatus> query(std::int64_t timeoutMs = 1000, std::string_view name = "Receipt") {
    return USBStatusQuery(spooler, devices, pacer, Context::background(), name, timeoutMs, settings);
  }
};

TEST(ClassifyStatus, TheDecisionTableInOrder) {
  using Reply = std::array<std::uint8_t, 4>;
  struct Case {
    std::size_t received;
    Reply reply;
    USBPrinterStatus want;
  } cases[] = {
      {4, {0x12, 0x12, 0x12, 0x12}, kReady},
      {0, {0x12, 0x12, 0x12, 0x12}, kUnresponsive},
      {3, {0x12, 0x12, 0x12, 0x12}, kUnresponsive},
      {4, {0x12, 0x12, 0x12, 0x13}, {false, "unrecognized status reply", false}},
      {4, {0x92, 0x12, 0x12, 0x12}, {false, "unrecognized status reply", false}},
      {4, {0x10, 0x12, 0x12, 0x12}, {false, "unrecognized status reply", false}},
      {4, {0x12, 0x02, 0x12, 0x12}, {false, "unrecognized status reply", false}},
      // Bits outside the fixed ones and the tested ones change nothing.
      {4, {0x16, 0x12, 0x12, 0x1E}, kReady},
      {4, {0x1A, 0x12, 0x12, 0x12}, {false, "offline", true}},
      {4, {0x12, 0x16, 0x12, 0x12}, {false, "cover is open", true}},
      {4, {0x12, 0x16, 0x12, 0x72}, {false, "cover is open", true}},
      {4, {0x12, 0x12, 0x12, 0x72}, {false, "out of paper or the cover is open", true}},
      {4, {0x12, 0x12, 0x12, 0x32}, {false, "out of paper or the cover is open", true}},
      {4, {0x12, 0x32, 0x12, 0x12}, {false, "out of paper or the cover is open", true}},
      {4, {0x1A, 0x32, 0x1A, 0x12}, {false, "out of paper or the cover is open", true}},
      {4, {0x12, 0x12, 0x1A, 0x12}, {false, "reporting an auto-cutter error", true}},
      {4, {0x12, 0x12, 0x7A, 0x12}, {false, "reporting an auto-cutter error", true}},
      {4, {0x12, 0x12, 0x32, 0x12}, {false, "reporting an error", true}},
      {4, {0x12, 0x12, 0x52, 0x12}, {false, "reporting an error", true}},
      {4, {0x1A, 0x52, 0x12, 0x12}, {false, "reporting an error", true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.received << " " << std::hex << int(c.reply[0]) << " " << int(c.reply[1])
                                      << " " << int(c.reply[2]) << " " << int(c.reply[3]));
    EXPECT_EQ(classifyStatus(c.received, c.reply), c.want);
  }
}

TEST(USBStatusQuery, AReadyPrinterIsAskedTheFourRequestsOnce) {
  Rig rig({bytes({0x12, 0x12, 0x12, 0x12})});
  auto s = rig.query();
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(*s, kReady);
  EXPECT_EQ(rig.devices.written, std::vector<std::uint8_t>(kStatusQuery.begin(), kStatusQuery.end()));
  EXPECT_EQ(rig.devices.classKeyPath, kUsbPrinterClassKey);
  EXPECT_EQ(kUsbPrinterClassKey.size(), 85u);
  // The device is closed before the class key.
  EXPECT_EQ(rig.devices.events,
            (std::vector<std::string>{"open class key", "open params", "close params", "open device", "write", "read",
                                      "close device", "close class key"}));
}

TEST(USBStatusQuery, TheReplyIsAssembledUntilFourBytesOrAFailure) {
  struct Case {
    std::string name;
    std::deque<testing::ReadStep> reads;
    const USBPrinterStatus* want;
    std::vector<std::size_t> readSizes;
  };
  const USBPrinterStatus offline{false, "offline", true};
  const Case cases[] = {
      {"two pieces", {bytes({0x1A, 0x12}), bytes({0x12, 0x12})}, &offline, {4, 2}},
      {"one at a time", {bytes({0x12}), bytes({0x12}), bytes({0x12}), bytes({0x12})}, &kReady, {4, 3, 2, 1}},
      {"three then silence", {bytes({0x12, 0x12, 0x12}), timeout()}, &kUnresponsive, {4, 1}},
      {"silence", {timeout()}, &kUnresponsive, {4}},
      {"read error", {bytes({0x12, 0x12}), readError(31)}, &kUnresponsive, {4, 2}},
      {"an empty read then silence", {bytes({0x12}), bytes({}), timeout()}, &kUnresponsive, {4, 3, 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(c.reads);
    auto s = rig.query();
    ASSERT_TRUE(s) << s.error().text();
    EXPECT_EQ(*s, *c.want);
    EXPECT_EQ(rig.devices.readSizes, c.readSizes);
  }
}

TEST(USBStatusQuery, ALimitOfZeroOrLessWritesButReadsNothing) {
  for (std::int64_t limit : {0LL, -1LL, -5000LL}) {
    Rig rig({bytes({0x12, 0x12, 0x12, 0x12})});
    auto s = rig.query(limit);
    ASSERT_TRUE(s);
    EXPECT_EQ(*s, kUnresponsive);
    EXPECT_EQ(rig.devices.written.size(), 12u);
    EXPECT_TRUE(rig.devices.readSizes.empty());
  }
}

TEST(USBStatusQuery, AWriteThatFailsIsAnErrorAndOneThatTimesOutIsNoReply) {
  Rig failing({bytes({0x12, 0x12, 0x12, 0x12})});
  failing.devices.devices[kPath1].write = Transfer{0, Error::system(31)};
  auto s = failing.query();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "cannot write status query: " + systemErrorText(31));

  Rig stuck({bytes({0x12, 0x12, 0x12, 0x12})});
  stuck.devices.devices[kPath1].write = Transfer{0, {}, true};
  s = stuck.query();
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(*s, kUnresponsive);
  EXPECT_TRUE(stuck.devices.readSizes.empty());
}

TEST(USBStatusQuery, OnlyPortsBeginningWithUSBAreQueried) {
  for (std::u16string port : {u"usb001", u"LPT1:", u"", u"US", u"COM3:", u"CUPS:Receipt"}) {
    Rig rig({}, port);
    auto s = rig.query();
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().text(), "unsupported: port '" + toUtf8(port) + "' is not a USB port");
    EXPECT_TRUE(rig.devices.events.empty());
  }
}

TEST(USBStatusQuery, PortLookupErrorsPassUnchanged) {
  Rig rig;
  auto s = rig.query(1000, "Other");
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().is(ErrPrinterNotFound));
  EXPECT_EQ(s.error().text(), "printer not found");
}

TEST(USBStatusQuery, TheWordsTheOperationsLookForAppearOnlyWhereMeant) {
  struct Case {
    std::string name;
    std::function<void(Rig&)> setup;
    std::string error;
  } cases[] = {
      {"class key", [](Rig& r) { r.devices.classKeyError = 5; },
       "could not open USB DeviceClasses: " + systemErrorText(5)},
      {"no candidate", [](Rig& r) { r.devices.interfaces.clear(); },
       "disconnected: not connected (unplugged or powered off?)"},
      {"cannot open", [](Rig& r) { r.devices.openErrors[kPath1] = 2; },
       "disconnected: cannot open USB device: " + systemErrorText(2)},
      {"unsupported", [](Rig& r) { r.spooler.printers[0].port = u"LPT1:"; },
       "unsupported: port 'LPT1:' is not a USB port"},
  };
  for (const auto& c : cases) {
    Rig rig;
    c.setup(rig);
    auto s = rig.query();
    ASSERT_FALSE(s) << c.name;
    EXPECT_EQ(s.error().text(), c.error);
    const std::string& t = s.error().text();
    bool disconnected = t.find("disconnected") != std::string::npos;
    bool unsupported = t.find("unsupported") != std::string::npos;
    EXPECT_EQ(disconnected, c.name == "no candidate" || c.name == "cannot open") << t;
    EXPECT_EQ(unsupported, c.name == "unsupported") << t;
  }
}

TEST(USBStatusQuery, AStaleEntryBeforeTheLiveOneIsPassedOver) {
  Rig rig({bytes({0x12, 0x12, 0x12, 0x12})});
  // kKey2's device is not present: its entry is stale.
  rig.devices.interfaces = {usbInterface(kKey2, 1), usbInterface(kKey1, 1)};
  auto s = rig.query();
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(*s, kReady);
  EXPECT_EQ(rig.devices.opened, (std::vector<std::u16string>{kPath2, kPath1}));

  // When none opens, the last one's error is given.
  Rig none;
  none.devices.interfaces = {usbInterface(kKey1, 1), usbInterface(kKey2, 1)};
  none.devices.openErrors[kPath1] = 5;
  none.devices.openErrors[kPath2] = 31;
  s = none.query();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "disconnected: cannot open USB device: " + systemErrorText(31));
}

TEST(FindCandidates, EntriesNamingThePortInRegistryOrder) {
  FakeDevices d;
  d.interfaces = {
      usbInterface(u"##?#a", 1),
      // Base name and number of every other form.
      FakeInterface{u"##?#b", {{u"Base Name", sz(u"USB", kRegExpandSz)}, {u"Port Number", qword(1)}}},
      FakeInterface{u"##?#c", {{u"Base Name", sz(u"usb")}, {u"Port Number", dword(1)}}},
      FakeInterface{u"##?#d", {{u"Base Name", sz(u"USB ")}, {u"Port Number", dword(1)}}},
      FakeInterface{u"##?#e", {{u"Base Name", sz(u"USB")}, {u"Port Number", sz(u"1")}}},
      FakeInterface{u"##?#f", {{u"Port Number", dword(1)}}},
      FakeInterface{u"##?#g", {{u"Base Name", sz(u"USB", 7)}, {u"Port Number", dword(1)}}},
      // Unopenable parameters are skipped.
      FakeInterface{u"##?#h", {{u"Base Name", sz(u"USB")}, {u"Port Number", dword(1)}}, false},
      usbInterface(u"##?#i", 2),
      usbInterface(u"no prefix", 1),
      // Only the first "##?#" is turned back.
      usbInterface(u"x##?#y##?#z", 1),
  };
  EXPECT_EQ(findCandidates(*d.openLocalMachine(u"k").value(), "USB001"),
            (std::vector<std::u16string>{u"\\\\?\\a", u"\\\\?\\b", u"no prefix", u"x\\\\?\\y##?#z"}));
  EXPECT_EQ(findCandidates(*d.openLocalMachine(u"k").value(), "USB002"), std::vector<std::u16string>{u"\\\\?\\i"});
  EXPECT_TRUE(findCandidates(*d.openLocalMachine(u"k").value(), "USB001,USB002").empty());
  EXPECT_TRUE(findCandidates(*d.openLocalMachine(u"k").value(), "USB1").empty());
}

TEST(FindCandidates, ValuesOfTheWrongSizeOrTypeReadAsEmptyAndZero) {
  FakeDevices d;
  testing::RegistryValue shortDword{kRegDword, std::vector<std::byte>(2)};
  testing::RegistryValue longQword{kRegQword, std::vector<std::byte>(12)};
  d.interfaces = {
      FakeInterface{u"##?#a", {{u"Base Name", sz(u"USB")}, {u"Port Number", shortDword}}},
      FakeInterface{u"##?#b", {{u"Base Name", sz(u"USB")}, {u"Port Number", longQword}}},
      FakeInterface{u"##?#c", {{u"Base Name", sz(u"USB")}}},
      // A string value without its terminating NUL, and one with data past it.
      FakeInterface{u"##?#d", {{u"Base Name", testing::RegistryValue{kRegSz, {std::byte{'U'}, std::byte{0}, std::byte{'S'}, std::byte{0}, std::byte{'B'}, std::byte{0}}}}, {u"Port Number", dword(0)}}},
      FakeInterface{u"##?#e", {{u"Base Name", sz(std::u16string(u"USB\0junk", 8))}, {u"Port Number", dword(0)}}},
  };
  EXPECT_EQ(findCandidates(*d.openLocalMachine(u"k").value(), "USB000"),
            (std::vector<std::u16string>{u"\\\\?\\a", u"\\\\?\\b", u"\\\\?\\c", u"\\\\?\\d", u"\\\\?\\e"}));
}

TEST(FindCandidates, AListingThatFailsPartWayKeepsWhatItRead) {
  FakeDevices d;
  d.interfaces = {usbInterface(u"##?#a", 1), usbInterface(u"##?#b", 1), usbInterface(u"##?#c", 1)};
  d.listFailsAt = 2;
  EXPECT_EQ(findCandidates(*d.openLocalMachine(u"k").value(), "USB001"),
            (std::vector<std::u16string>{u"\\\\?\\a", u"\\\\?\\b"}));
}

TEST(UsbPortName, AtLeastThreeDigits) {
  EXPECT_EQ(usbPortName(0), "USB000");
  EXPECT_EQ(usbPortName(1), "USB001");
  EXPECT_EQ(usbPortName(7), "USB007");
  EXPECT_EQ(usbPortName(42), "USB042");
  EXPECT_EQ(usbPortName(999), "USB999");
  EXPECT_EQ(usbPortName(1234), "USB1234");
  EXPECT_EQ(usbPortName(0xFFFFFFFFFFFFFFFFull), "USB18446744073709551615");
}

TEST(USBStatusQuery, AnEmptyReadIsNotTheEndOfTheReply) {
  // The USB printing driver completes a read with 0 bytes while the
  // printer has nothing to send yet; the query asks again after a pause.
  const std::deque<testing::ReadStep> silence(1000, bytes({}));
  struct Case {
    std::string name;
    std::deque<testing::ReadStep> reads;
    std::int64_t timeoutMs;
    const USBPrinterStatus* want;
    std::size_t readCount;
    std::vector<Duration> pauses;
  };
  const Case cases[] = {
      {"0 bytes then 4", {bytes({}), bytes({0x12, 0x12, 0x12, 0x12})}, 1000, &kReady, 2, {10ms}},
      {"1 byte then 3", {bytes({0x12}), bytes({0x12, 0x12, 0x12})}, 1000, &kReady, 2, {}},
      {"pieces between empty reads",
       {bytes({0x12}), bytes({}), bytes({}), bytes({0x12, 0x12}), bytes({}), bytes({0x12})},
       1000,
       &kReady,
       6,
       {10ms, 10ms, 10ms}},
      // Reads until the limit, pausing after each; the last pause ends at
      // the limit.
      {"0 bytes until the limit", silence, 95, &kUnresponsive, 10,
       {10ms, 10ms, 10ms, 10ms, 10ms, 10ms, 10ms, 10ms, 10ms, 5ms}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(c.reads);
    rig.settings.emptyReadPause = 10ms;
    auto s = rig.query(c.timeoutMs);
    ASSERT_TRUE(s) << s.error().text();
    EXPECT_EQ(*s, *c.want);
    EXPECT_EQ(rig.devices.readSizes.size(), c.readCount);
    EXPECT_EQ(rig.pacer.pauses, c.pauses);
  }
}

TEST(USBStatusQuery, AnEndedContextEndsEachWaitAtOnce) {
  // Limits that a test run could never wait out: only the context can end
  // the query, wherever it waits.
  struct Case {
    std::string name;
    std::deque<testing::ReadStep> reads;
    bool writeBlocks = false;
    int cancelAtTransfer = 0;  // 1: the write, 2: the first read; 0: the first pause
    std::vector<std::string> events;
  };
  const Case cases[] = {
      {"writing", {}, true, 1, {"write", "close device"}},
      {"reading", {blocks()}, false, 2, {"write", "read", "close device"}},
      {"pausing after an empty read", {bytes({}), bytes({0x12, 0x12, 0x12, 0x12})}, false, 0,
       {"write", "read", "close device"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(c.reads);
    rig.devices.devices[kPath1].writeBlocks = c.writeBlocks;
    testing::WatchedPacer pacer;
    USBSettings settings{1h};
    Event waiting;
    int transfers = 0;
    rig.devices.onTransfer = [&] {
      if (++transfers == c.cancelAtTransfer) waiting.fire();
    };
    const Event& trigger = c.cancelAtTransfer == 0 ? pacer.pausing : waiting;
    auto [ctx, cancel] = Context::withCancel(Context::background());
    std::jthread canceller([&, cancel = cancel] {
      EXPECT_TRUE(trigger.waitUntil(Clock::now() + 60s));
      cancel();
    });
    auto start = Clock::now();
    auto s = USBStatusQuery(rig.spooler, rig.devices, pacer, ctx, "Receipt", 3600 * 1000, settings);
    EXPECT_LT(Clock::now() - start, 1h);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().text(), "status query cancelled: context canceled");
    EXPECT_TRUE(s.error().is(ErrCanceled));
    // What the device saw, up to its closing.
    const auto& ev = rig.devices.events;
    auto opened = std::find(ev.begin(), ev.end(), "open device");
    ASSERT_NE(opened, ev.end());
    EXPECT_EQ(std::vector<std::string>(opened + 1, std::find(opened, ev.end(), "close class key")), c.events);
  }
}

TEST(USBStatusQuery, AContextThatHasEndedAlreadyTouchesNothing) {
  Rig rig({bytes({0x12, 0x12, 0x12, 0x12})});
  auto [ctx, cancel] = Context::withCancel(Context::background());
  cancel();
  auto s = USBStatusQuery(rig.spooler, rig.devices, rig.pacer, ctx, "Receipt", 1000);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "status query cancelled: context canceled");
  EXPECT_TRUE(rig.spooler.calls.empty());
  EXPECT_TRUE(rig.devices.events.empty());
}

TEST(FirstUsbPort, TheFirstUsbEntryOfAPortList) {
  struct Case {
    std::string ports;
    std::optional<std::string> want;
  } cases[] = {
      {"USB001", "USB001"},
      {"USB001,USB002", "USB001"},
      {"LPT1:,USB003", "USB003"},
      {"LPT1:, USB004 ,USB005", "USB004"},
      {" USB006", "USB006"},
      {",,USB007,", "USB007"},
      {"usb001,COM1:,USB008", "USB008"},
      {"USB", "USB"},
      {"LPT1:", std::nullopt},
      {"usb001", std::nullopt},
      {"LPT1:,COM2:", std::nullopt},
      {"", std::nullopt},
      {" , ", std::nullopt},
      {"US,B001", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(firstUsbPort(c.ports), c.want) << "'" << c.ports << "'";
}

TEST(USBStatusQuery, ThePortComesFromTheOnePrinterAsTheSpoolerNamesIt) {
  struct Case {
    std::string asked;
    std::u16string port;
    std::string error;  // empty: the USB001 device answers
  } cases[] = {
      {"Receipt", u"USB001", ""},
      // The spooler matches names without regard to case.
      {"RECEIPT", u"USB001", ""},
      {"receipt", u"USB001", ""},
      {"Receipt", u"USB001,USB002", ""},
      {"Receipt", u"LPT1:,USB001", ""},
      {"Receipt", u"LPT1:, USB001", ""},
      // The first USB port is the one asked, present or not.
      {"Receipt", u"USB002,USB001", "disconnected: not connected (unplugged or powered off?)"},
      {"Receipt", u"LPT1:", "unsupported: port 'LPT1:' is not a USB port"},
      {"Receipt", u"LPT1:,COM2:", "unsupported: port 'LPT1:,COM2:' is not a USB port"},
      {"Receipt ", u"USB001", "printer not found"},
      {"Other", u"USB001", "printer not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.asked + " on " + toUtf8(c.port));
    Rig rig({bytes({0x12, 0x12, 0x12, 0x12})}, c.port);
    auto s = rig.query(1000, c.asked);
    if (c.error.empty()) {
      ASSERT_TRUE(s) << s.error().text();
      EXPECT_EQ(*s, kReady);
      EXPECT_EQ(rig.devices.opened, std::vector<std::u16string>{kPath1});
    } else {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().text(), c.error);
    }
    // One printer is opened and closed; the printer list is never read.
    EXPECT_EQ(std::count(rig.spooler.calls.begin(), rig.spooler.calls.end(), "EnumPrinters"), 0);
    EXPECT_EQ(std::count(rig.spooler.calls.begin(), rig.spooler.calls.end(), "OpenPrinter"), 1);
  }
}

}  // namespace
}  // namespace tessary::winspool

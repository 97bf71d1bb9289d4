// The private pipe against the real named-pipe facility (Wine here): its
// name and security, first-instance creation, accepts and their close, and
// connections with their write deadline and close.
#include <windows.h>

#include <aclapi.h>
#include <sddl.h>
#include <gtest/gtest.h>

#include <thread>

#include "base/reactor.h"
#include "base/slot.h"
#include "base/text.h"
#include "pipe/pipe.h"
#include "platform/handle_windows.h"
#include "platform/security_windows.h"
#include "platform/usage_windows.h"

namespace tessary::pipe {
namespace {

using namespace std::chrono_literals;
using platform::UniqueFile;
using protocol::Stream;

constexpr auto kBound = 20s;

Context bounded() {
  static auto ctx = Context::withTimeout(Context::background(), 1h);
  return ctx.first;
}

Listening listen() {
  auto l = Listen();
  EXPECT_TRUE(l.has_value()) << l.error().text();
  return l ? std::move(*l) : Listening{};
}

// A raw client handle, as the agent would open it; invalid when refused.
UniqueFile openClient(const std::string& path, DWORD access = GENERIC_READ | GENERIC_WRITE) {
  return UniqueFile(::CreateFileW(toWide(path).value().c_str(), access, 0, nullptr, OPEN_EXISTING, 0, nullptr));
}

// An accept running on its own thread.
struct AsyncAccept {
  Slot<Expected<std::shared_ptr<Stream>>> result;
  std::jthread t;
  explicit AsyncAccept(Listener& l) : t([this, &l] { result.tryPut(l.accept()); }) {}
  Expected<std::shared_ptr<Stream>> get() {
    auto [ctx, cancel] = Context::withTimeout(Context::background(), kBound);
    auto r = result.take(ctx);
    if (!r) return fail(Error::make("accept did not return"));
    return std::move(*r);
  }
};


std::string readAll(Stream& s, std::size_t n) {
  std::string out;
  char buf[4096];
  while (out.size() < n) {
    auto got = s.read(std::span(buf, std::min(sizeof(buf), n - out.size())));
    if (!got || *got == 0) break;
    out.append(buf, *got);
  }
  return out;
}

TEST(PipeWindows, ListenGivesDifferentWellFormedPaths) {
  auto a = listen(), b = listen();
  ASSERT_TRUE(a.listener && b.listener);
  EXPECT_NE(a.path, b.path);
  EXPECT_EQ(a.path.rfind("\\\\.\\pipe\\tessary-", 0), 0u);
  EXPECT_EQ(a.path.size(), std::string("\\\\.\\pipe\\tessary-").size() + 32);
}

TEST(PipeWindows, CurrentUserSidIsTheTokensUser) {
  auto sid = platform::currentUserSID();
  ASSERT_TRUE(sid.has_value()) << sid.error().text();
  EXPECT_EQ(sid->rfind("S-1-", 0), 0u) << *sid;
}

// The DACL as the system keeps it: protected, one entry, allowing the user.
TEST(PipeWindows, OnlyTheUserIsAllowedIn) {
  auto l = listen();
  ASSERT_TRUE(l.listener);
  AsyncAccept acc(*l.listener);
  UniqueFile c;
  ASSERT_TRUE(::WaitNamedPipeW(toWide(l.path).value().c_str(), 20000));
  c = openClient(l.path, GENERIC_READ | GENERIC_WRITE | READ_CONTROL);
  ASSERT_TRUE(c) << systemErrorText(::GetLastError());
  ASSERT_TRUE(acc.get().has_value());

  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_EQ(::GetSecurityInfo(c.get(), SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr,
                              &sd),
            ERROR_SUCCESS);
  platform::UniqueLocal ownedSd(sd);
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ASSERT_TRUE(::GetSecurityDescriptorControl(sd, &control, &revision));
  EXPECT_TRUE(control & SE_DACL_PROTECTED);
  ASSERT_NE(dacl, nullptr);
  ASSERT_EQ(dacl->AceCount, 1);
  void* ace = nullptr;
  ASSERT_TRUE(::GetAce(dacl, 0, &ace));
  auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
  EXPECT_EQ(allowed->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
  EXPECT_EQ(allowed->Header.AceFlags, 0);
  wchar_t* text = nullptr;
  ASSERT_TRUE(::ConvertSidToStringSidW(&allowed->SidStart, &text));
  platform::UniqueLocal ownedText(text);
  EXPECT_EQ(fromWide(text), platform::currentUserSID().value());
}

TEST(PipeWindows, ExistingNameMakesListenFail) {
  std::string path = newPipePath();
  UniqueFile other(::CreateNamedPipeW(toWide(path).value().c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE, 1, 512, 512,
                                      0, nullptr));
  ASSERT_TRUE(other);
  auto l = ListenAt(path);
  ASSERT_FALSE(l.has_value());
  EXPECT_EQ(l.error().text().rfind("create pipe: open " + path + ": ", 0), 0u) << l.error().text();

  // Nor does a second listener join ours.
  std::string mine = newPipePath();
  auto first = ListenAt(mine);
  ASSERT_TRUE(first.has_value()) << first.error().text();
  EXPECT_FALSE(ListenAt(mine).has_value());
}

// No accept waits: the name exists but nobody takes the client, which is
// refused as busy rather than parked; waiting for a free instance, it is
// served by the next accept.
TEST(PipeWindows, ClientBetweenAcceptsIsBusyThenServedByTheNextAccept) {
  auto l = listen();
  ASSERT_TRUE(l.listener);
  EXPECT_FALSE(openClient(l.path));
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_PIPE_BUSY));

  Slot<Expected<std::shared_ptr<Stream>>> dialed;
  std::jthread client([&] { dialed.tryPut(Dial(l.path, bounded())); });
  auto server = l.listener->accept();
  ASSERT_TRUE(server.has_value()) << server.error().text();
  auto c = dialed.take();
  ASSERT_TRUE(c.has_value()) << c.error().text();
  ASSERT_FALSE((*c)->write("hello\n"));
  EXPECT_EQ(readAll(**server, 6), "hello\n");
  ASSERT_FALSE((*server)->write("back"));
  EXPECT_EQ(readAll(**c, 4), "back");
}

// A client that came and went before its connection was complete is
// skipped by accept. One that leaves a moment later, once its connect has
// completed, is handed out like any other and reads as ended at once;
// either way the next client is served.
TEST(PipeWindows, ClientThatLeavesAtOnceDoesNotHoldUpTheNext) {
  auto l = listen();
  ASSERT_TRUE(l.listener);
  AsyncAccept acc(*l.listener);
  ASSERT_TRUE(::WaitNamedPipeW(toWide(l.path).value().c_str(), 20000));
  {
    auto gone = openClient(l.path);
    ASSERT_TRUE(gone);
  }
  Slot<Expected<std::shared_ptr<Stream>>> dialed;
  std::jthread client([&] {
    auto c = Dial(l.path, bounded());
    if (c) (*c)->write("second");
    dialed.tryPut(std::move(c));
  });
  auto server = acc.get();
  ASSERT_TRUE(server.has_value()) << server.error().text();
  std::string got = readAll(**server, 6);
  if (got.empty()) {
    server = l.listener->accept();
    ASSERT_TRUE(server.has_value()) << server.error().text();
    got = readAll(**server, 6);
  }
  EXPECT_EQ(got, "second");
  EXPECT_TRUE(dialed.take().has_value());
}

TEST(PipeWindows, CloseEndsAWaitingAcceptAndFreesTheName) {
  auto l = listen();
  ASSERT_TRUE(l.listener);
  AsyncAccept acc(*l.listener);
  ASSERT_TRUE(::WaitNamedPipeW(toWide(l.path).value().c_str(), 20000));  // the accept is waiting
  l.listener->close();
  auto r = acc.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is(ErrListenerClosed));
  EXPECT_EQ(r.error().text(), "use of closed network connection");
  // Close returned after the name was let go.
  EXPECT_FALSE(openClient(l.path));
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  auto later = l.listener->accept();
  ASSERT_FALSE(later.has_value());
  EXPECT_TRUE(later.error().is(ErrListenerClosed));
  l.listener->close();  // a second close returns at once
}

// Accepting through a reactor: what the callbacks were handed, on which
// task.
struct ReactorAccept {
  std::unique_ptr<Reactor> reactor = std::move(Reactor::make().value());
  std::vector<Expected<std::shared_ptr<Stream>>> got;
  std::vector<std::thread::id> on;

  Error start(Listener& l) {
    return l.acceptOn(*reactor, 1ms, [this](Expected<std::shared_ptr<Stream>> c) {
      got.push_back(std::move(c));
      on.push_back(std::this_thread::get_id());
    });
  }
  // Serves the reactor until `n` outcomes have been handed over.
  bool serveUntil(std::size_t n) {
    const auto end = Clock::now() + kBound;
    while (got.size() < n && Clock::now() < end) reactor->runOnce(end);
    return got.size() >= n;
  }
};

TEST(PipeWindows, AReactorHandsOverEachClientOnItsOwnTask) {
  auto l = listen();
  ASSERT_TRUE(l.listener);
  ReactorAccept acc;
  ASSERT_FALSE(acc.start(*l.listener));
  Slot<bool> dialedAll;
  std::vector<std::shared_ptr<Stream>> clients;
  std::jthread client([&] {
    for (int i = 0; i < 3; ++i) {
      auto c = Dial(l.path, bounded());
      if (!c) break;
      (*c)->write("client " + std::to_string(i));
      clients.push_back(std::move(*c));
    }
    dialedAll.tryPut(true);
  });
  ASSERT_TRUE(acc.serveUntil(3));
  client.join();
  ASSERT_EQ(clients.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(acc.got[i].has_value()) << acc.got[i].error().text();
    EXPECT_EQ(readAll(**acc.got[i], 8), "client " + std::to_string(i));
    EXPECT_EQ((*acc.got[i])->peerProcessId(), std::optional<std::uint32_t>(::GetCurrentProcessId()));
    EXPECT_EQ(acc.on[i], std::this_thread::get_id());
  }
  ASSERT_FALSE((*acc.got[2])->write("back"));
  EXPECT_EQ(readAll(*clients[2], 4), "back");
  l.listener->close();
}

TEST(PipeWindows, AReactorSkipsAClientThatCameAndWent) {
  auto l = listen();
  ASSERT_TRUE(l.listener);
  ReactorAccept acc;
  ASSERT_FALSE(acc.start(*l.listener));
  ASSERT_TRUE(::WaitNamedPipeW(toWide(l.path).value().c_str(), 20000));
  {
    auto gone = openClient(l.path);
    ASSERT_TRUE(gone);
  }
  std::jthread client([&] {
    auto c = Dial(l.path, bounded());
    if (c) (*c)->write("second");
  });
  ASSERT_TRUE(acc.serveUntil(1));
  std::string got = acc.got[0] ? readAll(**acc.got[0], 6) : acc.got[0].error().text();
  if (got.empty()) {
    // Its connect had completed before it left: handed out, and ended.
    ASSERT_TRUE(acc.serveUntil(2));
    got = acc.got[1] ? readAll(**acc.got[1], 6) : acc.got[1].error().text();
  }
  EXPECT_EQ(got, "second");
  l.listener->close();
}

TEST(PipeWindows, ClosingAReactorsListenerEndsItsConnectAndFreesTheName) {
  auto l = listen();
  ASSERT_TRUE(l.listener);
  ReactorAccept acc;
  ASSERT_FALSE(acc.start(*l.listener));
  ASSERT_TRUE(::WaitNamedPipeW(toWide(l.path).value().c_str(), 20000));  // a connect is waiting
  l.listener->close();
  EXPECT_FALSE(openClient(l.path));
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  acc.reactor->runOnce(Clock::now() + 20ms);
  EXPECT_TRUE(acc.got.empty());
  l.listener->close();  // a second close returns at once
  Error again = acc.start(*l.listener);
  EXPECT_TRUE(again.is(ErrListenerClosed)) << again.text();
}

// A connected pair: the accepted server end and a client.
struct Pair {
  Listening l = listen();
  std::shared_ptr<Stream> server, client;
  Pair() {
    if (!l.listener) return;
    AsyncAccept acc(*l.listener);
    auto c = Dial(l.path, bounded());
    EXPECT_TRUE(c.has_value()) << c.error().text();
    auto s = acc.get();
    EXPECT_TRUE(s.has_value()) << s.error().text();
    if (c && s) {
      client = *c;
      server = *s;
    }
  }
};

TEST(PipeWindows, WriteToAReaderThatNeverReadsTimesOutAtItsDeadline) {
  Pair p;
  ASSERT_TRUE(p.server && p.client);
  ASSERT_TRUE(p.server->offersWriteDeadline());
  std::string big(1 << 20, 'x');
  auto start = Clock::now();
  p.server->setWriteDeadline(start + 100ms);
  Error e = p.server->write(big);
  EXPECT_TRUE(e.is(protocol::ErrTimeout)) << e.text();
  EXPECT_EQ(e.text(), "i/o timeout");
  EXPECT_GE(Clock::now() - start, 100ms);
  // While the deadline lies in the past, writes fail at once.
  EXPECT_TRUE(p.server->write("x").is(protocol::ErrTimeout));
  p.server->setWriteDeadline(std::nullopt);
  ASSERT_FALSE(p.server->write("after\n"));
  EXPECT_EQ(readAll(*p.client, 6), "after\n");
}

TEST(PipeWindows, DeadlineSetWhileAWriteWaitsTakesEffect) {
  Pair p;
  ASSERT_TRUE(p.server && p.client);
  Slot<Error> wrote;
  std::jthread writer([&] { wrote.tryPut(p.server->write(std::string(1 << 20, 'y'))); });
  auto [ctx, cancel] = Context::withTimeout(Context::background(), 50ms);
  EXPECT_FALSE(wrote.take(ctx).has_value());  // still waiting for a reader
  p.server->setWriteDeadline(Clock::now());
  EXPECT_TRUE(wrote.take().is(protocol::ErrTimeout));
}

TEST(PipeWindows, CloseEndsAPendingReadAndThePeerSeesTheEnd) {
  Pair p;
  ASSERT_TRUE(p.server && p.client);
  Slot<Expected<std::size_t>> got;
  std::jthread reader([&] {
    char buf[16];
    got.tryPut(p.server->read(buf));
  });
  auto [ctx, cancel] = Context::withTimeout(Context::background(), 50ms);
  EXPECT_FALSE(got.take(ctx).has_value());  // nothing to read yet
  p.server->close();
  auto r = got.take();
  EXPECT_FALSE(r.has_value());
  EXPECT_TRUE(p.server->write("late"));
  char buf[4];
  auto end = p.client->read(buf);
  ASSERT_TRUE(end.has_value()) << end.error().text();
  EXPECT_EQ(*end, 0u);
}


// What a connection read through a reactor hands over, on the reactor's
// task (this test's), asking for the next read after each.
struct ReactorReads {
  std::unique_ptr<Reactor> reactor = std::move(Reactor::make().value());
  std::string bytes;
  bool ended = false;
  Error end;
  std::vector<std::thread::id> on;
  bool asking = false;  // inside readMore: nothing may be handed over then

  Error start(Stream& s) {
    Error e = s.readOn(*reactor, [this, &s](Expected<std::string_view> got) {
      EXPECT_FALSE(asking) << "handed over inside the call that asked";
      on.push_back(std::this_thread::get_id());
      if (!got) {
        ended = true;
        end = got.error();
        return;
      }
      if (got->empty()) {
        ended = true;
        return;
      }
      bytes.append(*got);
      ask(s);
    });
    if (!e) ask(s);
    return e;
  }
  void ask(Stream& s) {
    asking = true;
    s.readMore();
    asking = false;
  }
  template <class Pred>
  bool serveUntil(Pred done) {
    const auto until = Clock::now() + kBound;
    while (!done() && Clock::now() < until) reactor->runOnce(until);
    return done();
  }
};

TEST(PipeWindows, AConnectionReadOnAReactorHandsOverEachReadAndTheEnd) {
  Pair p;
  ASSERT_TRUE(p.server && p.client);
  ReactorReads r;
  ASSERT_FALSE(r.start(*p.server));
  ASSERT_FALSE(p.client->write("hello\n"));
  ASSERT_TRUE(r.serveUntil([&] { return r.bytes.size() >= 6; }));
  EXPECT_EQ(r.bytes, "hello\n");
  // More than one read's buffer, and more than the pipe holds at once.
  const std::string big(300 * 1000, 'b');
  std::jthread writer([&] { EXPECT_FALSE(p.client->write(big)); });
  ASSERT_TRUE(r.serveUntil([&] { return r.bytes.size() >= 6 + big.size(); }));
  writer.join();
  EXPECT_EQ(r.bytes, "hello\n" + big);
  EXPECT_FALSE(r.ended);
  // Writing goes on beside the reads.
  ASSERT_FALSE(p.server->write("back"));
  EXPECT_EQ(readAll(*p.client, 4), "back");
  p.client->close();
  ASSERT_TRUE(r.serveUntil([&] { return r.ended; }));
  EXPECT_FALSE(r.end) << r.end.text();
  for (auto id : r.on) EXPECT_EQ(id, std::this_thread::get_id());
}

// A close, from another task or from the reactor's own, ends the read
// under way: its end is handed over in a later round, never inside the
// close, and the peer sees the end.
TEST(PipeWindows, ClosingAConnectionReadOnAReactorEndsItsReadInALaterRound) {
  for (bool fromReactor : {false, true}) {
    SCOPED_TRACE(fromReactor ? "closed on the reactor's task" : "closed on another task");
    Pair p;
    ASSERT_TRUE(p.server && p.client);
    ReactorReads r;
    ASSERT_FALSE(r.start(*p.server));
    r.reactor->runOnce(Clock::now() + 20ms);
    EXPECT_FALSE(r.ended);
    if (fromReactor) {
      p.server->close();
    } else {
      std::jthread([&] { p.server->close(); }).join();
    }
    EXPECT_FALSE(r.ended);
    ASSERT_TRUE(r.serveUntil([&] { return r.ended; }));
    EXPECT_TRUE(r.end) << "the close is an error, not the end of the stream";
    char buf[4];
    auto end = p.client->read(buf);
    ASSERT_TRUE(end.has_value()) << end.error().text();
    EXPECT_EQ(*end, 0u);
    // Nothing more comes, and the reactor lets the read's event go.
    r.reactor->runOnce(Clock::now() + 20ms);
    EXPECT_EQ(r.on.size(), 1u);
  }
}

// Reading through the reactor can end while the connection stays open: a
// read under way is given up, nothing is handed over any more, and what
// the peer writes next is there for the connection's own reads.
TEST(PipeWindows, EndingReadsOnAReactorLeavesTheConnectionOpen) {
  Pair p;
  ASSERT_TRUE(p.server && p.client);
  ReactorReads r;
  ASSERT_FALSE(r.start(*p.server));
  r.reactor->runOnce(Clock::now() + 20ms);
  p.server->endReadOn();
  ASSERT_FALSE(p.client->write("after"));
  r.reactor->runOnce(Clock::now() + 50ms);
  EXPECT_TRUE(r.on.empty());
  EXPECT_EQ(readAll(*p.server, 5), "after");
}

// Accepting and reading through a reactor, a connection needs no task: the
// process has as many threads with a client connected and read as before.
TEST(PipeWindows, AConnectionAcceptedAndReadOnAReactorStartsNoTask) {
  auto l = listen();
  ASSERT_TRUE(l.listener);
  ReactorAccept acc;
  ReactorReads r;
  r.reactor = std::move(acc.reactor);
  acc.reactor = nullptr;
  ASSERT_FALSE(l.listener->acceptOn(*r.reactor, 1ms, [&](Expected<std::shared_ptr<Stream>> c) {
    acc.got.push_back(std::move(c));
  }));
  const int before = testing::ownThreads();
  ASSERT_GT(before, 0u);
  auto client = Dial(l.path, bounded());
  ASSERT_TRUE(client.has_value()) << client.error().text();
  ASSERT_TRUE(r.serveUntil([&] { return !acc.got.empty(); }));
  ASSERT_TRUE(acc.got[0].has_value()) << acc.got[0].error().text();
  std::shared_ptr<Stream> server = *acc.got[0];
  ASSERT_FALSE(r.start(*server));
  ASSERT_FALSE((*client)->write("ping\n"));
  ASSERT_TRUE(r.serveUntil([&] { return r.bytes == "ping\n"; }));
  EXPECT_EQ(testing::ownThreads(), before);
  server->close();
  ASSERT_TRUE(r.serveUntil([&] { return r.ended; }));
  l.listener->close();
}

}  // namespace
}  // namespace tessary::pipe

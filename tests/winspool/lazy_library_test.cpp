#include "winspool/lazy_library.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "base/context.h"

namespace tessary::winspool {
namespace {

void procA() {}
void procB() {}

// Counts loads and lookups; knows one library with two procedures.
struct CountingLoader : Loader {
  std::atomic<int> loads{0};
  std::atomic<int> lookups{0};
  std::atomic<bool> libraryPresent{true};
  int marker = 0;

  Expected<void*> load(const std::string& library) override {
    ++loads;
    if (!libraryPresent || library != "spool.drv") return fail(Error::system(126));
    return static_cast<void*>(&marker);
  }
  Expected<ProcAddress> lookup(void* library, const char* procedure) override {
    ++lookups;
    EXPECT_EQ(library, &marker);
    if (std::string(procedure) == "A") return &procA;
    if (std::string(procedure) == "B") return &procB;
    return fail(Error::system(127));
  }
};

TEST(LazyLibrary, LoadsOnFirstUseAndLooksEachProcedureUpOnce) {
  CountingLoader loader;
  LazyLibrary lib("spool.drv", {"A", "B", "C"}, loader);
  EXPECT_EQ(loader.loads, 0);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(lib.proc(0).value(), &procA);
    EXPECT_EQ(lib.proc(1).value(), &procB);
  }
  EXPECT_EQ(loader.loads, 1);
  EXPECT_EQ(loader.lookups, 2);
}

TEST(LazyLibrary, AMissingLibraryOrProcedureIsAnErrorNamingIt) {
  CountingLoader loader;
  LazyLibrary missing("nope.drv", {"A"}, loader);
  auto p = missing.proc(0);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().text(), "cannot load nope.drv: " + systemErrorText(126));
  EXPECT_EQ(p.error().code(), 126u);

  LazyLibrary lib("spool.drv", {"A", "C"}, loader);
  p = lib.proc(1);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().text(), "cannot find C in spool.drv: " + systemErrorText(127));
  // The library stays loaded; the other procedure is still there.
  EXPECT_EQ(lib.proc(0).value(), &procA);
}

TEST(LazyLibrary, AFailedLoadIsTriedAgainOnTheNextCall) {
  CountingLoader loader;
  loader.libraryPresent = false;
  LazyLibrary lib("spool.drv", {"A"}, loader);
  EXPECT_FALSE(lib.proc(0));
  loader.libraryPresent = true;
  EXPECT_EQ(lib.proc(0).value(), &procA);
  EXPECT_EQ(loader.loads, 2);
}

TEST(LazyLibrary, FirstCallsFromManyTasksAtOnceLoadAndLookUpOnce) {
  for (int round = 0; round < 20; ++round) {
    CountingLoader loader;
    LazyLibrary lib("spool.drv", {"A", "B"}, loader);
    Event go;
    std::atomic<int> wrong{0};
    {
      std::vector<std::jthread> tasks;
      for (int t = 0; t < 8; ++t) {
        tasks.emplace_back([&, t] {
          go.wait();
          auto p = lib.proc(t % 2);
          if (!p || *p != (t % 2 ? &procB : &procA)) ++wrong;
        });
      }
      go.fire();
    }
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(loader.loads, 1);
    EXPECT_EQ(loader.lookups, 2);
  }
}

}  // namespace
}  // namespace tessary::winspool

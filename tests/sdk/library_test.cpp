// libQXStack.so as an application sees it: loaded with dlopen, the SDK
// made through dlsym, connected, and unloaded while connected; and a
// linked program that ends while connected.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <malloc.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib/sdk/include/Quexway.h"
#include "sdk_fixture.h"
#include "tests/support/test_support.h"

using namespace qxsdktest;

namespace {

bool libraryMapped() {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line))
    if (line.find("libQXStack.so") != std::string::npos) return true;
  return false;
}

}  // namespace

namespace {

// dlopen, the SDK through dlsym, Initialise, Connect. With unmap: dlclose
// while connected ends the session (the stand-in sees the disconnect
// frame). Without: Disconnect ends the session and the library stays
// loaded until dlclose. Either way dlclose unmaps the library and every
// thread it started has ended, so the next case loads it afresh. With
// askGetters, the session's texts are asked right after Connect (as the
// main program asks for the tunnel address) on this thread and on one
// that is still alive at dlclose: neither may keep the library loaded.
void DlopenConnectUnload(bool unmap, bool askGetters = false) {
  auto standIn = startStandIn(baseConfig());
  ASSERT_TRUE(standIn);
  const int baseline = qxtest::threadCount();
  ASSERT_FALSE(libraryMapped());

  void* handle = ::dlopen(QXSTACK_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(handle, nullptr) << ::dlerror();
  using Creator = IQuexwaySdk* (*)();
  auto create = reinterpret_cast<Creator>(::dlsym(handle, "_ZN4Kstn2QX3Sdk14QuexwayCreator18CreateSingletonSdkEv"));
  ASSERT_NE(create, nullptr) << ::dlerror();
  auto selector =
      reinterpret_cast<IQuexwaySelector* (*)()>(::dlsym(handle, "_ZN4Kstn2QX3Sdk14QuexwayCreator14CreateSelectorEv"));
  ASSERT_NE(selector, nullptr);
  IQuexwaySdk* sdk = create();
  ASSERT_NE(sdk, nullptr);
  EXPECT_EQ(create(), sdk);
  EXPECT_EQ(selector(), nullptr);  // not initialised
  EXPECT_EQ(sdk->GetState(), QX_STATE_UNINITIALISED);
  ASSERT_EQ(sdk->Initialise(QX_MODE_PPP), 1);
  configureSdk(*sdk, *standIn);
  ASSERT_EQ(sdk->Connect(), 1) << sdk->GetLastError();
  EXPECT_EQ(sdk->GetState(), QX_STATE_CONNECTED);
  auto t = standIn->waitForSession(0, 5s);
  ASSERT_TRUE(t);

  std::thread asker;
  std::mutex askerLock;
  std::condition_variable askerCv;
  bool asked = false, release = false;
  if (askGetters) {
    EXPECT_STREQ(sdk->GetTunnelAddress(), "198.18.0.2");
    EXPECT_STREQ(sdk->GetHwAddrText(), "");  // PPP: no HWADDR reply
    std::string seen;
    asker = std::thread([&] {
      const std::string address = sdk->GetTunnelAddress();
      const std::string hw = sdk->GetHwAddrText();
      std::unique_lock<std::mutex> lock(askerLock);
      seen = address + "|" + hw;
      asked = true;
      askerCv.notify_all();
      askerCv.wait(lock, [&] { return release; });
    });
    std::unique_lock<std::mutex> lock(askerLock);
    askerCv.wait(lock, [&] { return asked; });
    EXPECT_EQ(seen, "198.18.0.2|");
  }
  auto endAsker = [&] {
    if (!asker.joinable()) return;
    {
      std::lock_guard<std::mutex> lock(askerLock);
      release = true;
    }
    askerCv.notify_all();
    asker.join();
  };

  if (!unmap) {
    sdk->Disconnect();
    EXPECT_EQ(sdk->GetState(), QX_STATE_INITIALISED);
    EXPECT_TRUE(t->waitFor(qxstandin::Kind::Event, "client disconnect", 3s)) << t->dump();
    EXPECT_TRUE(libraryMapped());
    EXPECT_EQ(create(), sdk) << "still the same SDK object";
  }
  EXPECT_EQ(::dlclose(handle), 0);
  if (unmap) {
    EXPECT_TRUE(t->waitFor(qxstandin::Kind::Event, "client disconnect", 3s)) << t->dump();
  }
  EXPECT_FALSE(libraryMapped()) << "the library stayed loaded";
  endAsker();
  for (int i = 0; i < 100 && qxtest::threadCount() > baseline; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(qxtest::threadCount(), baseline);
}

}  // namespace

TEST(Library, DlopenConnectDisconnect) { DlopenConnectUnload(false); }

// The session getters give each thread its own copy of the text; those
// copies must not keep the library loaded, or the next load would find the
// old SDK object (already initialised) and its stack still running.
TEST(Library, SessionGettersLetTheLibraryUnload) {
  DlopenConnectUnload(true, true);
  if (::testing::Test::HasFatalFailure()) return;
  DlopenConnectUnload(false, true);
  if (::testing::Test::HasFatalFailure()) return;
  DlopenConnectUnload(true);
}

// Every thread the library started (tunnel workers, input queues, timer
// dispatchers and monitor) must be joined before dlclose returns, or the
// unmapped code crashes under them.
TEST(Library, DlopenConnectUnloadUnmaps) {
  DlopenConnectUnload(true);
}

// Each unload returns what the stack made for its load (its packet pools
// alone are several MiB): loading, connecting and unloading again and
// again keeps the heap where it was. Under AddressSanitizer the leak check
// at exit covers every cycle as well.
TEST(Library, RepeatedLoadsLeaveNothingBehind) {
  DlopenConnectUnload(true);  // first use: OpenSSL's own caches and the like
  const size_t before = ::mallinfo2().uordblks;
  for (int cycle = 0; cycle < 3; ++cycle) {
    DlopenConnectUnload(cycle % 2 == 0);
    if (::testing::Test::HasFatalFailure()) return;
  }
  const size_t after = ::mallinfo2().uordblks;
  EXPECT_LT(after, before + (1u << 20)) << "heap grew by " << (after - before) << " bytes over three loads";
}

// Plain, and with threads still blocked in the library as the process ends
// (the unload closes their sockets and stops the stack under them).
TEST(Library, LinkedProgramExitsWhileConnected) {
  for (bool busy : {false, true}) {
    SCOPED_TRACE(busy ? "with blocked threads" : "plain");
    auto standIn = startStandIn(baseConfig());
    ASSERT_TRUE(standIn);
    std::vector<std::string> argv{EXIT_CONNECTED_PATH, standIn->brokerUri(false), sharedPki().ca.certPath};
    if (busy) argv.push_back("busy");
    auto result = qxtest::runCommand(argv, 30s);
    EXPECT_EQ(result.exitCode, 0) << result.output;
    EXPECT_NE(result.output.find("connected 198.18.0.2"), std::string::npos) << result.output;
    if (busy) {
      EXPECT_NE(result.output.find("busy"), std::string::npos) << result.output;
    }
    auto t = standIn->waitForSession(0, 5s);
    ASSERT_TRUE(t);
    EXPECT_TRUE(t->waitFor(qxstandin::Kind::Event, "client disconnect", 3s)) << t->dump();
  }
}

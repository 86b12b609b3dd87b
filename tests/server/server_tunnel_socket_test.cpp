// The tunnel socket's waits against a selector that wakes as the stack's
// may: a wait that ends just before its time (the stack counts waits in
// whole milliseconds), or a wake-up with nothing to report. Neither is a
// time-out while time is left; a lost tunnel is a failure at once, never
// taken for a time-out.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "app/server/tunnel/tqx_socket.h"
#include "lib/sdk/include/QuexwayConstants.h"

namespace {

using namespace std::chrono_literals;
using namespace dovemark::server;
using namespace Kstn::QX;
using namespace Kstn::QX::Sdk;

// Nothing to read and no room to send, ever.
class BlockedSocket : public IQuexwaySocket {
 public:
  int GetLastError() override { return QX_ERROR_WOULDBLOCK; }
  int Connect(const sockaddr*, int) override { return -1; }
  int Listen(int) override { return -1; }
  IQuexwaySocket* Accept(sockaddr*, int*) override { return nullptr; }
  int GetSockName(sockaddr*, int*) override { return -1; }
  int GetPeerName(sockaddr*, int*) override { return -1; }
  int RecvFrom(void*, int, int, sockaddr*, int*) override { return -1; }
  int SendTo(const void*, int, int, const sockaddr*, int) override { return -1; }
  int Recv(void*, int, int) override { return -1; }
  int Send(const void*, int, int) override { return -1; }
  int Read(void*, int) override { return -1; }
  int Write(const void*, int) override { return -1; }
  void Close() override {}
  void Shutdown(int) override {}
  void SetNonBlocking(bool) override {}
  bool IsNonBlocking() override { return true; }
};

// Its first wait comes back at once, with nothing ready and the given
// code; every later wait lasts its whole time and ends in a time-out.
class EarlySelector : public IQuexwaySelector {
 public:
  explicit EarlySelector(int first) : first_(first) {}
  int GetLastError() override { return code_; }
  int AddSocket(IQuexwaySocket*, int) override { return 1; }
  int RemoveSocket(IQuexwaySocket*, int) override { return 1; }
  IQuexwaySocket* Select(int*, int timeoutMs) override {
    if (waits++ == 0) {
      code_ = first_;
      return nullptr;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(timeoutMs));
    code_ = QX_ERROR_TIMEOUT;
    return nullptr;
  }
  int waits = 0;

 private:
  int first_;
  int code_ = QX_ERROR_SUCCESS;
};

TEST(TunnelSocket, AWaitThatEndsBeforeItsTimeIsWaitedAgain) {
  constexpr std::chrono::milliseconds kWait = 300ms;
  const struct {
    const char* what;
    int first;
    bool waitedOut;
  } wakes[] = {
      {"a wait that ends early", QX_ERROR_TIMEOUT, true},
      {"a wake-up with nothing to report", QX_ERROR_SUCCESS, true},
      {"a lost tunnel", QX_ERROR_DISCONN, false},
  };
  const struct {
    const char* what;
    std::function<int(TQXSocket&)> call;
    int timedOut;  // what it returns once its time has passed
  } calls[] = {
      {"a read",
       [&](TQXSocket& s) {
         char byte = 0;
         return s.RecvWithin(&byte, 1, kWait);
       },
       kRecvTimedOut},
      {"a send", [](TQXSocket& s) { return s.Send("x", 1); }, -1},
  };
  for (const auto& wake : wakes) {
    for (const auto& call : calls) {
      const std::string what = std::string(call.what) + " after " + wake.what;
      std::vector<EarlySelector*> made;  // owned by the socket
      TQXSocket socket(static_cast<int>(kWait.count()), [&] {
        made.push_back(new EarlySelector(wake.first));
        return made.back();
      });
      ASSERT_TRUE(socket.Attach(new BlockedSocket)) << what;
      const auto start = std::chrono::steady_clock::now();
      const int result = call.call(socket);
      const auto elapsed = std::chrono::steady_clock::now() - start;
      ASSERT_FALSE(made.empty());
      if (wake.waitedOut) {
        EXPECT_EQ(result, call.timedOut) << what;
        EXPECT_GE(elapsed, kWait) << what;
        EXPECT_GE(made.back()->waits, 2) << what;
      } else {
        EXPECT_EQ(result, -1) << what;
        EXPECT_EQ(made.back()->waits, 1) << what << ": waited on after the tunnel was lost";
      }
    }
  }
}

}  // namespace

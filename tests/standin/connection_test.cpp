// The stand-in's connections: a write to a peer that has gone fails
// quietly; it never raises SIGPIPE in the process (this test does not
// ignore SIGPIPE, so a signal would end it).
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <thread>

#include "standin/standin_fixture.h"
#include "tools/standin/connection.h"

namespace qxtest {
namespace {

TEST(StandInConnection, WritesToAGonePeerFailWithoutSigpipe) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls);
    std::string err;
    platform::unique_fd listener = qxstandin::openListener(0, true, err);
    ASSERT_GE(listener.get(), 0) << err;
    platform::unique_fd stop(::eventfd(0, EFD_CLOEXEC));
    auto ctx = qxstandin::TlsContext::load(sharedPki().good.certPath, sharedPki().good.keyPath, "DEFAULT", err);
    ASSERT_TRUE(ctx) << err;
    WireClient client;
    std::thread connector([&] { EXPECT_TRUE(client.connect(qxstandin::localPort(listener.get()), tls ? sharedPki().ca.certPath : "")); });
    pollfd p{listener.get(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 5000), 1);
    qxstandin::Connection conn(
        platform::unique_fd(::accept4(listener.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)), stop.get());
    if (tls) {
      ASSERT_TRUE(conn.acceptTls(ctx->get(), 5000, err)) << err;
    }
    connector.join();
    // Data the client never reads makes its close a reset; the server's
    // read then takes the reset, and its next write meets a gone peer.
    ASSERT_TRUE(conn.write("unread"));
    conn.pause(50);
    client.close();
    conn.pause(50);
    char buf[64];
    EXPECT_LE(conn.read(buf, sizeof buf, 1000), 0);
    bool failed = false;
    for (int i = 0; i < 100 && !failed; ++i) {
      failed = !conn.write(std::string(1000, 'x'));
      conn.pause(5);
    }
    EXPECT_TRUE(failed);
  }
}

}  // namespace
}  // namespace qxtest

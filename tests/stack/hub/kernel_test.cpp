// The Linux kernel as the stack's neighbour in hub mode: a network
// namespace with a TAP device (the kernel on 198.18.0.1/24, IPv6 off) and
// the stack harness behind it in hub mode (198.18.0.2, the hub hook on).
// The stack resolves the kernel with ARP before its SYN leaves, answers the
// kernel's own request, and the kernel learns the hook's hardware address,
// and later the one a socket's request sets.
// Needs root.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

#include "stack/ipv4/harness_client.h"
#include "support/test_support.h"
#include "tests/support/test_netns.h"

namespace {

const char* kDevice = "qxtap0";
const char* kStackHardware = "02:51:58:00:00:02";
const char* kNewHardware = "02:51:58:00:00:09";

// A listener in the namespace: prints its port, accepts one connection,
// prints what arrives on it.
const char* kListener = R"(
import socket
s = socket.socket()
s.bind(("198.18.0.1", 0))
s.listen(1)
print(s.getsockname()[1], flush=True)
c, peer = s.accept()
print("accepted", peer[0], flush=True)
print("got", c.recv(100).decode(), flush=True)
c.close()
)";

std::string firstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

bool waitUntil(const std::function<bool()>& condition) {
    return qxtest::waitUntil(condition, std::chrono::seconds(20));
}

TEST(HubKernel, ArpWithTheKernelThenTcpAndPing) {
    if (!qxtest::isRoot()) GTEST_SKIP() << "needs root for a network namespace and a TAP device";
    if (!qxtest::haveProgram("ping") || !qxtest::haveProgram("ip")) GTEST_SKIP() << "needs ping and ip";
    qxtest::TapNamespace ns("qxhub", kDevice, "198.18.0.1/24");
    ASSERT_TRUE(ns.ok());
    qxtest::TempDir dir("qxhub");
    const std::string output = dir.file("harness.out");
    qxtest::Child harness = ipv4test::startHarnessIn(ns.name(),
                                                     {"--tap", kDevice, "--hardware-address", kStackHardware,
                                                      "--address", "198.18.0.2", "--time-limit", "100"},
                                                     output);
    ipv4test::HarnessClient client(harness, output);
    ASSERT_TRUE(client.waitFor("ready")) << qxtest::readFile(output);

    qxtest::Child::Options listenerOptions;
    listenerOptions.stdoutFile = dir.file("listener.out");
    listenerOptions.stderrFile = "=";
    qxtest::Child listener({"ip", "netns", "exec", ns.name(), "/usr/bin/python3", "-c", kListener}, listenerOptions);
    auto listenerSaid = [&](const std::string& text) {
        return qxtest::readFile(listenerOptions.stdoutFile).find(text) != std::string::npos;
    };
    ASSERT_TRUE(waitUntil([&] { return listenerSaid("\n"); }));
    const std::string port = firstLine(qxtest::readFile(listenerOptions.stdoutFile));

    // Our connection starts with one ARP request, which the kernel answers;
    // the SYN held meanwhile then goes out.
    auto before = client.stats();
    EXPECT_EQ(before["arp_entries"], 0);
    client.send("connect 198.18.0.1 " + port);
    ASSERT_TRUE(client.waitFor("connected", 1, std::chrono::seconds(20))) << qxtest::readFile(output);
    auto after = client.stats();
    EXPECT_EQ(after["arp_requests_sent"] - before["arp_requests_sent"], 1);
    EXPECT_GE(after["arp_replies_received"] - before["arp_replies_received"], 1);
    EXPECT_EQ(after["arp_entries"], 1);
    EXPECT_TRUE(waitUntil([&] { return listenerSaid("accepted 198.18.0.2"); }));
    client.send("send 1 hello-over-ethernet");
    EXPECT_TRUE(waitUntil([&] { return listenerSaid("got hello-over-ethernet"); }))
        << qxtest::readFile(listenerOptions.stdoutFile);

    // The kernel forgets us, asks itself, and its pings are answered. The
    // listener ends first; a packet of its close still in flight after the
    // flush (a FIN sent again) may be what makes the kernel ask, before
    // the pings do, so the count starts before the flush.
    listener.wait(std::chrono::seconds(20));
    before = client.stats();
    ASSERT_TRUE(ns.exec({"ip", "neigh", "flush", "dev", kDevice}));
    const auto table = ns.inside({"ip", "-s", "neigh", "show", "dev", kDevice});
    auto ping = ns.inside({"ping", "-n", "-c", "3", "-i", "0.2", "-W", "2", "198.18.0.2"});
    EXPECT_EQ(ping.exitCode, 0) << ping.output;
    EXPECT_NE(ping.output.find(" 0% packet loss"), std::string::npos) << ping.output;
    after = client.stats();
    EXPECT_GE(after["arp_requests_received"] - before["arp_requests_received"], 1)
        << "the kernel's neighbours after the flush:\n" << table.output;
    EXPECT_GE(after["arp_replies_sent"] - before["arp_replies_sent"], 1);
    auto neigh = ns.inside({"ip", "neigh", "show", "198.18.0.2", "dev", kDevice});
    EXPECT_NE(neigh.output.find(std::string("lladdr ") + kStackHardware), std::string::npos) << neigh.output;

    // A new hardware address set by a socket's request: ARP announces it,
    // the kernel's entry for us follows, and its pings reach us there.
    client.send("udp open 4 0");
    ASSERT_TRUE(client.waitFor("dgram open 1 ")) << qxtest::readFile(output);
    client.send(std::string("dgram lladdr 1 ") + kNewHardware);
    ASSERT_TRUE(client.waitFor("dgram lladdr 1")) << qxtest::readFile(output);
    EXPECT_TRUE(waitUntil([&] {
        auto now = ns.inside({"ip", "neigh", "show", "198.18.0.2", "dev", kDevice});
        return now.output.find(std::string("lladdr ") + kNewHardware) != std::string::npos;
    })) << ns.inside({"ip", "neigh", "show", "dev", kDevice}).output;
    ping = ns.inside({"ping", "-n", "-c", "2", "-i", "0.2", "-W", "2", "198.18.0.2"});
    EXPECT_EQ(ping.exitCode, 0) << ping.output;
    client.send("dgram close 1");
    ASSERT_TRUE(client.waitFor("dgram closed 1"));

    client.send("abort");
    EXPECT_TRUE(client.waitFor("aborted", 1));
    EXPECT_EQ(client.buffersAfterDrain(), (std::pair<long long, long long>{0, 0}));
    client.send("quit");
    harness.wait(std::chrono::seconds(10));
}

}  // namespace

// The Linux kernel as the far end over IPv6: a network namespace with a
// TUN device (the kernel on 2001:db8:ffff::1, outside the stack's /64; the
// stack on 2001:db8:1::2 beside 198.18.0.2), the harness inside it, and the
// kernel's own ping -6 against the stack. Needs root.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "stack/ipv4/harness_client.h"
#include "support/test_support.h"
#include "tests/support/test_netns.h"

namespace {

const char* kDevice = "qxtun6";
const char* kStack = "2001:db8:1::2";

// /proc/net/snmp6 of the namespace: "Name value" lines.
std::map<std::string, long long> snmp6(const std::string& ns) {
    auto r = qxtest::runCommand({"ip", "netns", "exec", ns, "cat", "/proc/net/snmp6"});
    std::map<std::string, long long> values;
    std::istringstream in(r.output);
    std::string name;
    long long value;
    while (in >> name >> value) values[name] = value;
    return values;
}

struct PingCase {
    const char* name;
    int size;
    int count;
    bool quiet;  // the kernel sends no solicitations (else it may, and nothing breaks)
};

void PrintTo(const PingCase& c, std::ostream* os) { *os << c.name; }

class KernelPing6 : public ::testing::TestWithParam<PingCase> {};

TEST_P(KernelPing6, AnsweredFromThePingedAddress) {
    if (!qxtest::isRoot()) GTEST_SKIP() << "needs root for a network namespace and a TUN device";
    if (!qxtest::haveProgram("ping") || !qxtest::haveProgram("ip")) GTEST_SKIP() << "needs ping and ip";
    const PingCase& c = GetParam();
    qxtest::TunNamespace ns("qxip6", kDevice, 1500, qxtest::Ipv6Setup{true, c.quiet});
    ASSERT_TRUE(ns.ok());
    qxtest::TempDir dir("qxipv6");
    const std::string output = dir.file("harness.out");
    qxtest::Child harness = ipv4test::startHarnessIn(
        ns.name(), {"--tun", kDevice, "--address", "198.18.0.2", "--address", kStack, "--time-limit", "100"}, output);
    ipv4test::HarnessClient client(harness, output);
    ASSERT_TRUE(client.waitFor("ready")) << qxtest::readFile(output);

    auto before = snmp6(ns.name());
    auto r = ns.inside({"ping", "-6", "-n", "-W", "3", "-c", std::to_string(c.count), "-i", "0.3", "-s",
                        std::to_string(c.size), kStack},
                       std::chrono::seconds(60));
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_NE(r.output.find(" 0% packet loss"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("from " + std::string(kStack)), std::string::npos) << r.output;
    auto after = snmp6(ns.name());
    EXPECT_EQ(after["Icmp6InCsumErrors"], before["Icmp6InCsumErrors"]);
    EXPECT_EQ(after["Ip6InHdrErrors"], before["Ip6InHdrErrors"]);
    EXPECT_EQ(after["Ip6ReasmFails"], before["Ip6ReasmFails"]);
    if (c.size + 48 > 1500) {
        EXPECT_GT(after["Ip6ReasmOKs"], before["Ip6ReasmOKs"]);  // the reply came in pieces
    }

    auto s = client.stats();
    EXPECT_EQ(s["icmp6_bad_checksum"], 0);
    EXPECT_EQ(s["ip6_fragments_dropped"], 0);
    EXPECT_EQ(s["icmp6_out_echo_reply"], c.count);
    EXPECT_EQ(s["icmp6_errors"], 0);  // solicitations and listener reports draw nothing
    EXPECT_EQ(client.buffersAfterDrain(), (std::pair<long long, long long>{0, 0}));
    client.send("quit");
    harness.wait(std::chrono::seconds(10));
}

INSTANTIATE_TEST_SUITE_P(Table, KernelPing6,
                         ::testing::Values(PingCase{"size56", 56, 3, true}, PingCase{"size1452", 1452, 3, true},
                                           PingCase{"size1453", 1453, 3, true}, PingCase{"size3000", 3000, 3, true},
                                           PingCase{"size65000", 65000, 2, true},
                                           PingCase{"solicitationsOn", 56, 3, false}),
                         [](const ::testing::TestParamInfo<PingCase>& row) { return std::string(row.param.name); });

}  // namespace

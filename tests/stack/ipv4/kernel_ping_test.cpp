// The Linux kernel as the far end: a network namespace with a TUN device
// (the kernel on 198.19.0.1, the stack on 198.18.0.2), the harness inside
// it, and the kernel's own ping against the stack. Needs root.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <string>
#include <vector>

#include "tests/support/test_netns.h"
#include "stack/ipv4/harness_client.h"
#include "support/test_support.h"

namespace {

using qxtest::runCommand;

// The TUN device name, given both to the namespace and to the harness's --tun option so that the
// two ends meet on one device.
const char* kDevice = "qxtun0";

// Reads /proc/net/snmp inside the namespace into a map from prefixed counter names to values: the
// file comes as pairs of lines, names then values, each starting with a prefix, so "Ip:" and
// "ReasmOKs" become the key "Ip:ReasmOKs".
std::map<std::string, long long> snmp(const std::string& ns) {
    auto r = runCommand({"ip", "netns", "exec", ns, "cat", "/proc/net/snmp"});
    std::map<std::string, long long> values;
    std::vector<std::string> lines;
    size_t at = 0;
    // A trailing newline adds no empty last line, because at then equals the output size and the
    // loop ends.
    while (at < r.output.size()) {
        size_t end = r.output.find('\n', at);
        if (end == std::string::npos) end = r.output.size();
        lines.push_back(r.output.substr(at, end - at));
        at = end + 1;
    }
    // Lines are taken two at a time as names and values; a lone last line is ignored.
    for (size_t i = 0; i + 1 < lines.size(); i += 2) {
        std::vector<std::string> keys, vals;
        auto split = [](const std::string& s, std::vector<std::string>& out) {
            size_t p = 0;
            while (p < s.size()) {
                size_t q = s.find(' ', p);
                if (q == std::string::npos) q = s.size();
                // Runs of spaces give no empty fields, so names and values stay aligned by index.
                if (q > p) out.push_back(s.substr(p, q - p));
                p = q + 1;
            }
        };
        split(lines[i], keys);
        split(lines[i + 1], vals);
        // Index 0 is the prefix on both lines, so counting starts at 1 and stops at the shorter
        // list.
        for (size_t k = 1; k < keys.size() && k < vals.size(); ++k)
            values[keys[0] + keys[k]] = std::stoll(vals[k]);
    }
    return values;
}

// The kernel's side of the tunnel, with ping towards the stack.
class Namespace : public qxtest::TunNamespace {
public:
    explicit Namespace(int mtu) : TunNamespace("qxip4", kDevice, mtu) {}
    // -W 2 bounds the wait for each reply; the whole command is bounded by 30 seconds.
    qxtest::CommandResult ping(const std::vector<std::string>& args) {
        std::vector<std::string> argv = {"ping", "-n", "-W", "2"};
        argv.insert(argv.end(), args.begin(), args.end());
        return inside(argv, std::chrono::seconds(30));
    }
};

struct PingCase {
    const char* name;
    std::vector<std::string> pingArgs;  // the target is appended
    int kernelMtu;
    bool kernelReassembles;        // the reply arrives in fragments
    std::string expectInOutput;    // empty: nothing more to check
    bool reconnect;                // a new session address first
};

void PrintTo(const PingCase& c, std::ostream* os) { *os << c.name; }

class KernelPing : public ::testing::TestWithParam<PingCase> {};

TEST_P(KernelPing, Answered) {
    if (!qxtest::isRoot()) GTEST_SKIP() << "needs root for a network namespace and a TUN device";
    if (!qxtest::haveProgram("ping") || !qxtest::haveProgram("ip")) GTEST_SKIP() << "needs ping and ip";
    const PingCase& c = GetParam();
    Namespace ns(c.kernelMtu);
    ASSERT_TRUE(ns.ok());
    qxtest::TempDir dir("qxipv4");
    const std::string output = dir.file("harness.out");
    // The harness runs inside the namespace and writes to a file that the client reads; nothing is
    // pinged until it reports ready.
    qxtest::Child harness = ipv4test::startHarnessIn(
        ns.name(), {"--tun", kDevice, "--address", "198.18.0.2", "--time-limit", "100"}, output);
    ipv4test::HarnessClient client(harness, output);
    ASSERT_TRUE(client.waitFor("ready")) << qxtest::readFile(output);

    std::string target = "198.18.0.2";
    if (c.reconnect) {
        client.send("lost");
        ASSERT_TRUE(client.waitFor("lost"));
        client.send("address 198.18.0.3");
        ASSERT_TRUE(client.waitFor("address ok"));
        target = "198.18.0.3";
        // The replaced address is no longer ours.
        auto old = ns.ping({"-c", "1", "198.18.0.2"});
        EXPECT_NE(old.exitCode, 0) << old.output;
    }
    // Counters are compared before and after, so only the ping run in this test counts.
    auto before = snmp(ns.name());
    std::vector<std::string> args = c.pingArgs;
    args.push_back(target);
    auto r = ns.ping(args);
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_NE(r.output.find(" 0% packet loss"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("from " + target), std::string::npos) << r.output;
    if (!c.expectInOutput.empty()) {
        EXPECT_NE(r.output.find(c.expectInOutput), std::string::npos) << r.output;
    }
    auto after = snmp(ns.name());
    // The kernel must reassemble a reply once it exceeds the MTU: with -s 1472 the packet is 1472
    // + 8 ICMP + 20 IP = 1500 and fits, while 1473 gives 1501 and has to be fragmented.
    if (c.kernelReassembles) {
        EXPECT_GT(after["Ip:ReasmOKs"], before["Ip:ReasmOKs"]);
    }
    EXPECT_EQ(after["Icmp:InCsumErrors"], before["Icmp:InCsumErrors"]);
    EXPECT_EQ(after["Ip:InHdrErrors"], before["Ip:InHdrErrors"]);
    EXPECT_EQ(after["Ip:ReasmFails"], before["Ip:ReasmFails"]);

    auto s = client.stats();
    EXPECT_EQ(s["ip_bad_checksum"], 0);
    EXPECT_EQ(s["ip_fragments_dropped"], 0);
    EXPECT_EQ(client.buffersAfterDrain(), (std::pair<long long, long long>{0, 0}));
    // The harness is told to quit and given up to 10 seconds to exit.
    client.send("quit");
    harness.wait(std::chrono::seconds(10));
}

// Test names come from each case's name, such as size1473; mtu576 sends 65507 + 8 + 20 = 65535
// bytes, the largest IPv4 packet, through a 576-byte MTU.
INSTANTIATE_TEST_SUITE_P(
    Table, KernelPing,
    ::testing::Values(PingCase{"size56", {"-c", "3", "-i", "0.2", "-s", "56"}, 1500, false, "", false},
                      PingCase{"size1472", {"-c", "3", "-i", "0.2", "-s", "1472"}, 1500, false, "", false},
                      PingCase{"size1473", {"-c", "3", "-i", "0.2", "-s", "1473"}, 1500, true, "", false},
                      PingCase{"size3000", {"-c", "3", "-i", "0.2", "-s", "3000"}, 1500, true, "", false},
                      PingCase{"size8000", {"-c", "3", "-i", "0.2", "-s", "8000"}, 1500, true, "", false},
                      PingCase{"size65507", {"-c", "2", "-i", "0.3", "-s", "65507"}, 1500, true, "", false},
                      PingCase{"mtu576", {"-c", "2", "-i", "0.3", "-s", "65507"}, 576, true, "", false},
                      PingCase{"recordRoute", {"-c", "1", "-R"}, 1500, false, "RR:", false},
                      PingCase{"timestamps", {"-c", "1", "-T", "tsonly"}, 1500, false, "TS:", false},
                      PingCase{"reconnect", {"-c", "2", "-i", "0.2"}, 1500, false, "", true}),
    [](const ::testing::TestParamInfo<PingCase>& each) { return std::string(each.param.name); });

}  // namespace

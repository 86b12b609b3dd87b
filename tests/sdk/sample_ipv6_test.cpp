// The SDK sample server over an IPv6 tunnel session: the stand-in hands
// out "2001:db8:1::/64" (the node becomes 2001:db8:1::1), the far end is a
// TUN device in a network namespace with IPv6 on, and curl -g inside it
// fetches pages from the sample; the sample reports the /64 it was given.
// Without root the far end is libslirp's IPv6 network (fec0::/64; the node
// is fec0::1) with a host forward from [::1].
#include "sdk_fixture.h"
#include "tests/support/test_netns.h"
#include "tools/standin/slirp_far_end.h"
#include "tools/standin/tun_far_end.h"

using namespace qxsdktest;

namespace {

const char* kDevice = "qxsmp6tun0";

void expectPages(const std::function<qxtest::CommandResult(std::vector<std::string>)>& run, const std::string& url,
                 const std::string& scratch) {
  for (int i = 0; i < 20; ++i) {
    auto r = run({"curl", "-g", "-s", "-m", "10", url});
    ASSERT_EQ(r.exitCode, 0) << "request " << i << ": " << r.output;
    ASSERT_NE(r.output.find("Hello through the tunnel"), std::string::npos) << r.output;
  }
  auto big = run({"curl", "-g", "-s", "-m", "60", "-o", scratch, url + "bytes/1048576"});
  ASSERT_EQ(big.exitCode, 0) << big.output;
  const std::string data = qxtest::readFile(scratch);
  ASSERT_EQ(data.size(), 1048576u);
  for (size_t i = 0; i < data.size(); ++i) ASSERT_EQ(data[i], static_cast<char>('a' + i % 26)) << "byte " << i;
}

}  // namespace

TEST(SdkSampleIpv6, CurlThroughTun) {
  if (!qxtest::isRoot()) GTEST_SKIP() << "needs root for a network namespace and a TUN device";
  if (!qxtest::haveProgram("curl") || !qxtest::haveProgram("ip")) GTEST_SKIP() << "needs curl and ip";
  qxtest::TunNamespace ns("qxsmp6", kDevice, 0, qxtest::Ipv6Setup{true, true});
  ASSERT_TRUE(ns.ok());
  qxstandin::Config config = baseConfig();
  config.account("alice").ipAddr = "2001:db8:1::/64";
  qxstandin::TunFarEndOptions tun{kDevice, ns.name()};
  auto standIn = startStandIn(config, [tun](const qxstandin::SessionInfo&) { return qxstandin::makeTunFarEnd(tun); });
  ASSERT_TRUE(standIn);

  qxtest::TempDir dir("sdksample6");
  const std::string output = dir.file("sample.out");
  qxtest::Child sample = startSample(SDKSAMPLE_PATH, *standIn, output);
  ASSERT_TRUE(waitForText(output, "listening [2001:db8:1::1]:8080 prefix 64", 20s)) << qxtest::readFile(output);
  expectPages([&](std::vector<std::string> argv) { return ns.inside(std::move(argv), 90s); },
              "http://[2001:db8:1::1]:8080/", dir.file("big"));
}

TEST(SdkSampleIpv6, CurlThroughSlirp) {
  if (!qxtest::haveProgram("curl")) GTEST_SKIP() << "needs curl";
  qxstandin::Config config = baseConfig();
  config.account("alice").ipAddr = "fec0::/64";  // inside slirp's IPv6 network
  std::string error;
  auto forward = qxstandin::HostForward::open(0, 8080, error, true);
  ASSERT_TRUE(forward) << error;
  const int hostPort = forward->hostPort();
  qxstandin::SlirpFarEndOptions slirp;
  slirp.nodeAddress6 = "fec0::1";
  slirp.forwards = {forward};
  auto standIn =
      startStandIn(config, [slirp](const qxstandin::SessionInfo&) { return qxstandin::makeSlirpFarEnd(slirp); });
  ASSERT_TRUE(standIn);

  qxtest::TempDir dir("sdksample6-slirp");
  const std::string output = dir.file("sample.out");
  qxtest::Child sample = startSample(SDKSAMPLE_PATH, *standIn, output);
  ASSERT_TRUE(waitForText(output, "listening [fec0::1]:8080 prefix 64", 20s)) << qxtest::readFile(output);
  expectPages([](std::vector<std::string> argv) { return qxtest::runCommand(std::move(argv), 90s); },
              "http://[::1]:" + std::to_string(hostPort) + "/", dir.file("big"));
}

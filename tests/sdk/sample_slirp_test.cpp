// The SDK sample server reached without root: the stand-in's far end is
// libslirp with a host forward 127.0.0.1:P -> node:8080, and curl on the
// host fetches the page through slirp, the stand-in, the session and the
// library's stack.
#include "sdk_fixture.h"
#include "tools/standin/slirp_far_end.h"

using namespace qxsdktest;

TEST(SdkSample, CurlThroughSlirp) {
  if (!qxtest::haveProgram("curl")) GTEST_SKIP() << "needs curl";
  qxstandin::Config config = baseConfig();
  config.account("alice").ipAddr = "10.0.2.15/24";  // inside slirp's network
  std::string error;
  auto forward = qxstandin::HostForward::open(0, 8080, error);
  ASSERT_TRUE(forward) << error;
  const int hostPort = forward->hostPort();
  qxstandin::SlirpFarEndOptions slirp;
  slirp.forwards = {forward};
  auto standIn = startStandIn(
      config, [slirp](const qxstandin::SessionInfo&) { return qxstandin::makeSlirpFarEnd(slirp); });
  ASSERT_TRUE(standIn);

  qxtest::TempDir dir("sdksample-slirp");
  const std::string output = dir.file("sample.out");
  qxtest::Child sample = startSample(SDKSAMPLE_PATH, *standIn, output);
  ASSERT_TRUE(waitForText(output, "listening 10.0.2.15:8080", 20s)) << qxtest::readFile(output);

  const std::string url = "http://127.0.0.1:" + std::to_string(hostPort) + "/";
  for (int i = 0; i < 20; ++i) {
    auto r = qxtest::runCommand({"curl", "-s", "-m", "10", url}, 20s);
    ASSERT_EQ(r.exitCode, 0) << "request " << i << ": " << r.output;
    ASSERT_NE(r.output.find("Hello through the tunnel"), std::string::npos) << r.output;
  }
  auto big = qxtest::runCommand({"curl", "-s", "-m", "30", "-o", dir.file("big"), url + "bytes/1048576"}, 40s);
  ASSERT_EQ(big.exitCode, 0) << big.output;
  const std::string data = qxtest::readFile(dir.file("big"));
  ASSERT_EQ(data.size(), 1048576u);
  for (size_t i = 0; i < data.size(); ++i)
    ASSERT_EQ(data[i], static_cast<char>('a' + i % 26)) << "byte " << i;
}

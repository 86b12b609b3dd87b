// The SDK sample server reached from the kernel's side of the tunnel: the
// stand-in's far end is a TUN device in a network namespace, the sample
// (a separate program linked against libQXStack.so) listens on
// 198.18.0.2:8080, and curl and headless Chromium inside the namespace
// fetch pages from it. Needs root.
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>
#include <vector>

#include "tests/support/test_netns.h"
#include "sdk_fixture.h"
#include "tools/standin/tun_far_end.h"

using namespace qxsdktest;

namespace {

const char* kDevice = "qxsmptun0";


// The kernel's side of the tunnel: curl and Chromium run in here.
class Namespace : public qxtest::TunNamespace {
 public:
  Namespace() : TunNamespace("qxsmp", kDevice) {}
};

}  // namespace

TEST(SdkSample, CurlAndChromiumThroughTun) {
  if (!qxtest::isRoot()) GTEST_SKIP() << "needs root for a network namespace and a TUN device";
  if (!qxtest::haveProgram("curl") || !qxtest::haveProgram("ip")) GTEST_SKIP() << "needs curl and ip";
  Namespace ns;
  ASSERT_TRUE(ns.ok());
  qxstandin::TunFarEndOptions tun{kDevice, ns.name()};
  auto standIn =
      startStandIn(baseConfig(), [tun](const qxstandin::SessionInfo&) { return qxstandin::makeTunFarEnd(tun); });
  ASSERT_TRUE(standIn);

  qxtest::TempDir dir("sdksample");
  const std::string output = dir.file("sample.out");
  qxtest::Child sample = startSample(SDKSAMPLE_PATH, *standIn, output);
  ASSERT_TRUE(waitForText(output, "listening 198.18.0.2:8080", 20s)) << qxtest::readFile(output);

  const std::string url = "http://198.18.0.2:8080/";
  for (int i = 0; i < 100; ++i) {
    auto r = ns.inside({"curl", "-s", "-m", "10", url});
    ASSERT_EQ(r.exitCode, 0) << "request " << i << ": " << r.output;
    ASSERT_NE(r.output.find("Hello through the tunnel"), std::string::npos) << r.output;
  }
  std::atomic<int> good{0};
  std::vector<std::thread> parallel;
  for (int i = 0; i < 16; ++i)
    parallel.emplace_back([&] {
      auto r = ns.inside({"curl", "-s", "-m", "20", url});
      if (r.exitCode == 0 && r.output.find("Hello through the tunnel") != std::string::npos) good.fetch_add(1);
    });
  for (auto& t : parallel) t.join();
  EXPECT_EQ(good.load(), 16);

  // 10 MiB, compared byte for byte with the pattern the sample sends.
  constexpr size_t kSize = 10 * 1024 * 1024;
  auto big = ns.inside({"curl", "-s", "-m", "60", "-o", dir.file("big"), url + "bytes/" + std::to_string(kSize)}, 90s);
  ASSERT_EQ(big.exitCode, 0) << big.output;
  const std::string data = qxtest::readFile(dir.file("big"));
  ASSERT_EQ(data.size(), kSize);
  size_t mismatch = kSize;
  for (size_t i = 0; i < kSize && mismatch == kSize; ++i)
    if (data[i] != static_cast<char>('a' + i % 26)) mismatch = i;
  EXPECT_EQ(mismatch, kSize);

  if (!qxtest::haveProgram("chromium")) GTEST_SKIP() << "chromium is not installed (curl cases passed)";
  auto page = ns.inside({"chromium", "--headless", "--no-sandbox", "--disable-gpu", "--dump-dom", url}, 60s);
  EXPECT_NE(page.output.find("Hello through the tunnel"), std::string::npos) << page.output;
}

// The stack harness when the stack cannot start (one of its input queues'
// threads does not start; the tool's test switch makes it so): it ends at
// once with the reason and status 1 instead of running a stack that drops
// every packet of that queue. The benchmarks start the stack through the
// same helper.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "stack/ipv4/harness_client.h"
#include "support/test_support.h"

using namespace std::chrono_literals;

TEST(ToolStart, HarnessEndsWhenTheStackCannotStart) {
    int link[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, link), 0);
    // The harness's end, inherited across exec.
    const int inherited = ::dup(link[1]);
    ASSERT_GE(inherited, 0);
    qxtest::TempDir dir;
    const std::string output = dir.path() + "/harness.out";
    qxtest::Child::Options options;
    options.stdoutFile = output;
    options.stderrFile = "=";
    options.env["QX_TOOL_FAIL_STACK_START"] = "1";
    qxtest::Child harness(
        {ipv4test::harnessPath(), "--fd", std::to_string(inherited), "--address", "198.18.0.2", "--time-limit", "30"},
        options);
    ::close(inherited);
    const int status = harness.wait(60s);
    ::close(link[0]);
    ::close(link[1]);
    const std::string text = qxtest::readFile(output);
    ASSERT_NE(status, -1) << "still running with a stack that did not start\n" << text;
    ASSERT_TRUE(WIFEXITED(status)) << text;
    EXPECT_EQ(WEXITSTATUS(status), 1) << text;
    EXPECT_NE(text.find("qx_stackharness: the stack did not start (stack error "), std::string::npos) << text;
    EXPECT_EQ(text.find("ready"), std::string::npos) << text;
}

// Initialise when the stack cannot start one of its input queues (IPv4's,
// IPv6's, or ARP's in hub mode), whose thread does not start. The start
// fails with the error instead of leaving a stack that drops every packet
// of that queue; what it began is stopped again, and a later start gives
// the same error. The SDK and the stack start once per process, so each
// row runs in a child process of its own (EXPECT_EXIT), whose exit status
// says whether its checks held.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <string>

#include "lib/sdk/include/Quexway.h"
#include "lib/stack/if/tunnel_glue.h"
#include "lib/stack/kern/stack_errno.h"
#include "lib/stack/net/protocol_queue.h"

namespace net = Kstn::System::Net;
using namespace Kstn::QX;
using namespace Kstn::QX::Sdk;

namespace {

struct QueueCase {
  const char* name;
  int mode;
  // Queues registered before it at start: IPv4's, then IPv6's, then ARP's.
  int registered_before;
};

void PrintTo(const QueueCase& row, std::ostream* os) { *os << row.name; }

const QueueCase queue_cases[] = {
    {"Ipv4", QX_MODE_PPP, 0},
    {"Ipv6", QX_MODE_PPP, 1},
    {"Arp", QX_MODE_HUB, 2},
};

void start_with_a_queue_that_fails(const QueueCase& row) {
  net::protocol_queue_fail_registrations_for_tests(1, row.registered_before);
  IQuexwaySdk& sdk = *QuexwayCreator::CreateSingletonSdk();
  EXPECT_EQ(sdk.Initialise(row.mode), 0);
  EXPECT_EQ(sdk.GetLastError(), QX_ERROR_NOTENOUGH_MEMORY);
  EXPECT_EQ(sdk.GetState(), QX_STATE_INITIALISING);
  EXPECT_FALSE(net::stack_running());
  for (int queue : {net::PROTOCOL_QUEUE_IPV4, net::PROTOCOL_QUEUE_ARP, net::PROTOCOL_QUEUE_IPV6})
    EXPECT_EQ(net::protocol_queues[queue].queue.load(), nullptr) << "the thread of queue " << queue << " runs on";
  EXPECT_EQ(net::stack_init(row.mode == QX_MODE_PPP ? 0 : 1), STACK_ENOMEM);
  EXPECT_EQ(sdk.Initialise(row.mode), 0);
  EXPECT_EQ(sdk.GetLastError(), QX_ERROR_SYSTEM);
}

// One row's checks, then the end of the (child) process: status 0 when
// they held, else 1 with each failure on standard error, which the parent
// shows (the child prints nothing of its own).
[[noreturn]] void run_row(const QueueCase& row) {
  ::testing::TestPartResultArray failures;
  {
    ::testing::ScopedFakeTestPartResultReporter reporter(
        ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ALL_THREADS, &failures);
    start_with_a_queue_that_fails(row);
  }
  for (int i = 0; i < failures.size(); ++i) {
    const ::testing::TestPartResult& failure = failures.GetTestPartResult(i);
    std::fprintf(stderr, "%s:%d: %s\n", failure.file_name() ? failure.file_name() : "?", failure.line_number(),
                 failure.summary());
  }
  // A normal exit, so that the sanitizers check the child as they would a
  // program of its own.
  std::exit(failures.size() == 0 ? 0 : 1);
}

class StartFault : public ::testing::TestWithParam<QueueCase> {};

TEST_P(StartFault, AQueueThatCannotStartFailsInitialise) {
  // A fresh program for the child rather than a fork of this one.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(run_row(GetParam()), ::testing::ExitedWithCode(0), "");
}

INSTANTIATE_TEST_SUITE_P(Queues, StartFault, ::testing::ValuesIn(queue_cases),
                         [](const ::testing::TestParamInfo<QueueCase>& row) { return std::string(row.param.name); });

}  // namespace

// The cost of finding the end of a request head, read the way a
// connection reads it: the bytes so far appended to the buffer and
// searched after every read. A head of 131,071 bytes (the most the
// request buffer takes), of short field lines ("X:a" and CR LF: every
// line end a possible start of the blank line, the costly case) or one
// header value of letters, fed in one read or one byte per read. (A
// value of CR bytes, the costly case while a bare CR was read as any
// other byte, is refused at its second byte now.) Rows:
//   one read                 the whole head, one search
//   byte per read, resumed   the search goes on where it stopped (now)
//   byte per read, from 0    every search from byte 0 (the code before)
// Prints the median and extremes over the rounds in milliseconds, and the
// bytes the search read, as it counts them. The "from 0" rows run one
// round only: the short lines alone take many seconds that way.
//
//   head_bench [--rounds N]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "app/server/request_parser.h"
#include "app/server/server_limits.h"

using namespace dovemark::server;

namespace {

using Clock = std::chrono::steady_clock;

enum class Feed { kWhole, kByteResumed, kByteFromZero };

// Returns the bytes the search read, over every search.
size_t Read(const std::string& data, Feed feed) {
  RequestHead head;
  HeadScan scan;
  if (feed == Feed::kWhole) {
    if (ParseRequestHead(data, head, scan) != HeadStatus::kComplete) std::abort();
    return scan.examined;
  }
  std::string buffer;
  buffer.reserve(data.size());
  size_t examined = 0;
  HeadStatus status = HeadStatus::kIncomplete;
  for (size_t i = 0; i < data.size() && status == HeadStatus::kIncomplete; ++i) {
    buffer.push_back(data[i]);
    if (feed == Feed::kByteResumed) {
      status = ParseRequestHead(buffer, head, scan);
    } else {
      HeadScan fresh;
      status = ParseRequestHead(buffer, head, fresh);
      examined += fresh.examined;
    }
  }
  if (status != HeadStatus::kComplete) std::abort();
  return feed == Feed::kByteResumed ? scan.examined : examined;
}

}  // namespace

int main(int argc, char** argv) {
  static const char kUsage[] =
      "usage: head_bench [--rounds N]\n"
      "Times reading one 128 KiB request head fed one byte per read against the same head in one read.\n";
  int rounds = 5;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) {
      rounds = std::max(1, std::atoi(argv[++i]));
    } else {
      std::fprintf(stderr, "head_bench: unknown option %s\n%s", argv[i], kUsage);
      return 2;
    }
  }
  const size_t size = kRequestBufferBytes - 1;
  const std::string start = "GET /MyStorage/a.txt HTTP/1.0\r\nX-Pad: ";
  const std::string end = "\r\n\r\n";
  struct Fill {
    const char* name;
    std::string unit;  // repeated to fill the head
  };
  const Fill fills[] = {{"short lines", "\r\nX:a"}, {"letters", "a"}};
  const struct {
    const char* name;
    Feed feed;
  } feeds[] = {{"one read", Feed::kWhole},
               {"byte per read, resumed", Feed::kByteResumed},
               {"byte per read, from 0", Feed::kByteFromZero}};

  std::printf("| head (%zu bytes) | feed | median ms | min ms | max ms | bytes examined |\n", size);
  std::printf("|---|---|---|---|---|---|\n");
  for (const Fill& fill : fills) {
    std::string data = start;
    while (data.size() + fill.unit.size() + end.size() <= size) data += fill.unit;
    data += std::string(size - data.size() - end.size(), 'a') + end;
    for (const auto& f : feeds) {
      std::vector<double> ms;
      size_t examined = 0;
      const int n = f.feed == Feed::kByteFromZero ? 1 : rounds;
      for (int r = 0; r < n; ++r) {
        const auto t0 = Clock::now();
        examined = Read(data, f.feed);
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      }
      std::sort(ms.begin(), ms.end());
      std::printf("| %s | %s | %.3f | %.3f | %.3f | %zu |\n", fill.name, f.name, ms[ms.size() / 2], ms.front(),
                  ms.back(), examined);
      std::fflush(stdout);
    }
  }
  return 0;
}

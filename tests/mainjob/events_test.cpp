// The console's events: stamped lines in words, the server's own texts
// kept, a failure that repeats at every retry shown once.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "app/server/console_events.h"
#include "app/server/log_buffer.h"
#include "app/server/request_outcome.h"

namespace {

using dovemark::server::ConsoleEvents;

struct Console {
  std::vector<std::string> lines;
  ConsoleEvents events{[this](const std::string& line) { lines.push_back(line); }};
  // The lines without their stamps; every line must carry one.
  std::vector<std::string> Texts() const {
    static const std::regex stamp(R"(^\[\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\] )");
    std::vector<std::string> out;
    for (const auto& line : lines) {
      EXPECT_TRUE(std::regex_search(line, stamp)) << line;
      out.push_back(line.size() > 22 ? line.substr(22) : line);
    }
    return out;
  }
};

TEST(ConsoleEvents, ARepeatedFailureIsShownOnceUntilTheTunnelChanges) {
  Console c;
  c.events.Connecting("https://127.0.0.1:4433/broker");
  for (int i = 0; i < 5; ++i) c.events.TunnelFailed("QX_ERROR_SESSION_ERROR (6): unreachable", 2000);
  c.events.TunnelFailed("QX_ERROR_AUTH (14): wrong tunnel account or password", 1500);
  c.events.TunnelFailed("QX_ERROR_AUTH (14): wrong tunnel account or password", 1500);
  c.events.TunnelUp("10.0.2.15", "http://127.0.0.1:18080/");
  c.events.TunnelLost("the session with the node service ended");
  c.events.Reconnecting(2000);
  c.events.TunnelFailed("QX_ERROR_SESSION_ERROR (6): unreachable", 2000);
  c.events.TunnelFailed("QX_ERROR_SESSION_ERROR (6): unreachable", 2000);
  c.events.Stopped();
  const std::vector<std::string> expected = {
      "connecting the tunnel through https://127.0.0.1:4433/broker",
      "cannot connect the tunnel: QX_ERROR_SESSION_ERROR (6): unreachable; trying again every 2 s",
      "cannot connect the tunnel: QX_ERROR_AUTH (14): wrong tunnel account or password; trying again every 1.5 s",
      "tunnel up: node address 10.0.2.15, reachable at http://127.0.0.1:18080/",
      "tunnel lost: the session with the node service ended",
      "reconnecting in 2 s",
      "cannot connect the tunnel: QX_ERROR_SESSION_ERROR (6): unreachable; trying again every 2 s",
      "stopped",
  };
  EXPECT_EQ(c.Texts(), expected);
}

// An upload's line names the file, its size (a few bytes in bytes, not as
// a tenth of a kilobyte) and the folder on this machine.
TEST(ConsoleEvents, AnUploadsLineNamesItsSizeAndFolder) {
  const std::string folder = ::testing::TempDir() + "mainjob-events My Documents/";
  std::filesystem::create_directories(folder);
  std::ofstream(folder + "a b.bin") << std::string(100000, 'x');
  const struct {
    std::string name;
    int size;  // -1: no such file
    std::string line;
  } cases[] = {
      {"a b.bin", 100000, "uploaded a b.bin (97.6K) to " + folder},
      {"gone.bin", -1, "uploaded gone.bin (size unknown) to " + folder},
      {"6.txt", 6, "uploaded 6.txt (6 bytes) to " + folder},
      {"1.txt", 1, "uploaded 1.txt (1 byte) to " + folder},
      {"1023.txt", 1023, "uploaded 1023.txt (1023 bytes) to " + folder},
      {"1024.txt", 1024, "uploaded 1024.txt (1.0K) to " + folder},
  };
  for (const auto& c : cases) {
    if (c.size >= 0) std::ofstream(folder + c.name) << std::string(static_cast<size_t>(c.size), 'x');
    EXPECT_EQ(dovemark::server::UploadStoredLine(folder + c.name), c.line);
  }
  std::filesystem::remove_all(folder);
}

// The log file's side of the front.
struct LogFile : dovemark::server::ILogHandler {
  std::vector<std::string> lines;
  void WriteLog(int, const std::string& line) override { lines.push_back(line.substr(line.find("] ") + 2)); }
};

// Through the log front: a request's own line (the echo's alone) and a
// system line are shown as they stand, with the log's stamp, with or without
// a log file. The tunnel listener's own steps and every access line (a
// file's is written before the file goes out) stay in the log (the console
// has its own lines for them), a lost session's "server stopped" names the
// tunnel's server, a delete shows the listener and the browser's address
// while the log keeps the file's phone path, a form's system line names the
// listener on the console alone, a line with a hint gets it, and the log's
// "main - " and "idle time checker - " (the threads' marks) are not shown.
TEST(ConsoleEvents, EchoesTheLogFront) {
  Console c;
  c.events.AddHint("start failed:", "change \"port\" in my.conf");
  dovemark::server::LogBuffer log;
  LogFile file;
  log.SetSink(&file);
  log.SetEcho(&c.events);
  for (const char* line : {"local web server start failed: cannot listen on 127.0.0.1:8080 (bind: in use)",
                           "web server start.", "service started.", "stopping server...", "server stopped",
                           "service stopped.", "server remove start", "server remove finish", "QXWatcher disconnect",
                           "service start failed. no SDK"})
    log.Write(dovemark::server::kLogSystem, line);
  log.Write(dovemark::server::kLogAccess, "GET /MyStorage/a.txt");
  log.Echo("refused GET /MyStorage/b.txt: 404 Not Found");
  log.Write(dovemark::server::kLogAccess, "PUT \\My Documents\\MyStorage\\a.txt");
  dovemark::server::HttpRequest request;
  request.listener = dovemark::server::ListenerKind::kTunnel;
  request.localPort = 8080;
  dovemark::server::LogRequestLine(log, request, dovemark::server::kLogAccess, "DEL \\My Documents\\MyStorage\\a.txt",
                                   "deleted /mynode/MyStorage/a.txt");
  log.Write(dovemark::server::kLogAccess, "DEL \\My Documents\\MyStorage\\b.txt");
  log.Write(dovemark::server::kLogSystem, "local web server started.");
  request.listener = dovemark::server::ListenerKind::kLocal;
  dovemark::server::LogRequestLine(log, request, dovemark::server::kLogSystem, "upload refused: a\nb");
  for (const char* line : {"main - dialing...", "main - stopping: waiting up to 10 s for 2 open connection(s) to end.",
                           "main - 2 connection(s) still open after 10000 ms; shut down.",
                           "stopping: waiting up to 2 s for 1 open connection(s) to end.", "the main - thing",
                           "idle time checker - dial up failed."})
    log.Write(dovemark::server::kLogSystem, line);
  log.SetEcho(nullptr);
  log.Write(dovemark::server::kLogSystem, "not shown");
  EXPECT_EQ(c.Texts(), (std::vector<std::string>{
                           "local web server start failed: cannot listen on 127.0.0.1:8080 (bind: in use) "
                           "(change \"port\" in my.conf)",
                           "the tunnel's server stopped; the local one goes on serving", "service start failed. no SDK",
                           "refused GET /MyStorage/b.txt: 404 Not Found",
                           "tunnel 8080: deleted /mynode/MyStorage/a.txt", "local web server started.",
                           "local network: upload refused: a\\x0Ab", "dialing...",
                           "stopping: waiting up to 10 s for 2 open connection(s) to end.",
                           "2 connection(s) still open after 10000 ms; shut down.",
                           "stopping: waiting up to 2 s for 1 open connection(s) to end.", "the main - thing",
                           "dial up failed."}));
  // The log keeps its own lines.
  ASSERT_EQ(file.lines.size(), 23u);
  EXPECT_EQ(file.lines[21], "idle time checker - dial up failed.");
  EXPECT_EQ(file.lines[16], "main - dialing...");
  EXPECT_EQ(file.lines[3], "stopping server...");
  EXPECT_EQ(file.lines[4], "server stopped");
  EXPECT_EQ(file.lines[12], "DEL \\My Documents\\MyStorage\\a.txt");
  EXPECT_EQ(file.lines[15], "upload refused: a\\x0Ab");
}

// The service's own line for a connect that fails comes at every retry
// (the log keeps each): the console shows it once for each cause, again
// when the cause changes, and again after a session was up.
TEST(ConsoleEvents, TheServicesFailedConnectIsShownOncePerCause) {
  Console c;
  dovemark::server::LogBuffer log;
  LogFile file;
  log.SetSink(&file);
  log.SetEcho(&c.events);
  const std::string refused = "ERROR: QX_ERROR_SESSION_ERROR(6): the broker http://127.0.0.1:1/broker cannot be "
                              "reached: connection refused (nothing listens on 127.0.0.1 port 1)";
  const std::string silent = "ERROR: QX_ERROR_SESSION_ERROR(6): the broker http://127.0.0.1:1/broker cannot be "
                             "reached: the connection to 127.0.0.1 port 1 is accepted, but no reply comes within 5 s";
  const std::vector<std::string> written = {refused, "retry after 3sec", "retry...", refused, refused, silent,
                                            silent,  refused, "service started.", "service stopped.", refused};
  for (const std::string& line : written) log.Write(dovemark::server::kLogSystem, line);
  EXPECT_EQ(file.lines, written);
  const std::vector<std::string> expected = {refused, "retry after 3sec", "retry...", silent, refused, refused};
  EXPECT_EQ(c.Texts(), expected);
}

}  // namespace

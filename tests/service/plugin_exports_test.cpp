// The program's plug-in exports, called from a plug-in that the test
// loads with dlopen: the folder look-up (a table of cases) and the log,
// into a sink of the test's and into the service's log files.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/server/log_buffer.h"
#include "app/server/server_setup.h"
#include "app/server/service/plugin_exports.h"
#include "app/server/service/plugin_state.h"
#include "app/server/service/vanq_main.h"
#include "platform/netinfo/fake_network_helper.h"
#include "tests/support/test_support.h"

namespace {

using namespace dovemark::server;

// Keeps each line it is given as its level, a space and the text, so a test can check both; the
// mutex serializes concurrent writers.
class Lines : public ILogHandler {
 public:
  void WriteLog(int level, const std::string& line) override {
    std::lock_guard<std::mutex> g(lock_);
    lines.push_back(std::to_string(level) + " " + line);
  }
  std::mutex lock_;
  std::vector<std::string> lines;
};

class PluginExports : public ::testing::Test {
 protected:
  void SetUp() override {
    // RTLD_NOW resolves every symbol at load, so a plug-in with an unresolved symbol fails here
    // rather than at its first call.
    plugin_ = dlopen(PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(plugin_, nullptr) << dlerror();
    // The casts must match the exports' real signatures; dlsym gives no type check, and a missing
    // name yields null, which the assertion below catches.
    lookup = reinterpret_cast<int (*)(const char16_t*, char16_t*, int)>(dlsym(plugin_, "PluginDirLookup"));
    log = reinterpret_cast<void (*)(int, const char16_t*)>(dlsym(plugin_, "PluginLog"));
    alloc = reinterpret_cast<char16_t* (*)(int)>(dlsym(plugin_, "PluginAlloc"));
    answers = reinterpret_cast<int (*)()>(dlsym(plugin_, "PluginAnswers"));
    ASSERT_TRUE(lookup && log && alloc && answers);
  }
  void TearDown() override {
    // plugin_ stays null when dlopen failed, so only an opened handle is closed.
    if (plugin_) dlclose(plugin_);
  }

  void* plugin_ = nullptr;
  int (*lookup)(const char16_t*, char16_t*, int) = nullptr;
  void (*log)(int, const char16_t*) = nullptr;
  char16_t* (*alloc)(int) = nullptr;
  int (*answers)() = nullptr;
};

TEST_F(PluginExports, DirLookup) {
  char16_t buffer[64];
  // No service yet: no table.
  EXPECT_EQ(lookup(u"MyStorage", buffer, 64), 1);

  // The folders reach the plug-in only through this registered state; until it is set, and after
  // it is cleared, every look-up fails with 1.
  ServerState state;
  ServerAccount account;
  account.myStorageFolder = "\\My Documents\\MyStorage\\";
  account.publicFolder = "\\My Documents\\写真\\";
  FillServerState(state, account);
  SetPluginServerState(&state);

  // With 24 characters plus the terminator, the path needs 25 slots, so a length of 25 succeeds
  // and 24 fails and leaves an empty string.
  const std::u16string storage = u"\\My Documents\\MyStorage\\";  // 24 characters
  struct Case {
    const char* name;
    const char16_t* folder;
    bool nullBuffer;
    int length;
    int result;
    // "?" means the first slot must still hold the fill character, so nothing was written.
    std::u16string written;  // the buffer's text afterwards ("?" untouched)
  };
  const Case cases[] = {
      {"the path", u"MyStorage", false, 64, 0, storage},
      {"just fits with its terminator", u"MyStorage", false, 25, 0, storage},
      {"one character short: left empty", u"MyStorage", false, 24, 1, u""},
      {"wide path", u"public_html", false, 64, 0, u"\\My Documents\\写真\\"},
      {"unknown folder", u"Nothing", false, 64, 1, u"?"},
      {"names are exact", u"mystorage", false, 64, 1, u"?"},
      {"zero length: nothing written", u"MyStorage", false, 0, 1, u"?"},
      {"negative length", u"MyStorage", false, -5, 1, u"?"},
      {"no name", nullptr, false, 64, 1, u"?"},
      {"no buffer", u"MyStorage", true, 64, 1, u"?"},
  };
  for (const Case& c : cases) {
    // The terminator in the last slot keeps the u16string built from the buffer inside the array,
    // whatever the look-up wrote.
    std::fill(std::begin(buffer), std::end(buffer), u'?');
    buffer[63] = u'\0';
    EXPECT_EQ(lookup(c.folder, c.nullBuffer ? nullptr : buffer, c.length), c.result) << c.name;
    if (c.written == u"?")
      EXPECT_EQ(buffer[0], u'?') << c.name;
    else
      EXPECT_EQ(std::u16string(buffer), c.written) << c.name;
  }
  ClearPluginServerState(&state);
  EXPECT_EQ(lookup(u"MyStorage", buffer, 64), 1) << "the service is gone";
}

TEST_F(PluginExports, LogAllocAndTheRest) {
  Lines lines;
  // The sink is a local object, so it is detached before the test ends and before the checks run.
  LogBuffer::Process().SetSink(&lines);
  log(1, u"x");
  log(0, u"プラグイン started");
  // A null text still yields a line, as the count of three below requires.
  log(7, nullptr);
  LogBuffer::Process().SetSink(nullptr);
  ASSERT_EQ(lines.lines.size(), 3u);
  // "1 [YYYY/MM/DD hh:mm:ss] x"
  EXPECT_EQ(lines.lines[0].size(), 2 + 21 + 2u);
  EXPECT_EQ(lines.lines[0].substr(0, 3), "1 [");
  EXPECT_EQ(lines.lines[0].substr(lines.lines[0].size() - 3), "] x");
  EXPECT_NE(lines.lines[1].find("0 ["), std::string::npos);
  EXPECT_NE(lines.lines[1].find("] プラグイン started"), std::string::npos);
  EXPECT_EQ(lines.lines[2].substr(0, 3), "7 [");

  char16_t* text = alloc(6);
  ASSERT_NE(text, nullptr);
  std::u16string(u"hello").copy(text, 6);
  // The test frees with std::free, so the export's memory must come from the C allocator.
  std::free(text);
  char16_t* none = alloc(0);
  EXPECT_NE(none, nullptr);
  std::free(none);
  EXPECT_EQ(alloc(-1), nullptr);
  // INT_MAX / 2 + 1 characters of two bytes each need INT_MAX + 1 bytes, which is more than an int
  // holds, so the export returns null.
  EXPECT_EQ(alloc(INT_MAX / 2 + 1), nullptr);
  EXPECT_EQ(alloc(INT_MAX), nullptr);
  EXPECT_EQ(answers(), 0);
}

// The service as the log's sink: a plug-in's access line lands in the
// access log in MyStorage, its other lines in the system log.
TEST_F(PluginExports, LogLinesLandInTheServicesFiles) {
  qxtest::TempDir dir("plugin-logs");
  const std::string program = dir.file("Program Files/Dovemark"), storage = dir.file("My Documents/MyStorage");
  std::filesystem::create_directories(program);
  std::filesystem::create_directories(storage);
  ServiceEnvironment env;
  env.deviceRoot = dir.path();
  env.server.bindAddress = "127.0.0.1";
  // Port 0 lets the system choose a free port.
  env.server.port = 0;
  ServiceInputs inputs;
  inputs.myStorageFolder = "\\My Documents\\MyStorage\\";
  inputs.publicFolder = "\\My Documents\\public_html\\";
  platform::netinfo::FakeNetworkHelper network;
  ServiceClock clock;
  NullServiceUi ui;
  CVanqMain service(env, ui, network, clock);  // the process-wide log
  service.SetInputs(inputs);
  // Run blocks until RequestQuit, so it runs on its own thread.
  std::thread runner([&] { service.Run(); });

  // The service is the sink once a system line reaches its file.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Lines logged before the service becomes the sink never reach its files, so the line is sent
  // again every 20 ms until it appears, for at most 60 seconds.
  while (qxtest::readFile(program + "/systemlog.txt").find("] plug-in ready\n") == std::string::npos &&
         std::chrono::steady_clock::now() < end) {
    log(0, u"plug-in ready");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Level 1 is the access line, which should go to the access log in MyStorage.
  log(1, u"GET /MyStorage/写真.jpg");
  // Joining before the files are read makes sure the service has finished writing them.
  service.RequestQuit();
  runner.join();

  const std::string access = qxtest::readFile(storage + "/accesslog.txt");
  // "[YYYY/MM/DD hh:mm:ss] GET /MyStorage/写真.jpg" and its line end.
  const std::string line = " GET /MyStorage/写真.jpg\n";
  // The exact size allows only one access line, and the repeated ready lines must not land in this
  // file.
  ASSERT_EQ(access.size(), 21 + line.size()) << access;
  EXPECT_EQ(access[0], '[');
  EXPECT_EQ(access.substr(21), line);
  const std::string system = qxtest::readFile(program + "/systemlog.txt");
  EXPECT_NE(system.find("] plug-in ready\n"), std::string::npos);
  // The access line must appear only in the access log and not in the system log.
  EXPECT_EQ(system.find("写真"), std::string::npos);
}

}  // namespace

// What the console says of each request, against the real listener: one
// line a request, written once its outcome is known.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "app/server/console_events.h"
#include "app/server/server_limits.h"
#include "raw_client.h"
#include "server_fixture.h"

namespace servertest {
namespace {

using namespace std::chrono_literals;

class ConsoleTest : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    log_.SetEcho(&events_);
  }
  void TearDown() override {
    ServerTest::TearDown();
    log_.SetEcho(nullptr);
  }

  // The lines from `from` on (without their stamps) once one of them
  // matches, or all of them when none does within the bound.
  std::vector<std::string> WaitFor(size_t from, const std::regex& wanted) {
    std::unique_lock<std::mutex> g(lock_);
    auto matches = [&] {
      for (size_t i = from; i < lines_.size(); ++i)
        if (std::regex_match(lines_[i], wanted)) return true;
      return false;
    };
    changed_.wait_for(g, 20s, matches);
    return std::vector<std::string>(lines_.begin() + static_cast<std::ptrdiff_t>(std::min(from, lines_.size())),
                                    lines_.end());
  }
  size_t Count() {
    std::lock_guard<std::mutex> g(lock_);
    return lines_.size();
  }

  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;  // guarded by lock_
  dovemark::server::ConsoleEvents events_{[this](const std::string& line) {
    std::lock_guard<std::mutex> g(lock_);
    lines_.push_back(line.substr(line.find("] ") + 2));
    changed_.notify_all();
  }};
};

// text as a regular expression that matches it alone.
std::string Literal(const std::string& text) {
  static const std::string kSpecial = R"(\^$.|?*+()[]{})";
  std::string out;
  for (char ch : text) {
    if (kSpecial.find(ch) != std::string::npos) out += '\\';
    out += ch;
  }
  return out;
}

// A download the client gives up on: it reads a little of the body and
// closes, so that the server's writes fail part-way.
void ReadALittleAndClose(int port, const std::string& path) {
  RawClient c(port);
  ASSERT_TRUE(c.Connected());
  ASSERT_TRUE(c.Send("GET " + path + " HTTP/1.0\r\nAuthorization: Basic " + kToken + "\r\n\r\n"));
  std::string got;
  for (int i = 0; i < 100 && got.find("\r\n\r\n") == std::string::npos; ++i) got += c.ReadAll(100ms);
  ASSERT_NE(got.find("200 OK"), std::string::npos) << got.substr(0, 200);
  c.Close();  // with unread bytes: a reset, which fails the server's next write
}

// Each request of the table gets its one line, and the line says which
// listener served it and what came of it: served, refused with the status
// sent, cut short after the bytes that went out; an upload stored, a file
// deleted. The request is named as the browser addressed it, with the
// node's prefix when it had one. After each request a known one (a marker
// file) shows that no other line came for it.
TEST_F(ConsoleTest, EachRequestGetsOneLineThatSaysWhatHappened) {
  MakeFile(Storage("a.txt"), "hello");
  MakeFile(Storage("gone.txt"), "to be deleted");
  ASSERT_EQ(::mkfifo(Storage("pipe").c_str(), 0644), 0);  // found, but never opened: 500
  {
    // Sparse, so that it costs no disk: larger than any socket buffers.
    MakeFile(Storage("big.bin"), "");
    std::filesystem::resize_file(Storage("big.bin"), 256u << 20);
  }
  MakeFile(Public("mark.txt"), "mark");
  const std::string upload = dir_->file("evil.txt");
  MakeFile(upload, "evil");
  settings_.headTimeoutMs = 1000;
  StartServer();

  const std::vector<std::string> logIn = {"-u", kUser + ":" + kPassword};
  auto uploadAs = [&](const std::string& name, const std::string& folder = "/MyStorage/") {
    Curl({"-u", kUser + ":" + kPassword, "-F", "File=@" + upload + ";filename=\"" + name + "\""}, Url(folder));
  };
  struct Case {
    const char* what;
    std::function<void()> request;
    std::string line;  // a regular expression
  };
  const Case cases[] = {
      {"a file", [&] { Get("/MyStorage/a.txt"); }, R"(local network: served GET /MyStorage/a\.txt)"},
      {"a file by the node's address", [&] { Get("/mynode/MyStorage/a.txt"); },
       R"(local network: served GET /mynode/MyStorage/a\.txt)"},
      {"the public website's port", [&] { Curl({}, Url80("/mynode/mark.txt")); },
       R"(local network public: served GET /mynode/mark\.txt)"},
      {"a missing file", [&] { Get("/MyStorage/none.txt"); },
       R"(local network: refused GET /MyStorage/none\.txt: 404 Not Found \(nothing of that name is served here\))"},
      {"a missing file by the node's address", [&] { Get("/mynode/MyStorage/none.txt"); },
       R"(local network: refused GET /mynode/MyStorage/none\.txt: 404 Not Found \(nothing of that name is served here\))"},
      {"a file that cannot be read", [&] { Get("/MyStorage/pipe"); },
       R"(local network: refused GET /MyStorage/pipe: 500 Internal Server Error)"},
      {"no log-in", [&] { Get("/mynode/MyStorage/a.txt", false); },
       R"(local network: refused GET /mynode/MyStorage/a\.txt: 401 Authorization Required \(no log-in was given\))"},
      {"a download the client gave up", [&] { ReadALittleAndClose(service_->Port(), "/mynode/MyStorage/big.bin"); },
       R"(local network: cut short GET /mynode/MyStorage/big\.bin after [0-9]+ of 268435456 bytes sent)"},
      {"an upload", [&] { uploadAs("kept.txt", "/mynode/MyStorage/"); },
       "local network: " + Literal("uploaded kept.txt (4 bytes) to " + Storage(""))},
      {"a delete", [&] { Curl({"-u", kUser + ":" + kPassword, "--data", "eid=gone.txt&delete=Delete"}, Url("/mynode/MyStorage/")); },
       R"(local network: deleted /mynode/MyStorage/gone\.txt)"},
      {"an upload named ../", [&] { uploadAs("../evil.txt", "/mynode/MyStorage/"); },
       R"(local network: upload refused: \.\./evil\.txt: .+)"},
      {"an upload named ..%2F", [&] { uploadAs("..%2Fevil.txt"); }, R"(local network: upload refused: \.\.%2Fevil\.txt: .+)"},
      // Decoded path bytes that are no UTF-8 reach the console escaped,
      // as control bytes do, never as they came.
      {"a path that is no UTF-8", [&] { Get("/MyStorage/%c0%af%ff.txt"); },
       R"(local network: refused GET /MyStorage/\\xC0\\xAF\\xFF\.txt: .+)"},
      {"a head that never ends",
       [&] {
         RawClient c(service_->Port());
         ASSERT_TRUE(c.Send("GET /MyStorage/a.txt HTTP/1.0\r\n"));
         c.ReadAll(20s);
       },
       R"(local network: refused a request head not complete in time \(31 bytes\))"},
      {"a head larger than the server takes",
       [&] {
         RawClient c(service_->Port());
         ASSERT_TRUE(c.Send("GET /MyStorage/a.txt HTTP/1.0\r\nX-Pad: " + std::string(131072, 'a')));
         c.ReadAll(20s);
       },
       R"(local network: refused a request head too large \(no end within 131071 bytes\))"},
      {"two lengths for one body",
       [&] { Curl({"-u", kUser + ":" + kPassword, "-H", "Content-Length: 1", "-H", "Content-Length: 2"},
                  Url("/MyStorage/a.txt")); },
       R"(local network: refused GET /MyStorage/a\.txt: 400 Bad Request \(a Content-Length that leaves the body's length in doubt\))"},
  };
  int marks = 0;
  for (const Case& c : cases) {
    const size_t from = Count();
    c.request();
    std::vector<std::string> seen = WaitFor(from, std::regex(c.line));
    // The marker's line comes after every line of the request above.
    const std::string mark = "/public_html/mark.txt?" + std::to_string(++marks);
    Get(mark);
    seen = WaitFor(from, std::regex("local network: served GET /public_html/mark\\.txt"));
    ASSERT_FALSE(seen.empty()) << c.what << ": not even the marker's line came";
    EXPECT_EQ(seen.back(), "local network: served GET /public_html/mark.txt") << c.what;
    seen.pop_back();
    EXPECT_EQ(seen.size(), 1u) << c.what << ": " << ::testing::PrintToString(seen);
    if (!seen.empty()) {
      EXPECT_TRUE(std::regex_match(seen[0], std::regex(c.line))) << c.what << ": " << seen[0];
    }
  }
  EXPECT_FALSE(std::filesystem::exists(root_ + "/My Documents/evil.txt"));
  EXPECT_TRUE(std::filesystem::exists(Storage("kept.txt")));
  EXPECT_FALSE(std::filesystem::exists(Storage("gone.txt")));
}

// Every refusal says why: its status, its reason in the body, the same
// reason in the access log and on the console line of the request. One
// refused before the client's request could be read whole (its request
// line, its target, an upload of unknown length) also reads on what the
// client still sends, so that a reset does not overtake the reply. These
// said nothing (a bad escape in the delete form had its reason in the
// body only), or gave no reply at all (a tab between the request line's
// parts, no version), and the upload without a length was closed with
// its bytes unread.
TEST_F(ConsoleTest, EveryRefusalSaysWhyInItsBodyTheAccessLogAndTheConsole) {
  MakeFile(Storage("a.txt"), "hello");
  StartServer();
  const std::string auth = "Authorization: Basic " + kToken + "\r\n";
  const std::string host = "Host: 127.0.0.1\r\n";
  const std::string form = "eid=a.txt%zz&delete=Delete";
  struct Case {
    const char* what;
    std::string request;
    std::string status;   // "400 Bad Request"
    std::string said;     // how the console line begins
    std::string because;  // a word of the reason
    bool readsOn;         // the client may go on sending after its reply
  };
  const Case cases[] = {
      {"a bad escape in the delete form",
       "POST /MyStorage/ HTTP/1.1\r\n" + host + auth +
           "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " + std::to_string(form.size()) +
           "\r\n\r\n" + form,
       "400 Bad Request", "local network: refused POST /MyStorage/", "%", false},
      {"%00 in the path", "GET /MyStorage/a%00.txt HTTP/1.1\r\n" + host + auth + "\r\n",
       "400 Bad Request", "local network: refused GET /MyStorage/a", "control character", false},
      {"\"..\" in the path", "GET /MyStorage/sub/../a.txt HTTP/1.1\r\n" + host + auth + "\r\n",
       "400 Bad Request", "local network: refused GET /MyStorage/sub/../a.txt", "..", false},
      {"an upload without a length",
       "POST /MyStorage/ HTTP/1.0\r\n" + auth + "Content-Type: multipart/form-data; boundary=B\r\n\r\n--B\r\n",
       "411 Length Required", "local network: refused POST /MyStorage/", "Content-Length", true},
      {"a tab between the request line's parts", "GET\t/MyStorage/a.txt\tHTTP/1.1\r\n" + host + auth + "\r\n",
       "400 Bad Request", "local network: refused a request", "single blanks", true},
      {"a request line without a version", "GET /MyStorage/a.txt\r\n" + host + auth + "\r\n",
       "400 Bad Request", "local network: refused a request", "single blanks", true},
      {"a target too long",
       "GET /MyStorage/" + std::string(dovemark::server::kMaxTargetBytes, 'a') + " HTTP/1.1\r\n" + host + auth +
           "\r\n",
       "414 URI Too Long", "local network: refused GET", "longer than", true},
  };
  for (const Case& c : cases) {
    const size_t from = Count();
    RawClient client(service_->Port());
    ASSERT_TRUE(client.Send(c.request)) << c.what;
    bool closed = false, reset = false;
    const std::string reply = client.ReadAll(20s, &closed, &reset);
    EXPECT_TRUE(closed) << c.what;
    EXPECT_FALSE(reset) << c.what;
    if (c.readsOn) {
      EXPECT_TRUE(client.SendAcknowledged("more of it", 10s)) << c.what << ": the send after the reply met a reset";
    }
    const std::string& status = c.status;
    EXPECT_EQ(reply.substr(0, 9 + status.size()), "HTTP/1.0 " + status) << c.what << ": " << reply.substr(0, 200);
    // "400 Bad Request: REASON.\n"
    const size_t bodyAt = reply.find("\r\n\r\n");
    const std::string body = bodyAt == std::string::npos ? std::string() : reply.substr(bodyAt + 4);
    const std::string lead = status + ": ";
    if (body.compare(0, lead.size(), lead) != 0 || body.size() <= lead.size() + 2) {
      ADD_FAILURE() << c.what << ": no reason in the body: " << ::testing::PrintToString(body);
      continue;
    }
    const std::string reason = body.substr(lead.size(), body.size() - lead.size() - 2);
    EXPECT_EQ(body.substr(body.size() - 2), ".\n") << c.what;
    EXPECT_NE(reason.find(c.because), std::string::npos) << c.what << ": " << reason;
    EXPECT_NE(qxtest::readFile(Storage("accesslog.txt"))
                  .find("] " + status.substr(0, 3) + " request refused: " + reason + "\n"),
              std::string::npos)
        << c.what << ": " << reason;
    const std::vector<std::string> seen = WaitFor(from, std::regex(".*" + Literal(" (" + reason + ")")));
    EXPECT_TRUE(std::any_of(seen.begin(), seen.end(),
                            [&](const std::string& line) {
                              const std::string end = ": " + status + " (" + reason + ")";
                              return line.compare(0, c.said.size(), c.said) == 0 && line.size() > end.size() &&
                                     line.compare(line.size() - end.size(), std::string::npos, end) == 0;
                            }))
        << c.what << ": " << ::testing::PrintToString(seen);
  }
  EXPECT_TRUE(std::filesystem::exists(Storage("a.txt")));
}

// A missing file and a request without the owner's log-in keep their own
// pages, and say why in the access log and on the console as every other
// refusal does (a log-in that is not the owner's told apart from none).
TEST_F(ConsoleTest, NotFoundAndUnauthorisedSayWhyInTheAccessLogAndTheConsole) {
  MakeFile(Storage("a.txt"), "hello");
  StartServer();
  const std::string host = "Host: 127.0.0.1\r\n";
  const struct {
    const char* what;
    std::string request;
    std::string status;
    std::string reason;
  } cases[] = {
      {"a missing file", "GET /MyStorage/none.txt HTTP/1.1\r\n" + host + "Authorization: Basic " + kToken + "\r\n\r\n",
       "404 Not Found", "nothing of that name is served here"},
      {"no log-in", "GET /MyStorage/a.txt HTTP/1.1\r\n" + host + "\r\n", "401 Authorization Required",
       "no log-in was given"},
      {"another log-in", "GET /MyStorage/a.txt HTTP/1.1\r\n" + host + "Authorization: Basic bm9ib2R5Om5vbmU=\r\n\r\n",
       "401 Authorization Required", "the log-in given is not the owner's"},
  };
  for (const auto& c : cases) {
    const size_t from = Count();
    RawClient client(service_->Port());
    ASSERT_TRUE(client.Send(c.request)) << c.what;
    const std::string reply = client.ReadAll(20s);
    EXPECT_EQ(reply.substr(0, 9 + c.status.size()), "HTTP/1.0 " + c.status) << c.what << ": " << reply.substr(0, 200);
    EXPECT_NE(reply.find("<html>"), std::string::npos) << c.what << ": the page keeps its own words";
    EXPECT_NE(qxtest::readFile(Storage("accesslog.txt"))
                  .find("] " + c.status.substr(0, 3) + " request refused: " + c.reason + "\n"),
              std::string::npos)
        << c.what << "\n" << qxtest::readFile(Storage("accesslog.txt"));
    const std::vector<std::string> seen = WaitFor(from, std::regex(".*" + Literal(": " + c.status + " (" + c.reason + ")")));
    EXPECT_FALSE(seen.empty()) << c.what;
  }
}

// A delete that the file system refuses is said with its reason, as a
// refused upload is; the page that answers the form says it too.
TEST_F(ConsoleTest, ADeleteTheFileSystemRefusesIsSaidWithItsReason) {
  MakeFile(Storage("ro/keep.txt"), "kept");
  ReadOnlyFolder readOnly(Storage("ro"));
  if (!readOnly.Error().empty()) GTEST_SKIP() << "no read-only folder here: " << readOnly.Error();
  StartServer();
  const size_t from = Count();
  Curl({"-u", kUser + ":" + kPassword, "--data", "eid=keep.txt&delete=Delete"}, Url("/MyStorage/ro/"));
  const std::string said = "local network: delete refused: keep.txt: " + readOnly.Reason();
  const std::vector<std::string> seen = WaitFor(from, std::regex(R"(local network: delete refused: keep\.txt: .*)"));
  EXPECT_NE(std::find(seen.begin(), seen.end(), said), seen.end()) << ::testing::PrintToString(seen);
}

}  // namespace
}  // namespace servertest

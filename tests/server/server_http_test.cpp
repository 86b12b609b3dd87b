// The node server against real clients on 127.0.0.1: curl for downloads,
// ranges, authorisation, status pages, the port-80 rules, uploads and
// deletes; a raw socket for partial requests, the connection cap and the
// read time-out.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "app/server/server_limits.h"
#include "raw_client.h"
#include "server_fixture.h"
#include "trickling_clients.h"

namespace servertest {
namespace {

using namespace std::chrono_literals;

std::string Bytes(size_t n, unsigned seed) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (auto& c : s) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

class HttpTest : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    file1000_ = Bytes(1000, 1);
    MakeFile(Storage("a.txt"), file1000_);
    MakeFile(Storage("f312.bin"), Bytes(312, 2));
    MakeFile(Storage("sub/inner.txt"), "inner");
    MakeFile(Storage("my dir/x.txt"), "x");
    MakeFile(Public("index.html"), "<html>public index</html>");
    MakeFile(Public("MyStorage/a.txt"), "public copy");
    MakeFile(Public("pub/p.txt"), "p");
    MakeFile(dir_->file("outside/secret.txt"), "secret");
    std::filesystem::create_symlink(dir_->file("outside"), Storage("escape"));
    std::filesystem::create_symlink(dir_->file("outside/secret.txt"), Storage("link.txt"));
  }
  std::string AccessLog() { return qxtest::readFile(Storage("accesslog.txt")); }
  std::string file1000_;
};

TEST_F(HttpTest, DownloadsWholeAndByRange) {
  StartServer();
  Reply whole = Get("/MyStorage/a.txt");
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, file1000_);
  EXPECT_EQ(whole.Header("Content-Length"), "1000");
  EXPECT_EQ(whole.Header("Content-Type"), "text/plain");
  EXPECT_EQ(whole.Header("Connection"), "close");
  EXPECT_EQ(whole.headers.substr(0, 17), "HTTP/1.0 200 OK\r\n");

  struct Case {
    const char* file;
    const char* range;
    int status;
    const char* contentRange;
    size_t start, length;
  };
  const Case cases[] = {
      {"a.txt", "bytes=0-99", 206, "bytes 0-99/1000", 0, 100},
      {"a.txt", "bytes=900-", 206, "bytes 900-999/1000", 900, 100},
      {"a.txt", "bytes=-100", 206, "bytes 900-999/1000", 900, 100},
      {"a.txt", "bytes=990-5000", 206, "bytes 990-999/1000", 990, 10},
      {"f312.bin", "bytes=5-10", 206, "bytes 5-10/312", 5, 6},
      {"f312.bin", "bytes=999-", 416, "bytes */312", 0, 0},
      {"a.txt", "bytes=5", 200, "", 0, 1000},
  };
  for (const Case& c : cases) {
    Reply r = Curl({"-u", kUser + ":" + kPassword, "-H", std::string("Range: ") + c.range},
                   Url(std::string("/MyStorage/") + c.file));
    EXPECT_EQ(r.status, c.status) << c.range;
    EXPECT_EQ(r.Header("Content-Range"), c.contentRange) << c.range;
    std::string content = c.file == std::string("a.txt") ? file1000_ : Bytes(312, 2);
    if (c.status != 416) {
      EXPECT_EQ(r.body, content.substr(c.start, c.length)) << c.range;
    }
    if (c.status == 206) {
      EXPECT_EQ(r.headers.substr(0, 30), "HTTP/1.1 206 Partial content\r\n");
    }
  }
  // Resume a download with curl's own range option.
  Reply resumed = Curl({"-u", kUser + ":" + kPassword, "-r", "500-"}, Url("/MyStorage/a.txt"));
  EXPECT_EQ(resumed.body, file1000_.substr(500));

  Reply dl = Get("/MyStorage/my%20dir/x.txt?disposition=download");
  EXPECT_EQ(dl.Header("Content-Disposition"), "attachment; filename=\"x.txt\"; filename*=UTF-8''x.txt");
  EXPECT_NE(AccessLog().find("] GET /MyStorage/a.txt\n"), std::string::npos);
}

TEST_F(HttpTest, AQueryChoosesNeitherThePathNorTheAction) {
  StartServer();
  Reply r = Get("/MyStorage/a.txt?path=/etc/passwd&action=other.thing.here");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, file1000_);
}

TEST_F(HttpTest, ProgressPollsAndPageAssetsWriteNoAccessLine) {
  MakeFile(Storage("real.progb"), "a real file");
  StartServer();
  const std::pair<std::string, std::string> served[] = {
      {"/MyStorage/real.progb", "a real file"},
      {"/MyStorage/uploading.jpg.progb", "0"},
  };
  for (const auto& [path, body] : served) {
    Reply r = Get(path);
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_EQ(r.body, body) << path;
  }
  EXPECT_EQ(Get("/.auth/filemanager.js", false).status, 200);
  EXPECT_EQ(Get("/MyStorage/a.txt").status, 200);
  const std::string log = AccessLog();
  EXPECT_NE(log.find("] GET /MyStorage/a.txt\n"), std::string::npos) << log;
  EXPECT_EQ(log.find(".progb"), std::string::npos) << log;
  EXPECT_EQ(log.find("/.auth"), std::string::npos) << log;
}

// "rformat" types the replies the file action does not send itself (the
// progress number); files and status pages keep their own type.
TEST_F(HttpTest, TheReplyFormTypesTheProgressNumberOnly) {
  StartServer();
  const struct {
    const char* path;
    int status;
    const char* type;
  } cases[] = {
      {"/MyStorage/up.jpg.progb", 200, "text/xml; charset=UTF-8"},
      {"/MyStorage/up.jpg.progb?rformat=XML", 200, "text/xml; charset=UTF-8"},
      {"/MyStorage/up.jpg.progb?rformat=JSON", 200, "text/javascript; charset=UTF-8"},
      {"/MyStorage/up.jpg.progb?rformat=JSONP&callback=f", 200, "text/javascript; charset=UTF-8"},
      {"/MyStorage/up.jpg.progb?rformat=json", 200, "text/xml; charset=UTF-8"},
      {"/MyStorage/a.txt?rformat=JSON", 200, "text/plain"},
      {"/MyStorage/missing.txt?rformat=JSON", 404, "text/html"},
      {"/MyStorage/?rformat=JSONP", 200, "text/html; charset=UTF-8"},
  };
  for (const auto& c : cases) {
    Reply r = Get(c.path);
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_EQ(r.Header("Content-Type"), c.type) << c.path;
    if (std::string(c.path).find(".progb") != std::string::npos) {
      EXPECT_EQ(r.body, "0") << c.path;
      EXPECT_EQ(r.Header("Cache-Control"), "private, max-age=0, no-cache") << c.path;
    }
  }
}

TEST_F(HttpTest, AuthorisationByHeaderSessionAndCookie) {
  StartServer();
  Reply none = Get("/MyStorage/a.txt", false);
  EXPECT_EQ(none.status, 401);
  EXPECT_EQ(none.Header("WWW-Authenticate"), "Basic realm=\"Dovemark WindowsMobile\"");
  EXPECT_NE(none.body.find("401 Authorization Required"), std::string::npos);
  EXPECT_EQ(Curl({"-u", kUser + ":wrong"}, Url("/MyStorage/a.txt")).status, 401);
  EXPECT_EQ(Curl({"-u", "OWNER@example.com:" + kPassword}, Url("/MyStorage/a.txt")).status, 401);
  // The token holds "+" and "/": it must survive every way in.
  ASSERT_NE(kToken.find('+'), std::string::npos);
  EXPECT_EQ(Get("/MyStorage/a.txt").status, 200);
  EXPECT_EQ(Curl({"-H", "Authorization: Basic " + kToken}, Url("/MyStorage/a.txt")).status, 200);
  EXPECT_EQ(Curl({}, Url("/MyStorage/a.txt;sessid=" + kToken)).status, 200);
  EXPECT_EQ(Curl({}, Url("/MyStorage/a.txt;sessid=b3duZXJAZXhhbXBsZS5jb206cGE%2BPnc%2FZA%3D%3D")).status, 200);
  EXPECT_EQ(Curl({}, Url("/MyStorage/;sessid=" + kToken + "?x=1")).status, 200);
  EXPECT_EQ(Curl({"-b", "SESSID=" + kToken}, Url("/MyStorage/a.txt")).status, 200);
  EXPECT_EQ(Curl({"-b", "other=1; SESSID=" + kToken}, Url("/mynode/MyStorage/a.txt")).status, 200);
  // Over-long credentials authorise nobody, even when they start right.
  EXPECT_EQ(Curl({"-H", "Authorization: Basic " + kToken + std::string(300, 'A')}, Url("/MyStorage/a.txt")).status,
            401);
  // ".auth" needs no authorisation.
  Reply js = Get("/.auth/filemanager.js", false);
  EXPECT_EQ(js.status, 200);
  EXPECT_EQ(js.Header("Content-Type"), "text/javascript");
}

// A credential is taken only as it was issued, every byte of it and no
// byte more, by each way in: the percent decoder dropped control bytes,
// and the Base64 decoder skipped what is no Base64 and stopped at the
// first "=", so that each row below authorised as the token itself.
TEST_F(HttpTest, ACredentialAuthorisesOnlyAsIssued) {
  StartServer();
  const std::string unpadded = kToken.substr(0, kToken.size() - 2);  // "...ZA" without its "=="
  std::string inside = kToken;
  inside.insert(8, ".");
  struct Case {
    const char* what;
    std::string target;  // after /MyStorage/a.txt
    std::string field;   // a header line
    int status;
  };
  const Case cases[] = {
      {"the token by session", ";sessid=" + kToken, "", 200},
      {"the token by cookie", "", "Cookie: SESSID=" + kToken, 200},
      {"the token by header", "", "Authorization: Basic " + kToken, 200},
      {"a session with %00 after it", ";sessid=" + kToken + "%00", "", 401},
      {"a session with %01 after it", ";sessid=" + kToken + "%01", "", 401},
      {"a session with !!!! after it", ";sessid=" + kToken + "!!!!", "", 401},
      {"a session without its padding", ";sessid=" + unpadded, "", 401},
      {"a session with a character outside the alphabet", ";sessid=" + inside, "", 401},
      {"a cookie with %00 after it", "", "Cookie: SESSID=" + kToken + "%00", 401},
      {"a cookie with a bad escape after it", "", "Cookie: SESSID=" + kToken + "%zz", 401},
      {"a header with a control byte and a letter after it", "", "Authorization: Basic " + kToken + "\x01x", 401},
      {"a header with text after it", "", "Authorization: Basic " + kToken + "junk", 401},
      {"a header with a blank and text after it", "", "Authorization: Basic " + kToken + " x", 401},
      {"a header with one \"=\" too many", "", "Authorization: Basic " + kToken + "=", 401},
      {"a header without its padding", "", "Authorization: Basic " + unpadded, 401},
      {"a header with its last digit's spare bits set", "", "Authorization: Basic " + kToken.substr(0, 33) + "B==", 401},
  };
  for (const Case& c : cases) {
    RawClient raw(service_->Port());
    ASSERT_TRUE(raw.Send("GET /MyStorage/a.txt" + c.target + " HTTP/1.0\r\n" +
                         (c.field.empty() ? "" : c.field + "\r\n") + "\r\n"))
        << c.what;
    raw.ShutdownSendForTest();
    const std::string reply = raw.ReadAll(20s);
    EXPECT_EQ(reply.substr(0, std::min<size_t>(reply.size(), 12)), "HTTP/1.0 " + std::to_string(c.status))
        << c.what << ": " << reply.substr(0, 200);
  }
}

TEST_F(HttpTest, EmptyConfiguredPasswordAuthorisesNobody) {
  account_.password = "";
  StartServer();
  EXPECT_EQ(Curl({"-u", kUser + ":"}, Url("/MyStorage/a.txt")).status, 401);
  EXPECT_EQ(Curl({"-H", "Authorization: Basic Og=="}, Url("/MyStorage/")).status, 401);
}

TEST_F(HttpTest, StatusPagesAndTraversal) {
  StartServer();
  struct Case {
    const char* path;
    int status;
  };
  const Case cases[] = {
      {"/Nowhere/x.txt", 404},
      {"/Nowhere/", 404},
      {"/MyStorage/missing.txt", 404},
      {"/MyStorage/nodir/", 404},
      {"/StorageCard/", 404},
      {"/StorageCard/x.txt", 404},
      {"/MyStorage/../Windows/x", 400},
      {"/MyStorage/%2e%2e/%2e%2e/etc/passwd", 400},
      {"/MyStorage/..%5C..%5Cetc", 400},
      {"/MyStorage/sub%5Cinner.txt", 404},
      {"/MyStorage/escape/secret.txt", 404},
      {"/MyStorage/escape/", 404},
      {"/MyStorage/link.txt", 404},
      {"/MyStorage/a.txt%00.jpg", 400},
      {"/.auth/../MyStorage/a.txt", 400},
  };
  for (const Case& c : cases) {
    Reply r = Get(c.path);
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_EQ(r.body.find("secret"), std::string::npos) << c.path;
  }
  Reply longTarget = Get("/MyStorage/" + std::string(dovemark::server::kMaxTargetBytes, 'a'));
  EXPECT_EQ(longTarget.status, 414);
  Reply put = Curl({"-X", "PUT", "-u", kUser + ":" + kPassword}, Url("/MyStorage/a.txt"));
  EXPECT_EQ(put.status, 501);
  EXPECT_EQ(put.headers.substr(0, 30), "HTTP/1.0 501 Not Implemented\r\n");

  // A folder without its "/": a relative, encoded redirect.
  Reply redirect = Get("/MyStorage/my%20dir");
  EXPECT_EQ(redirect.status, 301);
  EXPECT_EQ(redirect.Header("Location"), "my%20dir/");
  Reply followed = Curl({"-L", "-u", kUser + ":" + kPassword}, Url("/mynode/MyStorage/sub"));
  EXPECT_EQ(followed.status, 200);
  EXPECT_NE(followed.body.find("inner.txt"), std::string::npos);

  // A request line without its blanks is refused (RFC 9112 3), not
  // closed without a word.
  RawClient raw(service_->Port());
  ASSERT_TRUE(raw.Send("GARBAGE\r\n\r\n"));
  bool closed = false;
  EXPECT_EQ(raw.ReadAll(3s, &closed).substr(0, 26), "HTTP/1.0 400 Bad Request\r\n");
  EXPECT_TRUE(closed);
}

TEST_F(HttpTest, RootListingAndCard) {
  StartServer();
  Reply root = Get("/");
  EXPECT_EQ(root.status, 200);
  EXPECT_NE(root.body.find("href=\"MyStorage/\""), std::string::npos);
  EXPECT_NE(root.body.find("href=\"public_html/\""), std::string::npos);
  EXPECT_EQ(root.body.find("StorageCard"), std::string::npos);
  EXPECT_NE(root.body.find("<title>Dovemark FileManager</title>"), std::string::npos);

  MakeFile(root_ + "/Storage Card/c.txt", "card");
  dovemark::server::SetStorageCard(service_->State(), "\\Storage Card");
  Reply withCard = Get("/");
  EXPECT_NE(withCard.body.find("href=\"StorageCard/\""), std::string::npos);
  EXPECT_EQ(Get("/StorageCard/c.txt").body, "card");
}

TEST_F(HttpTest, ListingEscapesNamesAndSkipsHiddenOnes) {
  MakeFile(Storage("<b>&x\".txt"), "1");
  MakeFile(Storage(".hidden"), "h");
  MakeFile(Storage("my photo+1.jpg"), "j");
  MakeFile(Storage("README"), "no dot in the name");
  StartServer();
  Reply page = Get("/MyStorage/");
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(page.body.find("<b>&x"), std::string::npos);
  EXPECT_NE(page.body.find("&lt;b&gt;&amp;x&quot;.txt"), std::string::npos);
  EXPECT_NE(page.body.find("href=\"%3Cb%3E%26x%22.txt\""), std::string::npos);
  EXPECT_NE(page.body.find("href=\"my%20photo%2B1.jpg\""), std::string::npos);
  EXPECT_EQ(page.body.find(".hidden"), std::string::npos);
  EXPECT_NE(page.body.find("href=\"README\""), std::string::npos);
  EXPECT_NE(page.body.find("<title>Index of /mynode/MyStorage/</title>"), std::string::npos);
  // Folders come first, each with its "/".
  EXPECT_LT(page.body.find("href=\"sub/\""), page.body.find("href=\"a.txt\""));
  EXPECT_NE(page.body.find("Dovemark/2.2\xCE\xB2"), std::string::npos);
  for (const char* text : {"Upload", "Delete file", "Reload", "Are you sure you want to delete this file?"})
    EXPECT_NE(page.body.find(text), std::string::npos) << text;
  // The linked names come back to the same file.
  EXPECT_EQ(Get("/MyStorage/my%20photo%2B1.jpg").body, "j");
  EXPECT_EQ(Get("/MyStorage/my+photo%2B1.jpg").body, "j");
}

// A row links only what its link reaches, by the rule the requests go
// by: links out of the folder and a name a request may not carry are
// left out, a link inside stays, and every link of the page answers.
// Rows come folders first, then as a person's file browser orders names
// (digits by value, an accent beside its letter, case ignored, the bytes
// deciding a tie), whatever order the folder gives them in (neither that
// nor its reverse).
TEST_F(HttpTest, TheListingShowsWhatItsLinksReachInNameOrder) {
  const std::string folder = Storage("order/");
  const std::vector<std::string> names = {"alpha/", "Beta/",  "zulu/",  "A.txt",           "a.txt",
                                          "b10.txt", "B2.txt", "in.txt", "\xC3\x84ra.txt", "\xC3\xA4rb.txt",
                                          "file10",  "file2",  "\xC3\xA9t\xC3\xA9.txt", "z.txt"};
  for (const size_t at : {6u, 1u, 4u, 2u, 9u, 3u, 0u, 5u, 8u, 13u, 10u, 12u, 11u}) {
    if (names[at].back() == '/')
      std::filesystem::create_directories(folder + names[at]);
    else
      MakeFile(folder + names[at], names[at]);
  }
  std::filesystem::create_symlink("../a.txt", folder + "in.txt");
  std::filesystem::create_directory_symlink(dir_->file("outside"), folder + "escape");
  std::filesystem::create_symlink(dir_->file("outside/secret.txt"), folder + "leak.txt");
  MakeFile(folder + "v1..2.txt", "a name no request may carry");
  StartServer();
  const Reply page = Get("/MyStorage/order/");
  ASSERT_EQ(page.status, 200);
  const size_t table = page.body.find("<table"), end = page.body.find("</table>");
  ASSERT_NE(table, std::string::npos);
  std::vector<std::string> links;
  for (size_t at = page.body.find("<a href=\"", table); at < end; at = page.body.find("<a href=\"", at)) {
    at += 9;
    links.push_back(page.body.substr(at, page.body.find('"', at) - at));
  }
  EXPECT_EQ(links, (std::vector<std::string>{"../", "alpha/", "Beta/", "zulu/", "A.txt", "a.txt", "%C3%84ra.txt",
                                              "%C3%A4rb.txt", "B2.txt", "b10.txt", "%C3%A9t%C3%A9.txt", "file2",
                                              "file10", "in.txt", "z.txt"}));
  for (size_t i = 1; i < links.size(); ++i)
    EXPECT_EQ(Get("/MyStorage/order/" + links[i]).status, 200) << links[i];
  // What was left out is what the requests refuse.
  EXPECT_EQ(Get("/MyStorage/order/escape/").status, 404);
  EXPECT_EQ(Get("/MyStorage/order/leak.txt").status, 404);
  EXPECT_EQ(Get("/MyStorage/order/v1..2.txt").status, 400);
}

// A control character in a request path is refused, never dropped:
// dropping "%09" made "a%09b.txt" serve "ab.txt", and the listing linked a
// file named "a<TAB>b.txt" by a link that served the other file. Such a
// file gets no row (its link would be refused), and the delete form does
// not remove the other file for it either. "+" still decodes to a blank.
TEST_F(HttpTest, AControlCharacterInAPathIsRefusedNeverDropped) {
  MakeFile(Storage("ctl/ab.txt"), "the other file");
  MakeFile(Storage("ctl/a\tb.txt"), "tab");
  MakeFile(Storage("ctl/a b.txt"), "blank");
  StartServer();
  for (const char* escape : {"%00", "%01", "%09", "%0A", "%0D", "%1F", "%7F", "%zz"}) {
    const Reply r = Get(std::string("/MyStorage/ctl/a") + escape + "b.txt");
    EXPECT_EQ(r.status, 400) << escape;
    EXPECT_EQ(r.body.find("the other file"), std::string::npos) << escape;
  }
  EXPECT_EQ(Get("/MyStorage/ctl%09/ab.txt").status, 400);
  EXPECT_EQ(Get("/MyStorage/ctl/a+b.txt").body, "blank");
  EXPECT_EQ(Get("/MyStorage/ctl/ab.txt").body, "the other file");

  const Reply page = Get("/MyStorage/ctl/");
  ASSERT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("href=\"ab.txt\""), std::string::npos);
  EXPECT_NE(page.body.find("href=\"a%20b.txt\""), std::string::npos);
  EXPECT_EQ(page.body.find("a%09b.txt"), std::string::npos) << "a row whose link is refused";

  const Reply deleted = Curl({"-u", kUser + ":" + kPassword, "--data", "eid=a%09b.txt&delete=Delete"},
                             Url("/MyStorage/ctl/"));
  EXPECT_EQ(deleted.status, 200);
  EXPECT_TRUE(std::filesystem::exists(Storage("ctl/ab.txt"))) << "the delete removed another file";
  EXPECT_TRUE(std::filesystem::exists(Storage("ctl/a\tb.txt")));
  EXPECT_NE(deleted.body.find("&quot;a\\x09b.txt&quot; was not deleted: a file name may not hold"), std::string::npos)
      << deleted.body;
  // A form posted to such a path stores nothing.
  const std::string f = dir_->file("up.txt");
  MakeFile(f, "up");
  EXPECT_EQ(Curl({"-u", kUser + ":" + kPassword, "-F", "File=@" + f}, Url("/MyStorage/ctl%09/")).status, 400);
  EXPECT_FALSE(std::filesystem::exists(Storage("ctl/up.txt")));
  EXPECT_FALSE(std::filesystem::exists(Storage("ctl\t/up.txt")));
}

// A "%" not followed by two hexadecimal digits is no escape (RFC 3986
// 2.1): the target or form that holds one is refused with 400, never
// read as another name. Read leniently, "/ab.txt%" served ab.txt,
// "/a%4zb.txt" served a@b.txt, and "eid=del.txt%" removed del.txt.
TEST_F(HttpTest, ABadPercentEscapeIsRefusedNeverReadAsAnotherName) {
  MakeFile(Storage("esc/ab.txt"), "ab");
  MakeFile(Storage("esc/a@b.txt"), "at");
  MakeFile(Storage("esc/a.txt"), "a");
  StartServer();
  for (const std::string escape : {"%", "%4", "%4z", "%g0"}) {
    const std::string targets[] = {
        "/MyStorage/esc/ab.txt" + escape,
        "/MyStorage/esc/a" + escape + "zb.txt",
        "/MyStorage/esc" + escape + "/a.txt",
        "/MyStorage/esc/a.txt?x=" + escape,
        "/MyStorage/esc/a.txt?" + escape + "=1",
        "/MyStorage/esc/a.txt;sessid=" + kToken + escape,
        escape == "%4z" ? "/MyStorage/esc/a%4zb.txt" : "/MyStorage/esc/a" + escape + "b.txt" + escape,
    };
    // Each refused by the decoder's own verdict: a decoder that took a
    // bad escape would serve another file, or none, and say another reason.
    for (const std::string& target : targets) {
      const Reply r = Get(target);
      EXPECT_EQ(r.status, 400) << target;
      EXPECT_NE(r.body.find("a \"%\" not followed by two hexadecimal digits"), std::string::npos)
          << target << ": " << r.body;
      for (const char* content : {"ab", "at", "a"}) EXPECT_NE(r.body, content) << target;
    }
    MakeFile(Storage("esc/del.txt"), "del");
    for (const std::string& form :
         {"eid=del.txt" + escape + "&delete=Delete", "eid=del.txt&delete=Delete" + escape,
          "e" + escape + "id=x&eid=del.txt&delete=Delete"}) {
      const Reply r = Curl({"-u", kUser + ":" + kPassword, "--data", form}, Url("/MyStorage/esc/"));
      EXPECT_EQ(r.status, 400) << form;
      EXPECT_NE(r.body.find("a \"%\" in the form not followed by two hexadecimal digits"), std::string::npos)
          << form << ": " << r.body;
      EXPECT_TRUE(std::filesystem::exists(Storage("esc/del.txt"))) << form;
    }
  }
  EXPECT_EQ(Get("/MyStorage/esc/a%40b.txt").body, "at");
  EXPECT_EQ(Get("/MyStorage/esc/a%2etxt").body, "a");
  EXPECT_EQ(Curl({"-u", kUser + ":" + kPassword, "--data", "eid=del%2Etxt&delete=Delete"}, Url("/MyStorage/esc/"))
                .status,
            200);
  EXPECT_FALSE(std::filesystem::exists(Storage("esc/del.txt")));
}

// The head as RFC 9112 reads it, one row a request, each on a connection
// of its own that the client half-closes once it is sent: what a row may
// not carry gets 400 (505 for another major version) and is never served,
// what the RFC allows is served. A NUL or a bare CR in a field value, an
// obsolete line fold, a blank before any field's colon, an HTTP/1.1
// request without Host or any with two, and versions that are no
// "HTTP/d.d" were taken; absolute-form got 400; a head with bare LF line
// ends waited for the whole deadline; a leading empty line closed the
// connection.
TEST_F(HttpTest, TheHeadIsReadAsRfc9112Asks) {
  StartServer();
  const std::string port = std::to_string(service_->Port());
  const std::string auth = "Authorization: Basic " + kToken + "\r\n";
  const std::string host = "Host: 127.0.0.1:" + port + "\r\n";
  const std::string get = "GET /MyStorage/a.txt HTTP/1.1\r\n";
  // Each refusal's reason, which its rule alone gives: a row refused by
  // another rule than its own fails.
  const char* const kR_nul = "a NUL in a field value";
  const char* const kR_crlf = "a line end that is not CR LF";
  const char* const kR_fold = "obsolete line folding (a field line that begins with a blank)";
  const char* const kR_colonblank = "a blank between a field name and its colon";
  const char* const kR_nocolon = "a field line without a colon";
  const char* const kR_noname = "a field line without a name";
  const char* const kR_nametoken = "a field name that is no token";
  const char* const kR_nohost = "an HTTP/1.1 request without a Host field";
  const char* const kR_twohost = "more than one Host field";
  const char* const kR_badhost = "an invalid Host field";
  const char* const kR_major = "another major version than HTTP/1";
  const char* const kR_version = "a request line that does not end in HTTP/ and a version";
  const char* const kR_shape = "a request line that is not a method, a target and a version apart by single blanks";
  const char* const kR_method = "a method that is no token";
  const char* const kR_target = "a target that is neither a path nor an http address";
  const std::string tooLong = "/MyStorage/" + std::string(dovemark::server::kMaxTargetBytes, 'a');
  const std::string kR_tooLong = "a target longer than " + std::to_string(dovemark::server::kMaxTargetBytes) + " bytes";
  struct Case {
    const char* what;
    std::string head;
    int status;  // 200: served the file
    std::string reason;  // of a refusal: what its body says after the status
  };
  const Case cases[] = {
      {"a plain request", get + host + auth + "\r\n", 200, ""},
      {"a NUL after the credentials", get + host + "Authorization: Basic " + kToken + std::string(1, '\0') + "x\r\n\r\n",
       400, kR_nul},
      {"a NUL in another field", get + host + auth + "X-A: a" + std::string(1, '\0') + "b\r\n\r\n", 400, kR_nul},
      {"a bare CR in a field", get + host + auth + "X-A: a\rb\r\n\r\n", 400, kR_crlf},
      {"a bare CR ending a field", get + host + auth + "X-A: a\r\r\n\r\n", 400, kR_crlf},
      {"a bare CR in the request line", "GET /MyStorage/a.txt\r HTTP/1.1\r\n" + host + auth + "\r\n", 400, kR_crlf},
      {"an obsolete line fold", get + host + auth + "X-A: a\r\n b\r\n\r\n", 400, kR_fold},
      {"a folded line by a tab", get + host + auth + "X-A: a\r\n\tb\r\n\r\n", 400, kR_fold},
      {"a blank before the first field", get + " " + host + auth + "\r\n", 400, kR_fold},
      {"a blank before a colon", get + "Host : 127.0.0.1\r\n" + auth + "\r\n", 400, kR_colonblank},
      {"a tab before a colon", get + host + auth + "X-A\t: 1\r\n\r\n", 400, kR_colonblank},
      {"a line without a colon", get + host + auth + "X-A\r\n\r\n", 400, kR_nocolon},
      {"a field without a name", get + host + auth + ": x\r\n\r\n", 400, kR_noname},
      {"a name that is no token", get + host + auth + "X(A): 1\r\n\r\n", 400, kR_nametoken},
      {"HTTP/1.1 without Host", get + auth + "\r\n", 400, kR_nohost},
      {"HTTP/1.1 with two Host fields", get + host + host + auth + "\r\n", 400, kR_twohost},
      {"HTTP/1.0 with two Host fields", "GET /MyStorage/a.txt HTTP/1.0\r\n" + host + "host: x\r\n" + auth + "\r\n", 400, kR_twohost},
      {"a Host with a blank", get + "Host: a b\r\n" + auth + "\r\n", 400, kR_badhost},
      {"a Host with a path", get + "Host: a/b\r\n" + auth + "\r\n", 400, kR_badhost},
      {"a Host with a bad port", get + "Host: a:8o\r\n" + auth + "\r\n", 400, kR_badhost},
      {"an empty Host", get + "Host:\r\n" + auth + "\r\n", 200, ""},
      {"an IPv6 Host", get + "Host: [::1]:" + port + "\r\n" + auth + "\r\n", 200, ""},
      {"HTTP/1.0 without Host", "GET /MyStorage/a.txt HTTP/1.0\r\n" + auth + "\r\n", 200, ""},
      {"HTTP/1.2", "GET /MyStorage/a.txt HTTP/1.2\r\n" + host + auth + "\r\n", 200, ""},
      {"HTTP/2.0", "GET /MyStorage/a.txt HTTP/2.0\r\n" + host + auth + "\r\n", 505, kR_major},
      {"HTTP/9.1", "GET /MyStorage/a.txt HTTP/9.1\r\n" + host + auth + "\r\n", 505, kR_major},
      {"HTTP/1.10", "GET /MyStorage/a.txt HTTP/1.10\r\n" + host + auth + "\r\n", 400, kR_version},
      {"http/1.1", "GET /MyStorage/a.txt http/1.1\r\n" + host + auth + "\r\n", 400, kR_version},
      {"HTTP/1", "GET /MyStorage/a.txt HTTP/1\r\n" + host + auth + "\r\n", 400, kR_version},
      {"another word", "GET /MyStorage/a.txt FOO\r\n" + host + auth + "\r\n", 400, kR_version},
      {"a fourth word", "GET /MyStorage/a.txt HTTP/1.1 x\r\n" + host + auth + "\r\n", 400, kR_shape},
      {"two blanks", "GET  /MyStorage/a.txt HTTP/1.1\r\n" + host + auth + "\r\n", 400, kR_shape},
      {"a tab between the parts of the request line", "GET\t/MyStorage/a.txt\tHTTP/1.1\r\n" + host + auth + "\r\n", 400,
       kR_shape},
      {"a request line without a version", "GET /MyStorage/a.txt\r\n" + host + auth + "\r\n", 400, kR_shape},
      {"a target longer than the server takes", "GET " + tooLong + " HTTP/1.1\r\n" + host + auth + "\r\n", 414,
       kR_tooLong},
      {"a control byte in the target", "GET /MyStorage/a\x01.txt HTTP/1.1\r\n" + host + auth + "\r\n", 400,
       "a control character in the target"},
      {"a method that is no token", "G(T /MyStorage/a.txt HTTP/1.1\r\n" + host + auth + "\r\n", 400, kR_method},
      {"a target that is no path", "GET MyStorage/a.txt HTTP/1.1\r\n" + host + auth + "\r\n", 400, kR_target},
      {"absolute-form", "GET http://127.0.0.1:" + port + "/MyStorage/a.txt HTTP/1.1\r\n" + host + auth + "\r\n", 200, ""},
      {"absolute-form, its own Host wins", "GET HTTP://mynode.example/mynode/MyStorage/a.txt?x=1 HTTP/1.1\r\n" + host +
                                               auth + "\r\n",
       200, ""},
      {"absolute-form with user information", "GET http://u@127.0.0.1/MyStorage/a.txt HTTP/1.1\r\n" + host + auth + "\r\n",
       400, kR_target},
      {"absolute-form of another scheme", "GET ftp://127.0.0.1/MyStorage/a.txt HTTP/1.1\r\n" + host + auth + "\r\n", 400, kR_target},
      {"absolute-form without Host", "GET http://127.0.0.1/MyStorage/a.txt HTTP/1.1\r\n" + auth + "\r\n", 400, kR_nohost},
      {"bare LF line ends", "GET /MyStorage/a.txt HTTP/1.0\n" + std::string("X-A: 1\n\n"), 400, kR_crlf},
      {"a bare LF ending the head", get + host + auth + "\n", 400, kR_crlf},
      {"a leading empty line", "\r\n" + get + host + auth + "\r\n", 200, ""},
      {"two leading empty lines", "\r\n\r\n" + get + host + auth + "\r\n", 200, ""},
  };
  for (const Case& c : cases) {
    RawClient raw(service_->Port());
    ASSERT_TRUE(raw.Send(c.head)) << c.what;
    raw.ShutdownSendForTest();
    bool closed = false, reset = false;
    const std::string reply = raw.ReadAll(10s, &closed, &reset);
    EXPECT_TRUE(closed) << c.what;
    EXPECT_FALSE(reset) << c.what;
    EXPECT_EQ(reply.substr(0, std::min<size_t>(reply.size(), 12)), "HTTP/1.0 " + std::to_string(c.status))
        << c.what << ": " << reply.substr(0, 200);
    if (c.status == 200) {
      EXPECT_EQ(reply.size() >= 1000 ? reply.substr(reply.size() - 1000) : "", file1000_) << c.what;
    } else {
      EXPECT_EQ(reply.find(file1000_.substr(0, 64)), std::string::npos) << c.what;
      const size_t body = reply.find("\r\n\r\n");
      const std::string said = body == std::string::npos ? std::string() : reply.substr(body + 4);
      EXPECT_EQ(said.substr(std::min(said.size(), said.find(": ") + 2)), c.reason + ".\n") << c.what;
      EXPECT_NE(AccessLog().find("] " + std::to_string(c.status) + " request refused: " + c.reason + "\n"),
                std::string::npos)
          << c.what;
    }
  }
}

// name escaped as the listing writes its links.
std::string Escaped(const std::string& name) { return qxtest::escapeUnreserved(name); }

// size bytes of kana (and "x" for what three do not fill), from seed on.
std::string KanaName(size_t size, int seed) {
  std::string name;
  for (size_t i = 0; i + 3 <= size; i += 3) {
    const unsigned code = 0x3041 + static_cast<unsigned>((i / 3 + static_cast<size_t>(seed)) % 86);
    name += static_cast<char>(0xE0 | (code >> 12));
    name += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    name += static_cast<char>(0x80 | (code & 0x3F));
  }
  return name + std::string(size % 3, 'x');
}

// The longest target the server's pages can make is that of a file whose
// path is as long as the system takes (4095 bytes), every folder and the
// name of it 255 bytes of kana (each byte escaped to three): that file is
// listed, fetched by its link and deleted by the form. A target past the
// limit is refused with 414 and its reason, in the body and the access
// log. The limit was 512 bytes, under the links of one long name: every
// request for such a file got a bare 400.
TEST_F(HttpTest, EveryTargetThePagesMakeIsTakenAndALongerOneGets414) {
  using dovemark::server::kMaxHostPathBytes;
  using dovemark::server::kMaxTargetBytes;
  const std::string top = Storage("");
  std::string folder;  // below MyStorage, ending with "/"
  int seed = 0;
  while (top.size() + folder.size() + 2 * 256 < kMaxHostPathBytes) folder += KanaName(255, seed++) + "/";
  const size_t left = kMaxHostPathBytes - 1 - top.size() - folder.size() - 256;
  if (left > 0) folder += KanaName(left, seed++) + "/";
  const std::string name = KanaName(255, seed);
  MakeFile(top + folder + name, "deepest");
  ASSERT_EQ((top + folder + name).size(), kMaxHostPathBytes - (left > 0 ? 1 : 2));
  StartServer();

  std::string folderUrl = "/mynode/MyStorage/";
  for (size_t at = 0, slash; (slash = folder.find('/', at)) != std::string::npos; at = slash + 1)
    folderUrl += Escaped(folder.substr(at, slash - at)) + "/";
  const std::string fileUrl = folderUrl + Escaped(name);
  ASSERT_GT(fileUrl.size(), 3 * (kMaxHostPathBytes - top.size()) - 64);

  const Reply page = Get(folderUrl);
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("<a href=\"" + Escaped(name) + "\""), std::string::npos);
  const Reply file = Get(fileUrl);
  EXPECT_EQ(file.status, 200) << file.body;
  EXPECT_EQ(file.body, "deepest");
  // The upload's progress poll, with the script's random query.
  EXPECT_EQ(Get(fileUrl + ".progb?t=0.12345678901234567").status, 200);
  const Reply deleted =
      Curl({"-u", kUser + ":" + kPassword, "--data", "eid=" + Escaped(name) + "&delete=Delete"}, Url(folderUrl));
  EXPECT_EQ(deleted.status, 200);
  EXPECT_FALSE(std::filesystem::exists(top + folder + name));

  // At the limit and past it.
  const std::string atLimit = "/MyStorage/" + std::string(kMaxTargetBytes - 11, 'a');
  EXPECT_EQ(Get(atLimit).status, 404);
  const Reply tooLong = Get(atLimit + "a");
  EXPECT_EQ(tooLong.status, 414);
  const std::string reason = "a target longer than " + std::to_string(kMaxTargetBytes) + " bytes";
  EXPECT_EQ(tooLong.body, "414 URI Too Long: " + reason + ".\n");
  EXPECT_NE(AccessLog().find("] 414 request refused: " + reason + "\n"), std::string::npos) << AccessLog();
}

TEST_F(HttpTest, PortEightyRules) {
  StartServer();
  Reply index = Curl({}, Url80("/"));
  EXPECT_EQ(index.status, 200);
  EXPECT_EQ(index.body, "<html>public index</html>");
  Reply inPublic = Curl({}, Url80("/MyStorage/a.txt"));
  EXPECT_EQ(inPublic.body, "public copy");
  EXPECT_EQ(Curl({}, Url80("/public_html/pub/p.txt")).body, "p");
  EXPECT_EQ(Curl({}, Url80("/pub/")).status, 403);
  EXPECT_EQ(Curl({}, Url80("/public_html/")).status, 403);
  EXPECT_EQ(Curl({"--path-as-is"}, Url80("/../MyStorage/a.txt")).status, 400);
  EXPECT_NE(AccessLog().find("] GET /index.html\n"), std::string::npos);
}

// A named pipe would hold a reader in open() until a writer comes, and a
// socket file cannot be opened at all: neither is a file to serve. Every
// way in gets the answer of a file that cannot be read, the folder still
// lists, and the server stops with no connection left.
TEST_F(HttpTest, APipeOrSocketInAServedFolderIsAnsweredAndHoldsNothing) {
  settings_.port80 = -1;
  ASSERT_EQ(::mkfifo(Public("pipe").c_str(), 0644), 0);
  ASSERT_EQ(::mkfifo(Storage("pipe").c_str(), 0644), 0);
  ASSERT_EQ(::mkfifo(Storage("gone").c_str(), 0644), 0);
  const int unixSocket = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string socketPath = Public("sock");
  ASSERT_LT(socketPath.size(), sizeof address.sun_path);
  socketPath.copy(address.sun_path, socketPath.size());
  ASSERT_EQ(::bind(unixSocket, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  StartServer();

  const std::vector<std::string> auth = {"-u", kUser + ":" + kPassword};
  struct Case {
    const char* how;
    bool logIn;
    std::vector<std::string> extra;
    std::string path;
    bool port80;
  };
  const Case cases[] = {
      {"anonymous, on the public port", false, {}, "/pipe", true},
      {"in the public folder", true, {}, "/public_html/pipe", false},
      {"in the private folder, by range", true, {"-H", "Range: bytes=0-9"}, "/MyStorage/pipe", false},
      {"as a download", true, {}, "/MyStorage/pipe?disposition=download", false},
      {"a socket file", false, {}, "/sock", true},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.extra;
    if (c.logIn) args.insert(args.end(), auth.begin(), auth.end());
    Reply r = Curl(args, c.port80 ? Url80(c.path) : Url(c.path), 20);
    EXPECT_EQ(r.status, 500) << c.how << ": " << r.curlOutput;
    EXPECT_EQ(r.body, "") << c.how;
  }
  Reply listing = Get("/MyStorage/");
  EXPECT_EQ(listing.status, 200);
  EXPECT_NE(listing.body.find("href=\"pipe\""), std::string::npos);
  // A pipe is removed like a file, never opened.
  EXPECT_EQ(Curl({"-u", kUser + ":" + kPassword, "--data", "eid=gone&delete=1"}, Url("/MyStorage/"), 20).status,
            200);
  EXPECT_FALSE(std::filesystem::exists(Storage("gone")));

  const bool stopped = service_->Stop(15000);
  // Lets a reader that is stuck after all go, so that the test ends.
  for (const std::string& pipe : {Public("pipe"), Storage("pipe")}) {
    const int end = ::open(pipe.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (end >= 0) ::close(end);
  }
  EXPECT_TRUE(stopped) << "a connection was still held at the stop";
  ::close(unixSocket);
}

// ---- uploads and deletes ------------------------------------------------

class UploadTest : public HttpTest {
 protected:
  Reply Upload(const std::string& file, const std::string& url, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"-u", kUser + ":" + kPassword, "-F", "File=@" + file};
    args.insert(args.end(), extra.begin(), extra.end());
    return Curl(args, url, 60);
  }
};

TEST_F(UploadTest, CurlFormUploadsAndDigests) {
  StartServer();
  std::string small = dir_->file("small.txt");
  MakeFile(small, "small upload\r\n--not a boundary\r\n");
  Reply r = Upload(small, Url("/MyStorage/sub/"));
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("small.txt"), std::string::npos);
  EXPECT_EQ(qxtest::readFile(Storage("sub/small.txt")), qxtest::readFile(small));

  std::string big = dir_->file("big.bin");
  MakeFile(big, Bytes(20 * 1024 * 1024 + 17, 3));
  EXPECT_EQ(Upload(big, Url("/MyStorage/"), {"-H", "Expect:"}).status, 200);
  EXPECT_EQ(Sha256OfFile(Storage("big.bin")), Sha256OfFile(big));
  // With curl's own "Expect: 100-continue": the interim reply lets the
  // body go at once (curl would otherwise wait a second).
  MakeFile(big, Bytes(3 * 1024 * 1024, 4));
  auto t0 = std::chrono::steady_clock::now();
  Reply continued = Upload(big, Url("/MyStorage/sub/"), {"--expect100-timeout", "20"});
  EXPECT_EQ(continued.status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  EXPECT_NE(continued.headers.find("HTTP/1.1 100 Continue"), std::string::npos);
  EXPECT_EQ(Sha256OfFile(Storage("sub/big.bin")), Sha256OfFile(big));

  // Through ";sessid=": stored in the folder, not under the session text.
  EXPECT_EQ(Curl({"-F", "File=@" + small}, Url("/MyStorage/sub/;sessid=" + kToken)).status, 200);

  std::lock_guard<std::mutex> g(ui_.lock);
  ASSERT_GE(ui_.done.size(), 3u);
  EXPECT_EQ(ui_.done[0], "\\My Documents\\MyStorage\\sub\\small.txt");
  bool progress = false;
  for (auto [id, value] : ui_.commands) progress |= id == dovemark::server::CMD_UPLOAD_PROGRESS && value > 0;
  EXPECT_TRUE(progress);
  EXPECT_NE(AccessLog().find("PUT \\My Documents\\MyStorage\\big.bin"), std::string::npos);
  for (const auto& e : std::filesystem::directory_iterator(Storage("")))
    EXPECT_EQ(e.path().filename().string().find(".upload-"), std::string::npos);
}

// What the user interface hears of one upload: progress as the body
// arrives, then 0 (for 100), then the stored file, and nothing after.
TEST_F(UploadTest, TheInterfaceHearsProgressThenZeroThenTheStoredFile) {
  StartServer();
  const std::string file = dir_->file("order.bin");
  MakeFile(file, Bytes(3 * 1024 * 1024, 6));
  ASSERT_EQ(Upload(file, Url("/MyStorage/"), {"-H", "Expect:"}).status, 200);
  std::lock_guard<std::mutex> g(ui_.lock);
  const std::vector<std::string>& heard = ui_.uploads;
  ASSERT_GE(heard.size(), 3u);
  EXPECT_EQ(heard.back(), "done \\My Documents\\MyStorage\\order.bin");
  EXPECT_EQ(heard[heard.size() - 2], "progress 0");
  std::vector<int> steps;
  for (size_t i = 0; i + 2 < heard.size(); ++i) {
    ASSERT_EQ(heard[i].rfind("progress ", 0), 0u) << heard[i];
    steps.push_back(std::stoi(heard[i].substr(9)));
  }
  EXPECT_TRUE(std::is_sorted(steps.begin(), steps.end()));
  EXPECT_TRUE(std::any_of(steps.begin(), steps.end(), [](int v) { return v > 0 && v < 100; }));
}

TEST_F(UploadTest, RefusedNamesOriginsAndCredentials) {
  StartServer();
  std::string f = dir_->file("evil.txt");
  MakeFile(f, "evil");
  for (const char* name : {"../evil.txt", "..", "a\\..\\..\\x/evil.txt", "sub/evil.txt"}) {
    Reply r = Curl({"-u", kUser + ":" + kPassword, "-F", "File=@" + f + ";filename=\"" + std::string(name) + "\""},
                   Url("/MyStorage/sub/"));
    EXPECT_EQ(r.status, 200) << name;
  }
  EXPECT_FALSE(std::filesystem::exists(Storage("evil.txt")));
  EXPECT_FALSE(std::filesystem::exists(root_ + "/My Documents/evil.txt"));
  EXPECT_FALSE(std::filesystem::exists(Storage("sub/sub/evil.txt")));
  // A Windows path keeps only its last part ("x/evil.txt" has a "/": refused).
  Reply win = Curl({"-u", kUser + ":" + kPassword, "-F", "File=@" + f + ";filename=\"C:\\\\docs\\\\pic.jpg\""},
                   Url("/MyStorage/"));
  EXPECT_EQ(win.status, 200);
  EXPECT_TRUE(std::filesystem::exists(Storage("pic.jpg")));

  Reply foreign = Curl({"-u", kUser + ":" + kPassword, "-H", "Origin: http://evil.example", "-F", "File=@" + f},
                       Url("/MyStorage/"));
  EXPECT_EQ(foreign.status, 403);
  Reply foreignReferer = Curl(
      {"-u", kUser + ":" + kPassword, "-H", "Referer: http://evil.example/page", "-F", "File=@" + f},
      Url("/MyStorage/"));
  EXPECT_EQ(foreignReferer.status, 403);
  EXPECT_FALSE(std::filesystem::exists(Storage("evil.txt")));
  Reply sameOrigin = Curl({"-u", kUser + ":" + kPassword, "-H",
                           "Origin: http://127.0.0.1:" + std::to_string(service_->Port()), "-F", "File=@" + f},
                          Url("/MyStorage/"));
  EXPECT_EQ(sameOrigin.status, 200);
  EXPECT_TRUE(std::filesystem::exists(Storage("evil.txt")));
  std::filesystem::remove(Storage("evil.txt"));

  Reply noAuth = Curl({"-F", "File=@" + f}, Url("/MyStorage/"));
  EXPECT_EQ(noAuth.status, 401);
  // A large body without credentials: the body is drained, so the client
  // reads the 401 instead of a reset.
  std::string large = dir_->file("large.bin");
  MakeFile(large, Bytes(4 * 1024 * 1024, 9));
  Reply largeNoAuth = Curl({"-H", "Expect:", "-F", "File=@" + large}, Url("/MyStorage/"));
  EXPECT_EQ(largeNoAuth.status, 401) << largeNoAuth.curlOutput;
  EXPECT_FALSE(std::filesystem::exists(Storage("large.bin")));
  EXPECT_FALSE(std::filesystem::exists(Storage("evil.txt")));
}

TEST_F(UploadTest, BodyWithoutPartContentTypeAndHandMadeCases) {
  StartServer();
  const std::string b = "XyZ";
  std::string body = "--" + b + "\r\nContent-Disposition: form-data; name=\"File\"; filename=\"plain.txt\"\r\n\r\n" +
                     "no content type\r\n--" + b + "--\r\n";
  std::string bodyFile = dir_->file("body.txt");
  MakeFile(bodyFile, body);
  Reply r = Curl({"-u", kUser + ":" + kPassword, "-H", "Content-Type: multipart/form-data; boundary=\"" + b + "\"",
                  "--data-binary", "@" + bodyFile},
                 Url("/MyStorage/"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(qxtest::readFile(Storage("plain.txt")), "no content type");

  // python3-requests builds the same kind of body.
  if (qxtest::haveProgram("/usr/bin/python3")) {
    std::string script =
        "import requests,sys\n"
        "r=requests.post(sys.argv[1],auth=(sys.argv[2],sys.argv[3]),"
        "files={'File':('py name.txt',b'from python')},timeout=20)\n"
        "print(r.status_code)\n";
    auto out = qxtest::runCommand({"/usr/bin/python3", "-c", script, Url("/MyStorage/"), kUser, kPassword}, 30s);
    EXPECT_EQ(out.output, "200\n");
    EXPECT_EQ(qxtest::readFile(Storage("py name.txt")), "from python");
  }

  // No Content-Length: 411, never a division by zero.
  RawClient raw(service_->Port());
  ASSERT_TRUE(raw.Send("POST /MyStorage/ HTTP/1.0\r\nAuthorization: Basic " + kToken +
                       "\r\nContent-Type: multipart/form-data; boundary=XyZ\r\n\r\n" + body));
  raw.ShutdownSendForTest();
  EXPECT_EQ(raw.ReadAll(5s).substr(0, 30), "HTTP/1.0 411 Length Required\r\n");
}

// Reads until the reply's head (an interim one included) is in, the
// client closes, or the bound passes.
std::string ReadHead(RawClient& client) {
  std::string got;
  bool closed = false;
  for (int i = 0; i < 200 && got.find("\r\n\r\n") == std::string::npos && !closed; ++i)
    got += client.ReadAll(100ms, &closed);
  return got;
}

// "Expect: 100-continue" asks leave to send the body, and the server gives
// it only when it is going to read the body: every refusal the head alone
// decides (too little free space, no length, no boundary, another origin,
// no log-in) is the final status, with no 100 before it, and then the
// connection closes in order. An HTTP/1.0 request's Expect is ignored
// (RFC 9110 10.1.1). The 100 went out before the free space was judged,
// which then closed with no status at all while the client sent its body
// into the void, and to HTTP/1.0 requests too.
TEST_F(UploadTest, OnlyABodyTheServerWillReadIsAskedForWithA100) {
  StartServer();
  const std::string part = "--B\r\nContent-Disposition: form-data; name=\"File\"; filename=\"asked.txt\"\r\n\r\n"
                           "asked for\r\n--B--\r\n";
  const std::string head = "POST /MyStorage/ HTTP/1.1\r\nHost: 127.0.0.1\r\nExpect: 100-continue\r\n";
  const std::string logIn = "Authorization: Basic " + kToken + "\r\n";
  const std::string multipart = "Content-Type: multipart/form-data; boundary=B\r\n";
  const struct {
    const char* what;
    std::string request;
    const char* status;
    const char* says;  // in the reply's body
  } refused[] = {
      {"more than the free space",
       head + logIn + multipart + "Content-Length: 900000000000000000\r\n\r\n", "507 Insufficient Storage",
       "The upload was not stored: not enough free space for an upload of 900000000000000000 bytes"},
      {"no length", head + logIn + multipart + "\r\n", "411 Length Required", "without its Content-Length"},
      {"no boundary",
       head + logIn + "Content-Type: multipart/form-data\r\nContent-Length: " + std::to_string(part.size()) + "\r\n\r\n",
       "400 Bad Request", "without a boundary"},
      {"another origin",
       head + logIn + multipart + "Origin: http://elsewhere.example\r\nContent-Length: " +
           std::to_string(part.size()) + "\r\n\r\n",
       "403 Forbidden", "another site"},
      {"no log-in", head + multipart + "Content-Length: " + std::to_string(part.size()) + "\r\n\r\n",
       "401 Authorization Required", "401 Authorization Required"},
  };
  for (const auto& c : refused) {
    RawClient client(service_->Port());
    ASSERT_TRUE(client.Send(c.request)) << c.what;
    client.ShutdownSendForTest();  // no body: the server reads its end at once
    bool closed = false, reset = false;
    const std::string reply = client.ReadAll(20s, &closed, &reset);
    EXPECT_EQ(reply.substr(0, 9 + std::strlen(c.status)), std::string("HTTP/1.0 ") + c.status)
        << c.what << ": " << reply.substr(0, 200);
    EXPECT_EQ(reply.find("100 Continue"), std::string::npos) << c.what;
    EXPECT_NE(reply.find(c.says, reply.find("\r\n\r\n")), std::string::npos) << c.what << ": " << reply;
    EXPECT_TRUE(closed) << c.what;
    EXPECT_FALSE(reset) << c.what;
  }
  EXPECT_NE(AccessLog().find("] 507 request refused: not enough free space for an upload of 900000000000000000 bytes"),
            std::string::npos)
      << AccessLog();

  // Taken: the 100, then the body, then the page.
  {
    RawClient client(service_->Port());
    ASSERT_TRUE(client.Send(head + logIn + multipart + "Content-Length: " + std::to_string(part.size()) + "\r\n\r\n"));
    EXPECT_EQ(ReadHead(client), "HTTP/1.1 100 Continue\r\n\r\n");
    ASSERT_TRUE(client.Send(part));
    const std::string reply = client.ReadAll(20s);
    EXPECT_EQ(reply.substr(0, 17), "HTTP/1.0 200 OK\r\n") << reply.substr(0, 200);
    EXPECT_EQ(qxtest::readFile(Storage("asked.txt")), "asked for");
  }
  // HTTP/1.0: no 100; the body sent after a while is taken all the same.
  {
    std::filesystem::remove(Storage("asked.txt"));
    RawClient client(service_->Port());
    ASSERT_TRUE(client.Send("POST /MyStorage/ HTTP/1.0\r\nExpect: 100-continue\r\n" + logIn + multipart +
                            "Content-Length: " + std::to_string(part.size()) + "\r\n\r\n"));
    const std::string early = client.ReadAll(500ms);
    ASSERT_TRUE(client.Send(part));
    const std::string reply = early + client.ReadAll(20s);
    EXPECT_EQ(reply.substr(0, 17), "HTTP/1.0 200 OK\r\n") << reply.substr(0, 200);
    EXPECT_EQ(qxtest::readFile(Storage("asked.txt")), "asked for");
  }
  // Refused after the 100, when the body is read: still a final status.
  {
    const std::string bad = "--B\r\nX-Pad: " + std::string(dovemark::server::kMaxPartHeaderBytes, 'p') + "\r\n\r\n";
    RawClient client(service_->Port());
    ASSERT_TRUE(client.Send(head + logIn + multipart + "Content-Length: " + std::to_string(bad.size()) + "\r\n\r\n"));
    EXPECT_EQ(ReadHead(client), "HTTP/1.1 100 Continue\r\n\r\n");
    ASSERT_TRUE(client.Send(bad));
    const std::string reply = client.ReadAll(20s);
    EXPECT_EQ(reply.substr(0, 16), "HTTP/1.0 400 Bad") << reply.substr(0, 200);
    EXPECT_NE(reply.find("header lines pass"), std::string::npos) << reply.substr(0, 400);
  }
}

TEST_F(UploadTest, BrokenUploadKeepsTheOldFileAndTellsTheUser) {
  StartServer();
  MakeFile(Storage("keep.txt"), "old content");
  {
    RawClient raw(service_->Port());
    std::string head = "--B\r\nContent-Disposition: form-data; name=\"File\"; filename=\"keep.txt\"\r\n\r\npartial";
    ASSERT_TRUE(raw.Send("POST /MyStorage/ HTTP/1.0\r\nAuthorization: Basic " + kToken +
                         "\r\nContent-Type: multipart/form-data; boundary=B\r\nContent-Length: 100000\r\n\r\n" +
                         head));
    std::this_thread::sleep_for(200ms);
  }  // the client goes away half-way
  EXPECT_TRUE(qxtest::waitUntil([&] { return service_->Context().liveConnections.load() == 0; }, 30s));
  EXPECT_EQ(qxtest::readFile(Storage("keep.txt")), "old content");
  for (const auto& e : std::filesystem::directory_iterator(Storage("")))
    EXPECT_EQ(e.path().filename().string().find(".upload-"), std::string::npos);
  std::lock_guard<std::mutex> g(ui_.lock);
  ASSERT_EQ(ui_.errors.size(), 1u);
  EXPECT_EQ(ui_.errors[0], "FileUpload Error");
}

TEST_F(UploadTest, ProgressPollDuringSlowUpload) {
  StartServer();
  std::string big = dir_->file("slow.bin");
  MakeFile(big, Bytes(1536 * 1024, 5));
  qxtest::Child upload({"curl", "-sS", "-o", "/dev/null", "--max-time", "60", "--limit-rate", "512k", "-H", "Expect:",
                        "-u", kUser + ":" + kPassword, "-F", "File=@" + big, Url("/MyStorage/")});
  int seen = -1;
  for (int i = 0; i < 100 && !(seen > 0 && seen < 100); ++i) {
    std::this_thread::sleep_for(100ms);
    Reply p = Get("/MyStorage/slow.bin.progb?t=0.5");
    EXPECT_EQ(p.status, 200);
    if (!p.body.empty()) seen = std::atoi(p.body.c_str());
  }
  EXPECT_GT(seen, 0);
  EXPECT_LT(seen, 100);
  EXPECT_EQ(upload.wait(30s), 0);
  EXPECT_EQ(Get("/MyStorage/slow.bin.progb").body, "100");
  EXPECT_EQ(Sha256OfFile(Storage("slow.bin")), Sha256OfFile(big));
  // The page script asks with the browser's "C:\fakepath\" prefix too.
  EXPECT_EQ(Get("/MyStorage/C%3A%5Cfakepath%5Cslow.bin.progb").body, "100");
}

// A poll answers for an upload to the folder it is asked through only:
// the public website, which anyone reaches, tells nothing of the names the
// owner uploads to MyStorage, and neither does public_html.
TEST_F(UploadTest, ProgressAnswersOnlyThroughTheFolderOfTheUpload) {
  settings_.port80 = -1;
  StartServer();
  const std::string file = dir_->file("private name.bin");
  MakeFile(file, Bytes(4096, 7));
  ASSERT_EQ(Upload(file, Url("/MyStorage/")).status, 200);
  const std::string poll = "private%20name.bin.progb";
  EXPECT_EQ(Get("/MyStorage/" + poll).body, "100");
  // What the public website answers for a name never uploaded anywhere.
  const Reply never = Curl({}, Url80("/MyStorage/never%20uploaded.bin.progb"));
  EXPECT_EQ(never.status, 200);
  EXPECT_EQ(never.body, "0");
  const struct {
    const char* what;
    bool port80;
    std::string path;
  } cases[] = {
      {"the public website, as the log-in port names it", true, "/MyStorage/" + poll},
      {"the public website, its own folder", true, "/" + poll},
      {"the public website, by the folder's name", true, "/public_html/" + poll},
      {"the same name through public_html, logged in", false, "/public_html/" + poll},
      {"the same name in a folder below MyStorage", false, "/MyStorage/sub/" + poll},
  };
  for (const auto& c : cases) {
    const Reply r = c.port80 ? Curl({}, Url80(c.path)) : Get(c.path);
    EXPECT_EQ(r.status, never.status) << c.what;
    EXPECT_EQ(r.body, never.body) << c.what;
    EXPECT_EQ(r.Header("Content-Type"), never.Header("Content-Type")) << c.what;
  }
  EXPECT_EQ(Curl({}, Url("/MyStorage/" + poll)).status, 401);
}

// The head's deadline is the head's alone: an upload over a slow link
// takes far longer than it and is stored, each read of its body within
// the read time-out.
TEST_F(UploadTest, ABodyMayTakeLongerThanTheHeadDeadline) {
  settings_.headTimeoutMs = 1000;
  StartServer();
  const std::string slow = dir_->file("slower.bin");
  MakeFile(slow, Bytes(768 * 1024, 6));
  const auto start = std::chrono::steady_clock::now();
  Reply r = Upload(slow, Url("/MyStorage/"), {"--limit-rate", "256k", "-H", "Expect:"});
  EXPECT_EQ(r.status, 200) << r.curlOutput;
  // Longer than the head could ever take (twice the setting).
  EXPECT_GT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_EQ(Sha256OfFile(Storage("slower.bin")), Sha256OfFile(slow));
}

TEST_F(UploadTest, DeleteFormSplitsBeforeDecoding) {
  MakeFile(Storage("docs/Tom&Jerry.avi"), "cartoon");
  MakeFile(Storage("docs/Tom"), "keep me");
  MakeFile(Storage("docs/b c+d.txt"), "b");
  StartServer();
  auto post = [&](const std::string& data, const std::string& path) {
    return Curl({"-u", kUser + ":" + kPassword, "--data", data}, Url(path));
  };
  EXPECT_EQ(post("eid=Tom%26Jerry.avi", "/MyStorage/docs/").status, 200);  // no "delete" field: nothing
  EXPECT_TRUE(std::filesystem::exists(Storage("docs/Tom&Jerry.avi")));
  Reply r = post("eid=Tom%26Jerry.avi&eid=b+c%2Bd.txt&eid=..%2Fa.txt&delete=Delete+file", "/MyStorage/docs/");
  EXPECT_EQ(r.status, 200);
  EXPECT_FALSE(std::filesystem::exists(Storage("docs/Tom&Jerry.avi")));
  EXPECT_FALSE(std::filesystem::exists(Storage("docs/b c+d.txt")));
  EXPECT_TRUE(std::filesystem::exists(Storage("docs/Tom")));
  EXPECT_TRUE(std::filesystem::exists(Storage("a.txt")));
  EXPECT_NE(AccessLog().find("DEL \\My Documents\\MyStorage\\docs\\Tom&Jerry.avi"), std::string::npos);
  // Without credentials nothing is removed and the answer is 401.
  EXPECT_EQ(Curl({"--data", "eid=Tom&delete=1"}, Url("/MyStorage/docs/")).status, 401);
  EXPECT_TRUE(std::filesystem::exists(Storage("docs/Tom")));
  // Links out of the folder are removed as links, never followed.
  std::filesystem::create_symlink(dir_->file("outside/secret.txt"), Storage("docs/l.txt"));
  post("eid=l.txt&delete=1", "/MyStorage/docs/");
  EXPECT_TRUE(std::filesystem::exists(dir_->file("outside/secret.txt")));
}

// The body's end is framed by one Content-Length (repeats of one value
// are taken) and by nothing else the server reads: a framing that leaves
// the end in doubt is refused before a byte of the body is stored, and
// the refusal is answered and closed in order, without a reset. Doubt is
// two lengths, one that is no plain number, a length beside
// Transfer-Encoding (a proxy in front may frame by the other: 400 and a
// close), a coding list whose last is not chunked (the end cannot be
// found: 400), a coding the server does not know (501), and any coding
// on HTTP/1.0. Chunked alone is answered 411: the upload needs the
// length before it begins. A 3000-byte file sent in chunks beside a
// Content-Length was stored with the chunk lines inside, and in 16-byte
// chunks answered 200 with nothing stored.
TEST_F(UploadTest, AFramingInDoubtIsRefusedAndNothingIsStored) {
  StartServer();
  const std::string part = "--B\r\nContent-Disposition: form-data; name=\"File\"; filename=\"framed.txt\"\r\n"
                           "Content-Type: text/plain\r\n\r\n" +
                           std::string(3000, 'f') + "\r\n--B--\r\n";
  const std::string length = std::to_string(part.size());
  auto chunked = [](const std::string& body, size_t size) {
    std::string out;
    char line[32];
    for (size_t at = 0; at < body.size(); at += size) {
      const std::string piece = body.substr(at, size);
      std::snprintf(line, sizeof line, "%zx\r\n", piece.size());
      out += line + piece + "\r\n";
    }
    return out + "0\r\n\r\n";
  };
  const std::string in1000 = chunked(part, 1000), in16 = chunked(part, 16);
  // More than the server reads with the head: bytes it never reads wait
  // at its end when it answers.
  const std::string large =
      chunked(part.substr(0, part.size() - 9) + std::string(300 * 1024, 'g') + "\r\n--B--\r\n", 16384);
  const std::string ok = "HTTP/1.0 200 OK\r\n", bad = "HTTP/1.0 400 Bad Request\r\n",
                    lengthRequired = "HTTP/1.0 411 Length Required\r\n", notImplemented = "HTTP/1.0 501 Not Implemented\r\n";
  struct Case {
    const char* what;
    std::string version;
    std::string fields;  // the framing lines
    std::string body;
    std::string status;  // the status line
  };
  const Case cases[] = {
      {"two different values", "1.1", "Content-Length: " + length + "\r\nContent-Length: 5\r\n", part, bad},
      {"two different values, the right one last", "1.1", "Content-Length: 5\r\nContent-Length: " + length + "\r\n",
       part, bad},
      {"a list of different values", "1.1", "Content-Length: " + length + ", 5\r\n", part, bad},
      {"a sign", "1.1", "Content-Length: +" + length + "\r\n", part, bad},
      {"a blank inside", "1.1", "Content-Length: " + length.substr(0, 1) + " " + length.substr(1) + "\r\n", part, bad},
      {"not a number", "1.1", "Content-Length: 0x" + length + "\r\n", part, bad},
      {"too large", "1.1", "Content-Length: 99999999999999999999\r\n", part, bad},
      {"a blank before the colon", "1.1", "Content-Length : " + length + "\r\n", part, bad},
      {"one value twice", "1.1", "Content-Length: " + length + "\r\ncontent-length: " + length + "\r\n", part, ok},
      {"a list of one value", "1.1", "Content-Length: " + length + ", " + length + "\r\n", part, ok},
      {"chunked beside the chunked body's length", "1.1",
       "Transfer-Encoding: chunked\r\nContent-Length: " + std::to_string(in1000.size()) + "\r\n", in1000, bad},
      {"chunked in 16-byte chunks beside the length", "1.1",
       "Content-Length: " + std::to_string(in16.size()) + "\r\nTransfer-Encoding: chunked\r\n", in16, bad},
      {"chunked beside the file's length", "1.1", "Transfer-Encoding: chunked\r\nContent-Length: " + length + "\r\n",
       part, bad},
      {"chunked alone", "1.1", "Transfer-Encoding: chunked\r\n", in1000, lengthRequired},
      {"chunked alone, more than one read", "1.1", "Transfer-Encoding: chunked\r\n", large, lengthRequired},
      {"chunked in capitals", "1.1", "Transfer-Encoding: CHUNKED\r\n", in16, lengthRequired},
      {"gzip beside a length", "1.1", "Transfer-Encoding: gzip\r\nContent-Length: " + length + "\r\n", part, bad},
      {"gzip alone", "1.1", "Transfer-Encoding: gzip\r\n", part, bad},
      {"chunked, then gzip", "1.1", "Transfer-Encoding: chunked, gzip\r\n", in1000, bad},
      {"gzip, then chunked", "1.1", "Transfer-Encoding: gzip, chunked\r\n", in1000, notImplemented},
      {"gzip, then chunked in two fields", "1.1", "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", in1000,
       notImplemented},
      {"chunked twice", "1.1", "Transfer-Encoding: chunked, chunked\r\n", in1000, bad},
      {"an empty coding list beside a length", "1.1", "Transfer-Encoding: \r\nContent-Length: " + length + "\r\n", part,
       bad},
      {"chunked on HTTP/1.0", "1.0", "Transfer-Encoding: chunked\r\n", in1000, bad},
  };
  for (const Case& c : cases) {
    std::filesystem::remove(Storage("framed.txt"));
    RawClient raw(service_->Port());
    ASSERT_TRUE(raw.Send("POST /MyStorage/ HTTP/" + c.version + "\r\nHost: 127.0.0.1\r\nAuthorization: Basic " +
                         kToken + "\r\nContent-Type: multipart/form-data; boundary=B\r\n" + c.fields + "\r\n" + c.body));
    raw.ShutdownSendForTest();
    bool closed = false, reset = false;
    const std::string reply = raw.ReadAll(15s, &closed, &reset);
    EXPECT_TRUE(closed) << c.what;
    EXPECT_FALSE(reset) << c.what;
    EXPECT_EQ(reply.substr(0, c.status.size()), c.status) << c.what << ": " << reply.substr(0, 200);
    if (c.status == ok) {
      EXPECT_EQ(qxtest::readFile(Storage("framed.txt")), std::string(3000, 'f')) << c.what;
    } else {
      EXPECT_FALSE(std::filesystem::exists(Storage("framed.txt"))) << c.what;
    }
  }
  // curl as the client, sending its form chunked: told the length is
  // needed, and nothing is stored.
  const std::string f = dir_->file("framed.txt");
  MakeFile(f, std::string(3000, 'f'));
  const Reply r = Curl({"-u", kUser + ":" + kPassword, "-H", "Transfer-Encoding: chunked", "-F", "File=@" + f},
                       Url("/MyStorage/"));
  EXPECT_EQ(r.status, 411) << r.curlOutput;
  EXPECT_EQ(r.headers.find("100 Continue"), std::string::npos) << r.headers;
  EXPECT_FALSE(std::filesystem::exists(Storage("framed.txt")));
  // Nothing half-made is left either.
  for (const auto& entry : std::filesystem::directory_iterator(Storage("")))
    EXPECT_EQ(entry.path().filename().string().rfind(".upload-", 0), std::string::npos) << entry.path();
}

// A delete that the file system refuses says why, as a refused upload in
// the same folder does: on the page that answers the form (the file still
// listed) and in the system log, which the console shows. (A read-only
// mount as root; a folder of mode 0555 for any other user.)
TEST_F(UploadTest, ADeleteTheFileSystemRefusesSaysWhy) {
  MakeFile(Storage("ro/keep.txt"), "kept");
  ReadOnlyFolder readOnly(Storage("ro"));
  if (!readOnly.Error().empty()) GTEST_SKIP() << "no read-only folder here: " << readOnly.Error();
  StartServer();
  const Reply r = Curl({"-u", kUser + ":" + kPassword, "--data", "eid=keep.txt&delete=Delete"}, Url("/MyStorage/ro/"));
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(std::filesystem::exists(Storage("ro/keep.txt")));
  EXPECT_NE(r.body.find("href=\"keep.txt\""), std::string::npos);
  EXPECT_NE(r.body.find("&quot;keep.txt&quot; was not deleted: " + readOnly.Reason() + "."), std::string::npos)
      << r.body;
  const std::string systemLog = qxtest::readFile(root_ + "/Program Files/Dovemark/systemlog.txt");
  EXPECT_NE(systemLog.find("] delete refused: keep.txt: " + readOnly.Reason() + "\n"), std::string::npos) << systemLog;
  EXPECT_EQ(AccessLog().find("DEL "), std::string::npos) << AccessLog();
  // An upload there says why in the same words' place.
  const std::string f = dir_->file("new.txt");
  MakeFile(f, "new");
  const Reply up = Upload(f, Url("/MyStorage/ro/"));
  EXPECT_NE(up.body.find("&quot;new.txt&quot; was not stored: "), std::string::npos) << up.body;
}

// What goes into the public folder is for anyone to read, and what goes
// into MyStorage for its owner alone, whatever the umask: the demo runs
// under umask 077, which would otherwise hide every upload to the public
// website from the machine's other users.
TEST_F(UploadTest, AnUploadHasItsFoldersModeWhateverTheUmask) {
  StartServer();
  const std::string f = dir_->file("shared.txt");
  MakeFile(f, "shared");
  const auto mode = [](const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 0777 : 0u;
  };
  for (const mode_t mask : {mode_t{077}, mode_t{0}}) {
    SCOPED_TRACE(mask == 0 ? "umask 000" : "umask 077");
    const mode_t old = ::umask(mask);
    EXPECT_EQ(Upload(f, Url("/public_html/")).status, 200);
    EXPECT_EQ(Upload(f, Url("/MyStorage/")).status, 200);
    ::umask(old);
    EXPECT_EQ(mode(Public("shared.txt")), 0644u);
    EXPECT_EQ(mode(Storage("shared.txt")), 0600u);
  }
}

// The window between the judgement of a folder and its use, held open by
// the fence's test hook: there another user of the machine swaps the
// folder for a link to one outside the device. An upload's temporary
// file and its rename, and a delete, go through the folder the fence
// reached, never through the link: nothing is made, replaced or removed
// outside, and the system log says the name was not taken. (The page
// that answers is the listing of the folder now a link: none.)
TEST_F(UploadTest, AFolderSwappedForALinkOnceJudgedTakesNothingOut) {
  const std::string outside = dir_->file("outside"), docs = Storage("docs"), moved = Storage("docs-moved");
  // The hook runs on a connection's thread; the lock orders what it did
  // before what the test looks at.
  std::mutex hookLock;
  int held = 0;  // guarded by hookLock
  fenceHook_ = [&] {
    std::lock_guard<std::mutex> g(hookLock);
    if (held++ != 0) return;
    std::filesystem::rename(docs, moved);
    std::filesystem::create_directory_symlink(outside, docs);
  };
  StartServer();
  MakeFile(dir_->file("victim.txt"), "ours");
  MakeFile(dir_->file("new.txt"), "ours");
  const struct {
    const char* what;
    std::function<Reply()> send;
    std::string said;
  } cases[] = {
      {"an upload over a file", [&] { return Upload(dir_->file("victim.txt"), Url("/MyStorage/docs/")); },
       "] upload refused: victim.txt: the folder was replaced or moved while it was in use\n"},
      {"an upload of a new file", [&] { return Upload(dir_->file("new.txt"), Url("/MyStorage/docs/")); },
       "] upload refused: new.txt: the folder was replaced or moved while it was in use\n"},
      {"a delete",
       [&] {
         return Curl({"-u", kUser + ":" + kPassword, "--data", "eid=victim.txt&delete=Delete"},
                     Url("/MyStorage/docs/"));
       },
       "] delete refused: victim.txt: the folder was replaced or moved while it was in use\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(outside);
    if (std::filesystem::is_symlink(docs)) std::filesystem::remove(docs);
    std::filesystem::remove_all(moved);
    std::filesystem::remove_all(docs);
    MakeFile(docs + "/victim.txt", "listed");
    MakeFile(outside + "/victim.txt", "the host's");
    {
      std::lock_guard<std::mutex> g(hookLock);
      held = 0;
    }
    const std::string systemLog = root_ + "/Program Files/Dovemark/systemlog.txt";
    const int saidBefore = qxtest::countOccurrences(qxtest::readFile(systemLog), c.said);
    c.send();
    {
      std::lock_guard<std::mutex> g(hookLock);
      EXPECT_EQ(held, 1) << "the window was not held";
    }
    EXPECT_EQ(qxtest::countOccurrences(qxtest::readFile(systemLog), c.said), saidBefore + 1)
        << qxtest::readFile(systemLog);
    EXPECT_EQ(qxtest::runCommand({"/bin/ls", "-A", outside}).output, "victim.txt\n");
    EXPECT_EQ(qxtest::readFile(outside + "/victim.txt"), "the host's");
    EXPECT_EQ(qxtest::runCommand({"/bin/ls", "-A", moved}).output, "victim.txt\n");
    EXPECT_EQ(qxtest::readFile(moved + "/victim.txt"), "listed");
  }
  EXPECT_TRUE(ui_.done.empty());
}

// A name the folder cannot take is refused for its own reason as soon as
// the part's head names it, before a byte of the file is stored: a
// 256-byte name (255 is the longest a folder takes) and a name a folder
// holds were received whole into a temporary file, then refused as "it
// could not be written whole", with a bare "upload failed:" line and the
// user told "FileUpload Error". The body is held half-sent until the
// refusal is in the system log; a 255-byte name is stored.
TEST_F(UploadTest, ANameTheFolderCannotTakeIsRefusedForItsReasonAtOnce) {
  std::filesystem::create_directories(Storage("names/taken"));
  StartServer();
  const std::string systemLog = root_ + "/Program Files/Dovemark/systemlog.txt";
  const std::string data(256 * 1024, 'x');
  auto send = [&](const std::string& name, const std::function<void()>& halfway) {
    const std::string body = "--B\r\nContent-Disposition: form-data; name=\"File\"; filename=\"" + name +
                             "\"\r\nContent-Type: text/plain\r\n\r\n" + data + "\r\n--B--\r\n";
    RawClient raw(service_->Port());
    const size_t half = body.size() / 2;
    EXPECT_TRUE(raw.Send("POST /MyStorage/names/ HTTP/1.0\r\nAuthorization: Basic " + kToken +
                         "\r\nContent-Type: multipart/form-data; boundary=B\r\nContent-Length: " +
                         std::to_string(body.size()) + "\r\n\r\n" + body.substr(0, half)));
    halfway();
    EXPECT_TRUE(raw.Send(body.substr(half)));
    raw.ShutdownSendForTest();
    return raw.ReadAll(30s);
  };
  const struct {
    const char* what;
    std::string name;
    std::string reason;
  } cases[] = {
      {"a 256-byte name", std::string(252, 'n') + ".txt", "the name is too long (256 bytes, where a name has at most 255)"},
      {"a name a folder holds", "taken", "a folder has that name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string said = "] upload refused: " + c.name + ": " + c.reason + "\n";
    const std::string reply = send(c.name, [&] {
      EXPECT_TRUE(qxtest::waitUntil(
          [&] { return qxtest::readFile(systemLog).find(said) != std::string::npos; }, 30s))
          << qxtest::readFile(systemLog);
      for (const auto& e : std::filesystem::directory_iterator(Storage("names")))
        EXPECT_EQ(e.path().filename().string().find(".upload-"), std::string::npos) << "stored while refused";
    });
    EXPECT_EQ(reply.substr(0, 12), "HTTP/1.0 200") << reply.substr(0, 200);
    EXPECT_NE(reply.find("&quot;" + c.name + "&quot; was not stored: " + c.reason + "."), std::string::npos);
    EXPECT_EQ(qxtest::runCommand({"/bin/ls", "-A", Storage("names")}).output, "taken\n");
    EXPECT_TRUE(std::filesystem::is_directory(Storage("names/taken")));
  }
  EXPECT_EQ(qxtest::readFile(systemLog).find("upload failed"), std::string::npos) << qxtest::readFile(systemLog);
  {
    std::lock_guard<std::mutex> g(ui_.lock);
    EXPECT_TRUE(ui_.errors.empty()) << ui_.errors.front();
  }
  const std::string longest = std::string(251, 'n') + ".txt";
  EXPECT_EQ(send(longest, [] {}).substr(0, 12), "HTTP/1.0 200");
  EXPECT_EQ(qxtest::readFile(Storage("names/" + longest)), data);
}

// ---- connections --------------------------------------------------------

// A request answered before its body came (a GET with a length and no
// body, an upload without log-in) has its body read and dropped after the
// reply for kDrainTimeMs at most, whatever the read time-out: each read
// waits only what is left. Each read waited the whole read time-out, so
// such a client held one of the few lingering places for 30 s at the
// defaults instead of 5.
TEST_F(UploadTest, ABodyLeftUnreadIsDrainedNoLongerThanItsBound) {
  using dovemark::server::kDrainTimeMs;
  settings_.readTimeoutMs = 30000;
  StartServer();
  const struct {
    const char* what;
    std::string request;
    const char* status;
  } cases[] = {
      {"a GET with a length", "GET /MyStorage/a.txt HTTP/1.0\r\nAuthorization: Basic " + kToken +
                                  "\r\nContent-Length: 100\r\n\r\n",
       "200"},
      {"an upload without log-in",
       "POST /MyStorage/ HTTP/1.0\r\nContent-Type: multipart/form-data; boundary=B\r\nContent-Length: 100000\r\n\r\n"
       "--B\r\n",
       "401"},
  };
  for (const auto& c : cases) {
    RawClient client(service_->Port());
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(client.Send(c.request)) << c.what;
    bool closed = false;
    const std::string reply = client.ReadAll(60s, &closed);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(reply.substr(0, 12), std::string("HTTP/1.0 ") + c.status) << c.what << ": " << reply.substr(0, 200);
    EXPECT_TRUE(closed) << c.what;
    // It waits for the body as long as its bound, and not much longer.
    EXPECT_GE(took, std::chrono::milliseconds(kDrainTimeMs) - 100ms) << c.what;
    EXPECT_LT(took, std::chrono::milliseconds(kDrainTimeMs) + 5s)
        << c.what << ": closed after " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  }
}

TEST_F(HttpTest, SeventeenthClientWaitsForAFreeSlot) {
  settings_.readTimeoutMs = 8000;
  StartServer();
  std::vector<std::unique_ptr<RawClient>> idle;
  for (int i = 0; i < 16; ++i) idle.push_back(std::make_unique<RawClient>(service_->Port()));
  ASSERT_TRUE(qxtest::waitUntil([&] { return service_->Context().liveConnections.load() == 16; }, 30s));
  RawClient last(service_->Port());
  ASSERT_TRUE(last.Send("GET /.auth/filemanager.css HTTP/1.0\r\n\r\n"));
  EXPECT_EQ(last.ReadAll(700ms), "");  // waits in the listen queue
  EXPECT_EQ(service_->Context().liveConnections.load(), 16);
  idle[0]->Close();
  std::string reply = last.ReadAll(3s);
  EXPECT_EQ(reply.substr(0, 17), "HTTP/1.0 200 OK\r\n");
  idle.clear();
}

// A head that stops coming is answered 408, with its access line, whichever
// wait ends first: the head's own deadline, or the read time-out before it
// (one set shorter than the head's, or a head whose bytes earned it more
// time than one read waits). Never before that wait is over.
// A connection that sends nothing at all is answered so too (the phone
// closed it without a word): 408 with its "(0 bytes)" line. A client that
// closes its side in the middle of a head gets no reply and no line.
TEST_F(HttpTest, AHeadThatStopsComingGets408WhicheverWaitEndsFirst) {
  struct Case {
    const char* what;
    int readTimeoutMs, headTimeoutMs;
    size_t bytes;  // of the head sent, then nothing
    std::chrono::milliseconds cut;
    bool closes;   // the client then ends its sending side: no reply, no access line
  };
  const Case cases[] = {
      {"the head's deadline", 3000, 1000, 40, 1000ms, false},
      {"a read time-out shorter than the head's", 1000, 20000, 40, 1000ms, false},
      {"a head that earned more time than one read waits", 1500, 1000, 600, 1500ms, false},
      {"nothing at all", 3000, 1000, 0, 1000ms, false},
      {"a client that closes mid-head", 3000, 1000, 40, 0ms, true},
  };
  for (const Case& c : cases) {
    if (service_) {
      ASSERT_TRUE(service_->Stop(15000)) << c.what;
    }
    settings_.readTimeoutMs = c.readTimeoutMs;
    settings_.headTimeoutMs = c.headTimeoutMs;
    StartServer();
    std::string head = "GET /MyStorage/a.txt HTTP/1.0\r\nX-Pad: ";
    head.resize(c.bytes, 'a');
    const auto t0 = std::chrono::steady_clock::now();
    RawClient client(service_->Port());
    ASSERT_TRUE(client.Connected()) << c.what;
    if (!head.empty()) {
      ASSERT_TRUE(client.Send(head)) << c.what;
    }
    if (c.closes) client.ShutdownSendForTest();
    bool closed = false;
    const std::string reply = client.ReadAll(c.cut + 15s, &closed);
    const auto elapsed = std::chrono::steady_clock::now() - t0;
    EXPECT_TRUE(closed) << c.what;
    if (c.closes) {
      EXPECT_EQ(reply, "") << c.what;
      // The connection has ended: whatever it logs is in the log by now.
      ASSERT_TRUE(service_->Context().WaitNoConnections(15000)) << c.what;
      EXPECT_EQ(AccessLog().find("request head"), std::string::npos) << c.what << ": " << AccessLog();
      continue;
    }
    EXPECT_EQ(reply.substr(0, 30), "HTTP/1.0 408 Request Timeout\r\n") << c.what << ": " << reply;
    EXPECT_GE(elapsed, c.cut) << c.what;
    EXPECT_NE(AccessLog().find("] 408 request head not complete in time (" + std::to_string(c.bytes) + " bytes)\n"),
              std::string::npos)
        << c.what << ": " << AccessLog();
  }
}

// An echo of the log that holds the connection that writes a given line
// until the test lets it go: the server writes a refusal's access line
// before it sends the refusal, so the test acts between the two.
class HoldAtLine : public dovemark::server::ILogHandler {
 public:
  explicit HoldAtLine(std::string text) : text_(std::move(text)) {}
  void WriteLog(int, const std::string& line) override {
    if (line.find(text_) == std::string::npos) return;
    std::unique_lock<std::mutex> g(lock_);
    held_ = true;
    changed_.notify_all();
    changed_.wait_for(g, 60s, [&] { return released_; });
  }
  bool WaitHeld() {
    std::unique_lock<std::mutex> g(lock_);
    return changed_.wait_for(g, 60s, [&] { return held_; });
  }
  void Release() {
    std::lock_guard<std::mutex> g(lock_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  const std::string text_;
  std::mutex lock_;
  std::condition_variable changed_;
  bool held_ = false;      // guarded by lock_
  bool released_ = false;  // guarded by lock_
};

// A refusal sent before the request was read whole ends in order: the
// server ends its sending side and reads and drops what the client still
// sends (a bounded time and number of bytes) before it closes. Closing on
// bytes it has not read would reset the connection, and a reset can reach
// the client before the reply does, or end its sending before it reads
// (curl then says "Connection reset" and never shows the status).
TEST_F(HttpTest, ARefusedHeadIsAnsweredAndClosedWithoutAReset) {
  settings_.readTimeoutMs = 3000;
  settings_.headTimeoutMs = 1000;
  StartServer();

  // Larger than the request buffer, all of it sent before the reply is
  // read: bytes the server never reads wait at its end.
  {
    RawClient client(service_->Port());
    std::string head = "GET /MyStorage/a.txt HTTP/1.0\r\nX-Pad: ";
    head.resize(131072 + 16384, 'a');
    ASSERT_TRUE(client.Send(head));
    bool closed = false, reset = false;
    const std::string reply = client.ReadAll(15s, &closed, &reset);
    const std::string status = "HTTP/1.0 431 Request Header Fields Too Large\r\n";
    EXPECT_EQ(reply.substr(0, status.size()), status) << reply.substr(0, 200);
    EXPECT_TRUE(closed);
    EXPECT_FALSE(reset) << "the reply ended in a reset";
  }
  EXPECT_NE(AccessLog().find("] 431 request head too large (no end within 131071 bytes)\n"), std::string::npos)
      << AccessLog();

  // The same head from curl, which sends it whole before it reads.
  const std::string big = dir_->file("big-header.txt");
  MakeFile(big, "X-Big: " + std::string(300 * 1024, 'b') + "\r\n");
  Reply r = Curl({"-u", kUser + ":" + kPassword, "-H", "@" + big}, Url("/MyStorage/a.txt"));
  EXPECT_EQ(r.status, 431) << r.curlOutput;

  // A 408 likewise: the client goes on sending after the head's time is up
  // (held between the server's last read and its reply).
  {
    HoldAtLine hold("408 request head not complete in time");
    log_.SetEcho(&hold);
    RawClient client(service_->Port());
    ASSERT_TRUE(client.Send("GET /MyStorage/a.txt HTTP/1.0\r\nX-Pad: a"));
    ASSERT_TRUE(hold.WaitHeld());
    ASSERT_TRUE(client.Send(std::string(4096, 'a')));
    hold.Release();
    bool closed = false, reset = false;
    const std::string reply = client.ReadAll(15s, &closed, &reset);
    log_.SetEcho(nullptr);
    EXPECT_EQ(reply.substr(0, 30), "HTTP/1.0 408 Request Timeout\r\n") << reply;
    EXPECT_TRUE(closed);
    EXPECT_FALSE(reset) << "the reply ended in a reset";
  }

  // A client that sends after it has read the reply and the end of the
  // server's side: what it sends is still read, not answered by a reset,
  // until it closes.
  {
    RawClient client(service_->Port());
    ASSERT_TRUE(client.Send("GET /MyStorage/a.txt HTTP/1.0\r\nX-Pad: a"));
    bool closed = false;
    const std::string reply = client.ReadAll(15s, &closed);
    EXPECT_EQ(reply.substr(0, 30), "HTTP/1.0 408 Request Timeout\r\n") << reply;
    ASSERT_TRUE(closed);
    EXPECT_TRUE(client.SendAcknowledged(std::string(4096, 'a'), 10s)) << "the send after the reply met a reset";
    EXPECT_TRUE(client.SendAcknowledged(std::string(4096, 'a'), 10s)) << "the send after the reply met a reset";
  }
}

// A client refused before its request was read whole gets its reply, and
// what it still sends is read and dropped until it closes, but outside
// the connection slots: a refused client that neither closes nor stops
// sending gives its slot back with the reply (it held it for the whole
// linger, which made slow clients that go on sending after their 408 keep
// the owner out three times as long). At most kMaxLingeringConnections
// linger at once; a connection refused past that closes right after its
// reply. A stop ends those that linger.
TEST_F(HttpTest, ARefusedClientThatGoesOnSendingGivesItsSlotBackWithItsReply) {
  using dovemark::server::kMaxLingeringConnections;
  using dovemark::server::kMaxLiveConnections;
  // Longer than the test: no wait of a linger ends before the stop (a
  // client that goes quiet for a read time-out would end its own).
  settings_.readTimeoutMs = 600000;
  settings_.lingerMs = 600000;
  settings_.headTimeoutMs = 1000;
  StartServer();
  // Each round of refusals fills the slots; three rounds and a half,
  // more than linger at once.
  const int count = 3 * kMaxLiveConnections + kMaxLiveConnections / 2;
  ASSERT_GT(count, kMaxLingeringConnections);
  std::vector<std::unique_ptr<RawClient>> refused;
  for (int i = 0; i < count; ++i) {
    refused.push_back(std::make_unique<RawClient>(service_->Port()));
    ASSERT_TRUE(refused.back()->Send("GET /MyStorage/a.txt HTTP/1.0\r\nX-Pad: a")) << i;
  }
  RawClient owner(service_->Port());
  ASSERT_TRUE(owner.Send("GET /MyStorage/a.txt HTTP/1.0\r\nAuthorization: Basic " + kToken + "\r\n\r\n"));
  const std::string reply = owner.ReadAll(60s);
  ASSERT_EQ(reply.substr(0, 17), "HTTP/1.0 200 OK\r\n") << "the refused clients kept the slots";

  // Every refused client has its 408; those that linger still take what
  // it sends, the others were closed with their reply.
  int lingering = 0;
  for (auto& client : refused) {
    bool closed = false;
    const std::string answer = client->ReadAll(30s, &closed);
    EXPECT_EQ(answer.substr(0, 30), "HTTP/1.0 408 Request Timeout\r\n") << answer;
    EXPECT_TRUE(closed);
    if (client->SendAcknowledged("more of the head", 10s)) ++lingering;
  }
  EXPECT_EQ(lingering, kMaxLingeringConnections);
  EXPECT_EQ(service_->Context().lingering.load(), kMaxLingeringConnections);
  // The owner's connection and those closed with their reply leave the
  // count just after their client sees the close.
  EXPECT_TRUE(qxtest::waitUntil([&] { return service_->Context().liveConnections.load() == 0; }, 30s))
      << service_->Context().liveConnections.load();

  // The stop does not wait for them.
  ASSERT_TRUE(service_->Stop(15000));
  int ended = 0;
  for (auto& client : refused) ended += client->SendAcknowledged("after the stop", 10s) ? 0 : 1;
  EXPECT_EQ(ended, count);
}

// Sixteen clients trickle a head, a byte every 200 ms (well within the
// read time-out), into every connection slot. The head's deadline frees
// the slots: a plain GET waiting in the listen queue is answered, and each
// trickler got 408, never before the deadline.
TEST_F(HttpTest, TrickledHeadsAreCutOffAtTheHeadDeadline) {
  settings_.readTimeoutMs = 3000;
  settings_.headTimeoutMs = 1500;
  StartServer();
  TricklingClients tricklers(service_->Port(), 16, 200ms);
  ASSERT_TRUE(qxtest::waitUntil([&] { return service_->Context().liveConnections.load() == 16; }, 30s));

  RawClient last(service_->Port());
  ASSERT_TRUE(last.Send("GET /.auth/filemanager.css HTTP/1.0\r\n\r\n"));
  const std::string reply = last.ReadAll(std::chrono::milliseconds(settings_.headTimeoutMs) + 15s);
  EXPECT_EQ(reply.substr(0, 17), "HTTP/1.0 200 OK\r\n") << "the slots stayed held";

  // Each trickler has been answered or closed by now, or will be soon.
  tricklers.WaitAllEnded(30s);
  tricklers.Stop();
  // Each was answered: the server reads what a refused client still
  // sends, so no reset overtakes the reply.
  for (const auto& o : tricklers.Outcomes()) {
    EXPECT_EQ(o.reply.substr(0, 30), "HTTP/1.0 408 Request Timeout\r\n") << o.reply;
    EXPECT_GE(o.ended - o.connected, std::chrono::milliseconds(settings_.headTimeoutMs));
  }
  EXPECT_NE(AccessLog().find("] 408 request head not complete in time"), std::string::npos) << AccessLog();
}

// A head that keeps coming earns more time, a second per 500 bytes, but
// never more than twice the setting: a client that sends 600 bytes every
// 200 ms goes on past the setting and is cut at twice it, instead of
// holding its slot for as long as it sends.
TEST_F(HttpTest, AHeadThatKeepsComingIsCutAtTwiceTheHeadTimeout) {
  settings_.readTimeoutMs = 3000;
  settings_.headTimeoutMs = 2000;
  StartServer();
  const auto cap = std::chrono::milliseconds(2 * settings_.headTimeoutMs);
  TricklingClients client(service_->Port(), 1, 200ms, 600);
  ASSERT_TRUE(client.WaitAllEnded(cap + 20s)) << "still read after " << (cap + 20s).count() << " ms";
  client.Stop();
  const TricklingClients::Outcome o = client.Outcomes()[0];
  EXPECT_GE(o.ended - o.connected, cap);
  // The server reads what the client sends after the reply: no reset can
  // overtake the reply.
  EXPECT_EQ(o.reply.substr(0, 30), "HTTP/1.0 408 Request Timeout\r\n") << o.reply;
  EXPECT_NE(AccessLog().find("] 408 request head not complete in time ("), std::string::npos) << AccessLog();
}

TEST_F(HttpTest, HeadArrivingInPiecesAndBusyCommands) {
  StartServer();
  RawClient client(service_->Port());
  ASSERT_TRUE(client.Send("GET /MyStorage/a.txt HTTP/1.0\r\nAuthorization: Ba"));
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(client.Send("sic " + kToken + "\r\n\r\n"));
  std::string reply = client.ReadAll(3s);
  EXPECT_EQ(reply.substr(0, 17), "HTTP/1.0 200 OK\r\n");
  EXPECT_EQ(reply.substr(reply.size() - 1000), file1000_);
  EXPECT_TRUE(qxtest::waitUntil([&] { return service_->Context().liveConnections.load() == 0; }, 30s));
  std::lock_guard<std::mutex> g(ui_.lock);
  int busy = 0, free = 0;
  for (auto [id, value] : ui_.commands)
    if (id == dovemark::server::CMD_CONNECTION_BUSY) (value ? busy : free)++;
  EXPECT_EQ(busy, 1);
  EXPECT_EQ(free, 1);
}

}  // namespace
}  // namespace servertest

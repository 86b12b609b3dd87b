// The node server's pieces without sockets: text helpers, the reply
// writer, content types, ranges, path mapping, the shared state, the
// request parser and the multipart reader (every split), the logs, and a
// connection whose socket fails by throwing.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "app/server/byte_range.h"
#include "app/server/forms.h"
#include "app/server/head_deadline.h"
#include "app/server/http_connection.h"
#include "app/server/http_records.h"
#include "app/server/log_buffer.h"
#include "app/server/log_file_sink.h"
#include "app/server/mime_types.h"
#include "app/server/multipart_reader.h"
#include "app/server/path_mapping.h"
#include "app/server/request_parser.h"
#include "app/server/server_context.h"
#include "app/server/server_setup.h"
#include "app/server/server_state.h"
#include "app/server/service_ui.h"
#include "app/server/text_helpers.h"
#include "support/test_support.h"

using namespace dovemark::server;

namespace {

// Sets TZ and calls tzset on construction so that local-time formatting inside the scope uses the
// given zone; the destructor always puts back "UTC0", so later tests see UTC whatever zone the
// block chose.
struct Zone {
  explicit Zone(const char* tz) {
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~Zone() {
    ::setenv("TZ", "UTC0", 1);
    ::tzset();
  }
};

// Base64 as a browser sends it, and nothing else: a decoder that skipped
// what is no Base64, stopped at the first "=" or took a last digit with
// spare bits set read each bad text below as the credential before it.
TEST(TextHelpers, Base64IsTakenOnlyAsIssued) {
  // Padding decides the byte count: four digits give three bytes ("YWJj" to "abc"), "YWI=" gives
  // two, "YQ==" one, and the empty text decodes to empty with success.
  const std::pair<std::string, std::string> good[] = {
      {"b3duZXJAZXhhbXBsZS5jb206cGE+Pnc/ZA==", "owner@example.com:pa>>w?d"},
      {"YWJj", "abc"},
      {"YWI=", "ab"},
      {"YQ==", "a"},
      {"", ""},
  };
  for (const auto& [text, plain] : good) {
    std::string out;
    EXPECT_TRUE(decodeBase64(text, out)) << text;
    EXPECT_EQ(out, plain) << text;
  }
  const struct {
    const char* what;
    std::string text;
  } bad[] = {
      {"no padding", "YWI"},
      {"half the padding", "YQ="},
      {"a character outside the alphabet", "YWJj!!!!"},
      {"a control byte and a letter after it", "YWJj\x01x"},
      {"a NUL after it", std::string("YWJj\0", 5)},
      {"a line break inside", "YW\r\nJj"},
      {"a blank before it", " YWJj"},
      {"text after the padding", "YWI=YWJj"},
      {"padding past the last group", "YWJj===="},
      {"a lone \"=\" group", "===="},
      {"\"=\" inside a group", "YW=j"},
      {"three \"=\"", "Y==="},
      {"spare bits of one byte set", "YR=="},
      {"spare bits of two bytes set", "YWJ="},
  };
  // Each bad text must fail, and "out" starts as "left" so that the check proves a failure empties
  // the output instead of keeping a partial decode or the old value.
  for (const auto& c : bad) {
    std::string out = "left";
    EXPECT_FALSE(decodeBase64(c.text, out)) << c.what;
    EXPECT_EQ(out, "") << c.what;
  }
}

// The console and the logs hold UTF-8 alone: every byte that is no part
// of a well-formed character is escaped as a control byte is, so that a
// path decoded from "%c0%af" never reaches a terminal as it came.
TEST(TextHelpers, EscapeControlsLeavesOnlyUtf8) {
  // Each pair is input and expected console form; well-formed two-, three- and four-byte
  // characters pass unchanged, while each byte of an ill-formed sequence becomes its own "\xNN"
  // escape, as CR, LF and DEL do.
  const std::pair<std::string, std::string> cases[] = {
      {"a\r\nb\x7f", "a\\x0D\\x0Ab\\x7F"},
      {"caf\xC3\xA9 \xE6\x97\xA5 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE6\x97\xA5 \xF0\x9F\x98\x80"},
      {"/\xC0\xAF.txt", "/\\xC0\\xAF.txt"},          // an overlong "/"
      {"\xE0\x80\xAF", "\\xE0\\x80\\xAF"},            // another
      {"\xED\xA0\x80", "\\xED\\xA0\\x80"},            // a surrogate
      {"\xF4\x90\x80\x80", "\\xF4\\x90\\x80\\x80"},   // past U+10FFFF
      {"\xFF\xFE", "\\xFF\\xFE"},
      {"a\xC3", "a\\xC3"},                            // cut at the end
      {"\xE6\x97" "a", "\\xE6\\x97a"},                // cut before a letter
      {"\x80" "b", "\\x80b"},                         // a lone continuation byte
  };
  // The expected text is streamed on failure because it is printable where the input may not be.
  for (const auto& [text, shown] : cases) EXPECT_EQ(EscapeControls(text), shown) << shown;
}

// Covers the text helpers one after another; each group below pins one helper's exact output for
// small inputs.
TEST(TextHelpers, DecodeEncodeAndSizes) {
  // Every decoded byte is kept, a control character too: the callers
  // refuse such a name rather than find another file. A "%" without two
  // hexadecimal digits after it is no escape: the whole text is refused.
  const std::pair<std::string, std::string> decoded[] = {
      {"a+b%41%7a", "a bAz"},
      {"%2B+%20%09x%0A%00", std::string("+  \tx\n\0", 7)},
      {"%c3%A9", "\xC3\xA9"},
      {"", ""},
  };
  // UrlDecode turns "+" into a space and "%41" into "A" (case of the hex digits is free, "%7a"
  // gives "z"), and it keeps decoded NUL, tab and LF bytes.
  for (const auto& [text, result] : decoded) {
    std::string out;
    EXPECT_TRUE(UrlDecode(text, out)) << text;
    EXPECT_EQ(out, result) << text;
  }
  // Each text has a "%" not followed by two hex digits, at the end, before a non-hex digit, or as
  // the start of "%%"; UrlDecode and PercentDecode must both refuse it and UrlDecode must leave
  // "out" empty.
  for (const char* text : {"ab%", "ab%4", "a%4zb", "a%g0b", "%zz", "a%%41", "%4%41"}) {
    std::string out = "left";
    EXPECT_FALSE(UrlDecode(text, out)) << text;
    EXPECT_EQ(out, "") << text;
    EXPECT_FALSE(PercentDecode(text, out)) << text;
  }
  // NUL, other bytes below 0x20 and DEL count as control characters; a space, "~" and the UTF-8
  // bytes of an accented letter do not.
  EXPECT_TRUE(HasControlCharacters(std::string("a\0", 2)));
  EXPECT_TRUE(HasControlCharacters("a\x1f"));
  EXPECT_TRUE(HasControlCharacters("\x7f"));
  EXPECT_FALSE(HasControlCharacters("a b~\xC3\xA9"));
  std::string credential;
  // PercentDecode differs from UrlDecode in keeping "+" as "+": "ab+c%2B%2f%00%01" gives "ab+c+/"
  // followed by NUL and 0x01, eight bytes in all.
  EXPECT_TRUE(PercentDecode("ab+c%2B%2f%00%01", credential));
  EXPECT_EQ(credential, std::string("ab+c+/\0\x01", 8));
  // UrlEncode writes a space as "+" and escapes "-" as "%2D", with upper-case hex for every
  // escaped byte such as the two UTF-8 bytes of an accented letter.
  EXPECT_EQ(UrlEncode("my file-1.txt"), "my+file%2D1.txt");
  EXPECT_EQ(UrlEncode("\xC3\xA9"), "%C3%A9");
  // LinkEncode writes a space as "%20" and escapes "+", "?", ";", ":", "#", "%", "&", "<", ">" and
  // the double quote, so that a file name can stand in a link target as one path segment.
  EXPECT_EQ(LinkEncode("my photo+1?;:#%&<>\"x\xC3\xA9.jpg"),
            "my%20photo%2B1%3F%3B%3A%23%25%26%3C%3E%22x%C3%A9.jpg");
  // The five HTML-special characters map to their entities, the single quote to the numeric
  // "&#39;".
  EXPECT_EQ(HtmlEscape("<a href=\"x\">&'"), "&lt;a href=&quot;x&quot;&gt;&amp;&#39;");
  EXPECT_EQ(EscapeControls("a\r\nb\x7f"), "a\\x0D\\x0Ab\\x7F");
  // Sizes show with one decimal and a unit letter: 1536 is 1.5 times 1024 and shows as "1.5K",
  // 1048576 is 1024 squared and shows as "1.0M", 5368709120 is five times 1024 cubed and shows as
  // "5.0G"; 0, 50 and 1024000 pin the small and the boundary cases.
  const std::pair<int64_t, const char*> sizes[] = {
      {0, "0.0K"}, {50, "0.1K"}, {1536, "1.5K"}, {1024000, "0.9M"}, {1048576, "1.0M"}, {5368709120LL, "5.0G"}};
  for (const auto& [n, text] : sizes) EXPECT_EQ(FormatByteSize(n), text) << n;
  // Equal texts compare true; a differing last byte or a shorter second text compares false.
  EXPECT_TRUE(ConstantTimeEquals("abc", "abc"));
  EXPECT_FALSE(ConstantTimeEquals("abc", "abd"));
  EXPECT_FALSE(ConstantTimeEquals("abc", "ab"));
  // TruncateChars counts characters, not bytes: "a" plus a two-byte letter is two characters, so a
  // limit of 2 keeps all three bytes, and a limit of 1 keeps one whole four-byte character out of
  // two; a limit past the length keeps everything.
  const std::tuple<std::string, size_t, std::string> cuts[] = {
      {"a\xCE\xB2", 2, "a\xCE\xB2"},  // two characters, three bytes
      {"a\xCE\xB2z", 2, "a\xCE\xB2"},
      {"\xF0\x9F\x98\x80\xF0\x9F\x98\x80", 1, "\xF0\x9F\x98\x80"},
      {"abc", 0, ""},
      {"abc", 5, "abc"},
  };
  for (const auto& [text, max, cut] : cuts) EXPECT_EQ(TruncateChars(text, max), cut) << text << " " << max;
}

// Pins the status lines, the standard headers, the HTTP date format and how an action name splits
// into parts.
TEST(ReplyWriter, StatusLinesHeadersAndDates) {
  HttpResponse r;
  r.headers.clear();
  // With the header map emptied, Serialize still writes "Connection: close", so that header comes
  // from Serialize itself, not from the map.
  EXPECT_EQ(r.Serialize(), "HTTP/1.0 200 OK\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(StatusLine(400), "HTTP/1.0 400 Bad Request\r\n");
  EXPECT_EQ(StatusLine(302), "HTTP/1.0 200 OK\r\n");
  // 206 and 416 carry HTTP/1.1 while the other codes shown carry HTTP/1.0; each line ends in CR
  // LF.
  EXPECT_EQ(StatusLine(206), "HTTP/1.1 206 Partial content\r\n");
  EXPECT_EQ(StatusLine(416), "HTTP/1.1 416 Requested range not satisfiable\r\n");
  EXPECT_EQ(StatusLine(401), "HTTP/1.0 401 Authorization Required\r\n");
  HttpResponse x;
  x.contentType = "text/xml";
  x.charset = "UTF-8";
  x.body = "\xC3\xA9t\xC3\xA9";
  // The body is an accented letter, "t" and the same letter, 2 + 1 + 2 bytes, so SetLengthFromBody
  // writes "5": the length counts bytes, not characters.
  x.SetLengthFromBody();
  x.AddStandardHeaders();
  EXPECT_EQ(x.headers["Content-Type"], "text/xml; charset=UTF-8");
  EXPECT_EQ(x.headers["Content-Length"], "5");
  EXPECT_EQ(x.headers["Server"], "VanqServer/0.1");
  // 86400 seconds is one day after the epoch, 1970-01-02, a Friday, in the fixed GMT form.
  EXPECT_EQ(FormatHttpDate(86400), "Fri, 02 Jan 1970 00:00:00 GMT");
  EXPECT_NE(FormatHttpDate(0), FormatHttpDate(86400));
  HttpRequest q;
  // A three-part action splits on the dots into actionParts and returns 0; "vq.file", with only
  // two parts, returns 1.
  EXPECT_EQ(q.SetAction("vq.file.get"), 0);
  EXPECT_EQ(q.actionParts[0], "vq");
  EXPECT_EQ(q.actionParts[2], "get");
  EXPECT_EQ(q.SetAction("vq.file"), 1);
}

// The extension is matched without regard to case ("x.JPG"); a name without an extension, or one
// ending in a dot, gets application/octet-stream, as does an unknown extension such as "abc".
TEST(ContentTypes, ByExtensionSum) {
  const std::pair<const char*, const char*> cases[] = {
      {"x.JPG", "image/jpeg"}, {"x.jpeg", "image/jpeg"}, {"x.abc", "application/octet-stream"}, {"x.qqq", "application/x-zip-compressed"},
      {"noext", "application/octet-stream"}, {"dot.", "application/octet-stream"}, {"a.gif", "image/gif"},
      {"a.doc", "application/vnd.ms-word"}, {"a.css", "text/css"}, {"a.htm", "text/html"},
      {"a.html", "text/html"}, {"a.txt", "text/plain"}, {"a.js", "text/javascript"}, {"a.png", "image/png"},
      {"a.wma", "audio/x-ms-wma"}, {"a.pdf", "application/pdf"}, {"a.mid", "audio/midi"}};
  for (const auto& [name, type] : cases) EXPECT_EQ(MimeTypeForPath(name), type) << name;
}

// Each case gives the header value, the file size, whether a range is taken at all, whether it
// fits the size, and the Content-Range the reply would carry.
TEST(Ranges, ParsedAndCheckedAgainstTheSize) {
  struct Case {
    const char* value;
    int64_t size;
    bool present, satisfiable;
    const char* contentRange;
  };
  const Case cases[] = {
      {"bytes=0-99", 1000, true, true, "bytes 0-99/1000"},
      {"bytes=900-", 1000, true, true, "bytes 900-999/1000"},
      {"bytes=-100", 1000, true, true, "bytes 900-999/1000"},
      {"bytes=5-10", 312, true, true, "bytes 5-10/312"},
      {"bytes=990-5000", 1000, true, true, "bytes 990-999/1000"},
      {"bytes=-5000", 1000, true, true, "bytes 0-999/1000"},
      {"bytes=999-", 312, true, false, "bytes */312"},
      {"bytes=1000-1001", 1000, true, false, "bytes */1000"},
      {"bytes=-0", 1000, true, false, "bytes */1000"},
      {"bytes=0-", 0, true, false, "bytes */0"},
      {"bytes=5000000000-", 6000000000LL, true, true, "bytes 5000000000-5999999999/6000000000"},
      {"bytes=99999999999999999999999-", 1000, true, false, "bytes */1000"},
      {"bytes=", 1000, false, false, ""},
      {"bytes=10-5", 1000, false, false, ""},
      {"bytes=5", 1000, false, false, ""},
      {"items=0-5", 1000, false, false, ""},
  };
  // A range that is not taken ("bytes=", "10-5", "5", another unit) is checked for nothing
  // further, since such a request is served as if it had no Range header.
  for (const Case& c : cases) {
    ByteRange r = ParseRange(c.value, c.size);
    EXPECT_EQ(r.present, c.present) << c.value;
    if (!r.present) continue;
    EXPECT_EQ(r.satisfiable, c.satisfiable) << c.value;
    EXPECT_EQ(ContentRange(r, c.size), c.contentRange) << c.value;
  }
}

// First the pure mapping of a request path to a folder alias and the rest below it, then the real
// checks of the result against a temporary tree with links.
TEST(PathMapping, FoldersPort80AndScope) {
  struct Case {
    const char* path;
    bool port80;
    const char* alias;
    const char* rest;
    int isDirectory;
  };
  // Off port 80, "/" is a directory (the folder list), a first segment that is no alias falls to
  // public_html and "/MyStorage/x/" keeps its trailing slash as a directory; on port 80 everything
  // maps into public_html, "/" becomes "/index.html" and only a leading "/public_html" is
  // stripped.
  const Case cases[] = {
      {"/", false, "/", "/", 1},
      {"/", true, "public_html", "/index.html", 0},
      {"/a.txt", false, "public_html", "/a.txt", 0},
      {"/MyStorage/a.txt", false, "MyStorage", "/a.txt", 0},
      {"/MyStorage/x/", false, "MyStorage", "/x/", 1},
      {"/MyStorage/a.txt", true, "public_html", "/MyStorage/a.txt", 0},
      {"/public_html/a.txt", true, "public_html", "/a.txt", 0},
  };
  for (const Case& c : cases) {
    MappedPath m;
    MapRequestPath(m, c.path, c.port80);
    EXPECT_EQ(m.alias, c.alias) << c.path;
    EXPECT_EQ(m.rest, c.rest) << c.path;
    EXPECT_EQ(m.isDirectory, c.isDirectory) << c.path;
  }

  // Builds root/Store with a subfolder and a file, root/Other with a file outside Store, a link
  // "out" from Store to Other and a relative link "in.txt" to a file inside Store.
  qxtest::TempDir dir("mapping");
  std::filesystem::create_directories(dir.path() + "/root/Store/sub");
  std::filesystem::create_directories(dir.path() + "/root/Other");
  qxtest::writeFile(dir.path() + "/root/Store/sub/f.txt", "x");
  qxtest::writeFile(dir.path() + "/root/Other/secret.txt", "s");
  std::filesystem::create_symlink(dir.path() + "/root/Other", dir.path() + "/root/Store/out");
  std::filesystem::create_symlink("sub/f.txt", dir.path() + "/root/Store/in.txt");
  platform::fs::PhoneFs fs(dir.path() + "/root");
  ServerState state;
  ServerAccount account;
  // The account gives Windows-style folders; FillServerState ends MyStorage with a backslash
  // ("\Store" becomes "\Store\") and, with no card folder set, leaves StorageCard empty so
  // CardPresent is false.
  account.myStorageFolder = "\\Store";
  account.publicFolder = "\\Public\\";
  FillServerState(state, account);
  EXPECT_EQ(*state.folders.PathOf("MyStorage"), "\\Store\\");
  EXPECT_EQ(*state.folders.PathOf("StorageCard"), "");
  EXPECT_FALSE(state.CardPresent());
  EXPECT_EQ(*state.folders.PathOf(".auth"), "\\Program Files\\Dovemark\\.auth\\");

  // Maps a path off port 80, resolves its alias against the state's folders and scopes it against
  // the tree, returning a word for each failure or the host path with the temporary directory's
  // prefix taken off.
  auto scope = [&](const std::string& path, bool mustExist) {
    MappedPath m;
    MapRequestPath(m, path, false);
    std::string host;
    if (ResolveFolderAlias(m, state.folders, false) != 0) return std::string("unresolved");
    ScopeResult r = ScopePath(fs, m, mustExist, host);
    if (r == ScopeResult::kRefused) return std::string("refused");
    if (r == ScopeResult::kNotFound) return std::string("missing");
    return host.substr(dir.path().size());
  };
  // A link whose target stays inside Store resolves to that target, while a link leading to Other
  // is refused, as is a backslash within a segment; a missing file is "missing" only when it must
  // exist, and a new name is allowed unless it would be made through the outside link.
  EXPECT_EQ(scope("/MyStorage/sub/f.txt", true), "/root/Store/sub/f.txt");
  EXPECT_EQ(scope("/MyStorage/in.txt", true), "/root/Store/sub/f.txt");
  EXPECT_EQ(scope("/MyStorage/out/secret.txt", true), "refused");
  EXPECT_EQ(scope("/MyStorage/sub\\f.txt", true), "refused");
  EXPECT_EQ(scope("/MyStorage/nothing", true), "missing");
  EXPECT_EQ(scope("/MyStorage/new.txt", false), "/root/Store/new.txt");
  EXPECT_EQ(scope("/MyStorage/out/new.txt", false), "refused");
  // StorageCard resolves to no folder because its path is empty, and an alias not in the table is
  // unresolved as well.
  EXPECT_EQ(scope("/StorageCard/x", true), "unresolved");
  EXPECT_EQ(scope("/Nowhere/x", true), "unresolved");
  MappedPath priv;
  MapRequestPath(priv, "/MyStorage/sub/f.txt", false);
  // With the last argument true, the same MyStorage path that resolves above yields 1 instead of
  // 0.
  EXPECT_EQ(ResolveFolderAlias(priv, state.folders, true), 1);
  // A form file name must be one plain segment: empty, "." and "..", either slash and a control
  // byte are refused, while "&" and other punctuation are allowed.
  for (const char* bad : {"", ".", "..", "a/b", "a\\b", "a\nb"}) EXPECT_FALSE(IsSafeFileName(bad)) << bad;
  EXPECT_TRUE(IsSafeFileName("Tom&Jerry.avi"));

  // Names from the upload and delete forms, below the request's folder.
  const std::pair<std::pair<const char*, const char*>, std::string> forms[] = {
      {{"/MyStorage/", "new.txt"}, "/root/Store/new.txt"},
      {{"/MyStorage/sub/", "f.txt"}, "/root/Store/sub/f.txt"},
      {{"/MyStorage/", "../x"}, "unsafe"},
      {{"/MyStorage/", ".."}, "unsafe"},
      {{"/MyStorage/..", "x"}, "refused"},
      {{"/MyStorage/out/", "secret.txt"}, "refused"},
      {{"/MyStorage/nothing/", "x"}, "refused"},
      {{"/Nowhere/", "x"}, "no folder"},
  };
  // ScopeFormName joins the folder from the request with the name from the form; the name is
  // judged first ("../x", ".."), then the folder: a ".." folder, a folder reached through the
  // outside link and a missing folder are refused, and an unknown alias is "no folder".
  for (const auto& [where, expected] : forms) {
    MappedPath m;
    std::string host;
    const FormNameResult r = ScopeFormName(fs, state.folders, where.first, where.second, m, host);
    const std::string got = r == FormNameResult::kOk           ? host.substr(dir.path().size())
                            : r == FormNameResult::kUnsafeName ? "unsafe"
                            : r == FormNameResult::kNoFolder   ? "no folder"
                                                               : "refused";
    EXPECT_EQ(got, expected) << where.first << where.second;
  }
}

// Records every command with its value, in order, so that a test can read what the progress table
// sent to the UI.
class CountingUi : public NullServiceUi {
 public:
  void OnServiceCommand(int id, int value) override { sent.emplace_back(id, value); }
  std::vector<std::pair<int, int>> sent;
};

// The short way to a file's real path below a real folder gives what the
// whole resolution gives, links and odd parts included.
TEST(PathMapping, RealPathBelowAFolderAgreesWithTheWholeResolution) {
  // The folder is taken through RealPath so that a temporary directory reached through a link does
  // not make the two sides differ by its prefix alone.
  qxtest::TempDir dir("below");
  const std::string folder = platform::fs::RealPath(dir.path()) + "/Store";
  std::filesystem::create_directories(folder + "/sub/deeper");
  std::filesystem::create_directories(dir.path() + "/Other");
  qxtest::writeFile(folder + "/sub/f.txt", "x");
  qxtest::writeFile(folder + "/sub/deeper/g.txt", "y");
  qxtest::writeFile(dir.path() + "/Other/secret.txt", "s");
  std::filesystem::create_symlink(dir.path() + "/Other", folder + "/out");
  std::filesystem::create_symlink("sub/f.txt", folder + "/in.txt");
  // Adds a relative link to a subfolder, a dangling link and a named pipe, so that link chains, a
  // missing target and a file that is neither regular file nor folder are all compared.
  std::filesystem::create_symlink("deeper", folder + "/sub/down");
  std::filesystem::create_symlink("nowhere", folder + "/dangling");
  ASSERT_EQ(::mkfifo((folder + "/pipe").c_str(), 0644), 0);
  // Each rest below the folder must give exactly what RealPath gives for the joined path,
  // including empty, "." and ".." segments, a trailing slash, a path going on below a file and the
  // folder itself.
  for (const char* rest : {"/sub/f.txt", "/sub/deeper/g.txt", "/sub", "/sub/", "/in.txt", "/out/secret.txt",
                           "/sub/down/g.txt", "/dangling", "/pipe", "/missing", "/sub/missing/x", "/sub/f.txt/x",
                           "/sub//f.txt", "/./sub/f.txt", "/sub/./f.txt", "/sub/deeper/../f.txt", "/"}) {
    EXPECT_EQ(platform::fs::RealPathBelow(folder, rest), platform::fs::RealPath(folder + rest)) << rest;
  }
  // For a plain file with no links the result is simply the folder joined with the rest.
  EXPECT_EQ(platform::fs::RealPathBelow(folder, "/sub/f.txt"), folder + "/sub/f.txt");
}

// Covers the folder table's add, look-up and remove results, a missing parameter, and the upload
// progress table's keys, report and slots.
TEST(ServerState, TableAndUploadProgress) {
  DirectoryTable t;
  // A second Add under a taken name fails and the first path stays.
  EXPECT_TRUE(t.Add(0, "MyStorage", "MyStorage", "\\a\\"));
  EXPECT_FALSE(t.Add(1, "MyStorage", "MyStorage", "\\b\\"));
  EXPECT_EQ(*t.PathOf("MyStorage"), "\\a\\");
  int kind = -1;
  // KindOf returns 1 for a present name and fills in the kind given to Add (0 here); Remove
  // returns 0 the first time and 1 once the name is gone.
  EXPECT_EQ(t.KindOf("MyStorage", kind), 1);
  EXPECT_EQ(kind, 0);
  EXPECT_EQ(t.Remove("MyStorage"), 0);
  EXPECT_EQ(t.Remove("MyStorage"), 1);
  ServerState s;
  // A parameter never set reads as 0.
  EXPECT_EQ(s.ParamInt("msearch"), 0);

  UploadProgressTable u;
  CountingUi ui;
  u.SetUi(&ui);
  // By the file's path: the same name in another folder has no progress.
  u.Set("/d/MyStorage/a/b.jpg", 40);
  EXPECT_EQ(u.Get("/d/MyStorage/a/b.jpg"), 40);
  EXPECT_EQ(u.Get("/d/public_html/a/b.jpg"), 0);
  EXPECT_EQ(u.Get("/d/MyStorage/b.jpg"), 0);
  // Reaching 100 sends CMD_UPLOAD_PROGRESS to the UI, with value 0.
  u.Set("/d/MyStorage/a/b.jpg", 100);
  EXPECT_EQ(ui.sent.back(), std::make_pair(static_cast<int>(CMD_UPLOAD_PROGRESS), 0));
  // Eight further paths go into the table; after them the first path reads 0 while "/x/f2" still
  // holds its 2.
  for (int i = 1; i <= 8; ++i) u.Set("/x/f" + std::to_string(i), i);
  EXPECT_EQ(u.Get("/d/MyStorage/a/b.jpg"), 0);  // the ninth file took its slot
  EXPECT_EQ(u.Get("/x/f2"), 2);
}

// Covers the request head's completion and errors, the target's parts and decoding, the headers
// and cookies, and the small value parsers.
TEST(RequestParser, HeadTargetHeadersCookies) {
  RequestHead head;
  // Without the blank line the head is incomplete, never bad.
  EXPECT_EQ(ParseRequestHead("GET /a HTTP/1.0\r\nHost: x\r\n", head), HeadStatus::kIncomplete);
  EXPECT_EQ(ParseRequestHead("GET /public_html/a.txt HTTP/1.0\r\n\r\nBODY", head), HeadStatus::kComplete);
  EXPECT_EQ(head.method, "GET");
  EXPECT_EQ(head.rawTarget, "/public_html/a.txt");
  // "GET /public_html/a.txt HTTP/1.0" is 31 bytes, plus CR LF and the blank line's CR LF gives 35,
  // the offset where "BODY" starts.
  EXPECT_EQ(head.bodyOffset, 35u);
  // A request line without a target, or without a version, is bad.
  EXPECT_EQ(ParseRequestHead("GET\r\n\r\n", head), HeadStatus::kBad);
  EXPECT_EQ(ParseRequestHead("GET /x\r\n\r\n", head), HeadStatus::kBad);
  // "/" plus kMaxTargetBytes - 1 letters is a target of exactly kMaxTargetBytes bytes and passes;
  // one letter more gives kTargetTooLong.
  EXPECT_EQ(ParseRequestHead("GET /" + std::string(kMaxTargetBytes - 1, 'a') + " HTTP/1.0\r\n\r\n", head),
            HeadStatus::kComplete);
  EXPECT_EQ(ParseRequestHead("GET /" + std::string(kMaxTargetBytes, 'a') + " HTTP/1.0\r\n\r\n", head),
            HeadStatus::kTargetTooLong);
  EXPECT_EQ(ParseRequestHead(std::string("GET /a\x01 HTTP/1.0\r\n\r\n"), head), HeadStatus::kBadTarget);
  // Empty lines before the request line are skipped and do not appear in head.lines.
  EXPECT_EQ(ParseRequestHead("\r\n\r\nGET /b HTTP/1.1\r\nHost: x\r\n\r\n", head), HeadStatus::kComplete);
  EXPECT_EQ(head.lines, (std::vector<std::string>{"GET /b HTTP/1.1", "Host: x"}));
  EXPECT_EQ(head.version, "HTTP/1.1");
  // A LF without its CR, a CR not followed by LF, or a CR inside a line gives kBareLineEnd
  // wherever it stands, in the request line, a field or the blank line.
  for (const char* bare : {"GET /a HTTP/1.0\n", "GET /a HTTP/1.0\r\nX: 1\n", "GET /a HTTP/1.0\r\n\n", "\n",
                           "\r\r\n", "GET /a\rb HTTP/1.0\r\n", "GET /a HTTP/1.0\r\nX: 1\r\r\n\r\n"})
    EXPECT_EQ(ParseRequestHead(bare, head), HeadStatus::kBareLineEnd) << ::testing::PrintToString(bare);

  struct Case {
    const char* target;
    const char* path;
    const char* credential;
    const char* queryX;
  };
  // Each target gives the decoded path, the credential from a ";sessid=" segment and the query
  // value of "x"; the "/mynode" prefix is removed only as a whole first segment ("/mynodeX" and a
  // later "mynode" stay), and a bare "/mynode" becomes "/".
  const Case cases[] = {
      {"/mynode/public_html/", "/public_html/", "", ""},
      {"/mynodeX/a", "/mynodeX/a", "", ""},
      {"/public_html/mynode/a", "/public_html/mynode/a", "", ""},
      {"/mynode", "/", "", ""},
      {"/MyStorage/;sessid=ab+c%2B/d==?x=1", "/MyStorage/", "ab+c+/d==", "1"},
      {"/a%2Bb+c%20d%09e?x=a+b%26c", "/a+b c d\te", "", "a b&c"},
      {"/my%3Bsessid=x/;sessid=T", "/my;sessid=x/", "T", ""},
      {"/q%3Fx?x=%3F", "/q?x", "", "?"},
  };
  for (const Case& c : cases) {
    HttpRequest r;
    ASSERT_TRUE(ParseRequestUri(r, c.target, "mynode")) << c.target;
    EXPECT_EQ(r.path, c.path) << c.target;
    EXPECT_EQ(r.credentialText, c.credential) << c.target;
    std::string x;
    r.Query("x", x);
    EXPECT_EQ(x, c.queryX) << c.target;
  }

  // An invalid escape in the path, the query, the credential or a query name refuses the whole
  // target.
  for (const char* bad : {"/a%", "/a%4?x=1", "/a?x=%4z", "/a;sessid=T%g0", "/a?%=1"}) {
    HttpRequest b;
    EXPECT_FALSE(ParseRequestUri(b, bad, "mynode")) << bad;
  }

  HttpRequest r;
  // The empty node name removes no prefix; with "&&" and a field "y" without "=", the query map
  // ends with "y" under the empty name.
  ASSERT_TRUE(ParseRequestUri(r, "/x?path=/etc&action=other&&y", ""));
  EXPECT_EQ(r.query["path"], "/etc");
  EXPECT_EQ(r.query[""], "y");
  // The first SESSID cookie wins and is decoded as a credential ("first%2B+" gives "first++"); the
  // Cookie header itself is not kept, a line without a colon is passed over, names are found
  // without regard to case and values lose their surrounding blanks.
  ParseHeaders(r, {"GET / HTTP/1.0", "Host: a", "Cookie: a=1; SESSID=first%2B+; SESSID=second",
                   "Authorization: Basic a%2Bb", "X-Odd", "range:  bytes=1-2 "});
  EXPECT_EQ(r.credentialText, "first++");
  EXPECT_EQ(r.headers.count("Cookie"), 0u);
  std::string v;
  EXPECT_EQ(r.Header("Authorization", v), 0);
  EXPECT_EQ(v, "Basic a%2Bb");  // the header block is not decoded
  EXPECT_EQ(r.Header("Range", v), 0);
  EXPECT_EQ(v, "bytes=1-2");
  // A credential already taken from the target is not replaced by a cookie.
  HttpRequest s;
  ASSERT_TRUE(ParseRequestUri(s, "/a;sessid=fromTarget", ""));
  ParseCookies(s, "SESSID=fromCookie");
  EXPECT_EQ(s.credentialText, "fromTarget");

  // A quoted boundary may hold blanks and ";"; an unquoted one ends at ";"; without a boundary
  // parameter the result is empty.
  EXPECT_EQ(MultipartBoundary("multipart/form-data; boundary=\"a b;c\""), "a b;c");
  EXPECT_EQ(MultipartBoundary("multipart/form-data; boundary=----x; charset=utf-8"), "----x");
  EXPECT_EQ(MultipartBoundary("multipart/form-data"), "");
  // Only a digit string is a length; a letter anywhere or an empty value gives -1.
  EXPECT_EQ(ParseContentLength("123"), 123);
  EXPECT_EQ(ParseContentLength("12a"), -1);
  EXPECT_EQ(ParseContentLength(""), -1);
}

// The body's length from every Content-Length of the head: repeats of one
// value pass (RFC 9110), anything that leaves the length in doubt is
// invalid framing.
TEST(RequestParser, ContentLengthFramesTheBodyOrIsInvalid) {
  struct Case {
    std::vector<std::string> fields;  // header lines after the request line
    BodyLength result;
    int64_t length;
  };
  // Leading zeros pass ("007" is 7), names match without regard to case, a list of one repeated
  // value passes, and a prefix name such as "Content-Length-X" is not the field; a 19-digit value
  // is refused although it would fit in 64 bits, and so is a blank before the colon.
  const Case cases[] = {
      {{"Host: x"}, BodyLength::kAbsent, -1},
      {{"Content-Length: 5"}, BodyLength::kValid, 5},
      {{"content-length:007"}, BodyLength::kValid, 7},
      {{"Content-Length: 5", "Host: x", "CONTENT-LENGTH: 5"}, BodyLength::kValid, 5},
      {{"Content-Length: 5, 5,5"}, BodyLength::kValid, 5},
      {{"Content-Length: 0"}, BodyLength::kValid, 0},
      {{"Content-Length-X: 9", "Content-Length: 5"}, BodyLength::kValid, 5},
      {{"Content-Length: 5", "Content-Length: 6"}, BodyLength::kInvalid, 0},
      {{"Content-Length: 6", "Content-Length: 5"}, BodyLength::kInvalid, 0},
      {{"Content-Length: 5, 6"}, BodyLength::kInvalid, 0},
      {{"Content-Length: 5,"}, BodyLength::kInvalid, 0},
      {{"Content-Length: +5"}, BodyLength::kInvalid, 0},
      {{"Content-Length: -5"}, BodyLength::kInvalid, 0},
      {{"Content-Length: 5 5"}, BodyLength::kInvalid, 0},
      {{"Content-Length: 0x10"}, BodyLength::kInvalid, 0},
      {{"Content-Length: 5.0"}, BodyLength::kInvalid, 0},
      {{"Content-Length:"}, BodyLength::kInvalid, 0},
      {{"Content-Length: 1234567890123456789"}, BodyLength::kInvalid, 0},
      {{"Content-Length : 5"}, BodyLength::kInvalid, 0},
  };
  // Each case's fields follow one fixed POST request line, as ContentLengthOf receives the lines
  // of a head.
  for (const Case& c : cases) {
    std::vector<std::string> lines = {"POST /MyStorage/ HTTP/1.1"};
    lines.insert(lines.end(), c.fields.begin(), c.fields.end());
    int64_t length = 0;
    const BodyLength result = ContentLengthOf(lines, length);
    EXPECT_EQ(result, c.result) << ::testing::PrintToString(c.fields);
    // The length is compared only where the result is not invalid; for an absent field it must be
    // -1.
    if (c.result != BodyLength::kInvalid) {
      EXPECT_EQ(length, c.length) << ::testing::PrintToString(c.fields);
    }
  }
}

// The framing of the body from the length and the codings together:
// Transfer-Encoding with any Content-Length, a list whose last coding is
// not chunked, chunked twice and any coding on HTTP/1.0 leave the end in
// doubt; a coding before chunked is one the server does not know.
TEST(RequestParser, TheBodyIsFramedByOneLengthOrChunkedAlone) {
  using K = BodyFraming;
  struct Case {
    std::vector<std::string> fields;
    int minorVersion;
    BodyFraming::Kind kind;
    int64_t length;
  };
  // Worked cases: chunked is taken only on HTTP/1.1 and only as the last and single "chunked"
  // coding, whatever its case, parameters or empty list items; any Content-Length beside it, valid
  // or not, is invalid, as is an empty Transfer-Encoding; "gzip" before "chunked" is an unknown
  // coding.
  const Case cases[] = {
      {{"Host: x"}, 1, K::kNone, -1},
      {{"Content-Length: 5"}, 1, K::kLength, 5},
      {{"Content-Length: 5"}, 0, K::kLength, 5},
      {{"Content-Length: 5", "Content-Length: 6"}, 1, K::kInvalid, -1},
      {{"Transfer-Encoding: chunked"}, 1, K::kChunked, -1},
      {{"transfer-encoding:Chunked ;ext=1"}, 1, K::kChunked, -1},
      {{"Transfer-Encoding: , chunked,"}, 1, K::kChunked, -1},
      {{"Transfer-Encoding: chunked"}, 0, K::kInvalid, -1},
      {{"Transfer-Encoding: chunked", "Content-Length: 5"}, 1, K::kInvalid, -1},
      {{"Content-Length: 5", "Transfer-Encoding: chunked"}, 1, K::kInvalid, -1},
      {{"Transfer-Encoding: chunked", "Content-Length: x"}, 1, K::kInvalid, -1},
      {{"Transfer-Encoding: gzip"}, 1, K::kInvalid, -1},
      {{"Transfer-Encoding: chunked, gzip"}, 1, K::kInvalid, -1},
      {{"Transfer-Encoding: chunked", "Transfer-Encoding: gzip"}, 1, K::kInvalid, -1},
      {{"Transfer-Encoding: chunked, chunked"}, 1, K::kInvalid, -1},
      {{"Transfer-Encoding:"}, 1, K::kInvalid, -1},
      {{"Transfer-Encoding: gzip, chunked"}, 1, K::kUnknownCoding, -1},
      {{"Transfer-Encoding: gzip", "Transfer-Encoding: chunked"}, 1, K::kUnknownCoding, -1},
  };
  for (const Case& c : cases) {
    std::vector<std::string> lines = {"POST /MyStorage/ HTTP/1." + std::to_string(c.minorVersion)};
    lines.insert(lines.end(), c.fields.begin(), c.fields.end());
    const BodyFraming framing = FramingOf(lines, c.minorVersion);
    EXPECT_EQ(framing.kind, c.kind) << ::testing::PrintToString(lines);
    EXPECT_EQ(framing.length, c.length) << ::testing::PrintToString(lines);
    // A reason is filled in exactly when the framing is invalid or the coding unknown, so a caller
    // can log why it refused the body.
    EXPECT_EQ(framing.reason.empty(), c.kind != K::kInvalid && c.kind != K::kUnknownCoding)
        << ::testing::PrintToString(lines);
  }
}

// The same bytes give the same head whether they come whole or in two
// reads split at any point (a blank line cut anywhere inside included),
// with one scan record across the reads; a bare line end is found
// wherever the cut falls.
TEST(RequestParser, HeadIsTheSameOverEverySplit) {
  // Inputs cover a complete head with a body, leading empty lines, bare CRs in the blank line, a
  // bad request line, a long target and a head that never ends.
  const std::string inputs[] = {
      "GET /public_html/a.txt HTTP/1.0\r\nHost: x\r\nCookie: SESSID=1\r\n\r\nBODY\r\n\r\n",
      "\r\n\r\nGET /a HTTP/1.1\r\nHost: x\r\n\r\n",
      "POST /MyStorage/ HTTP/1.1\r\n\r\r\n\r\n",
      "GET /a HTTP/1.0\r\nX: \r\r\r\n\r\r\n\n\r\n\r\n",
      "GET /a HTTP/1.0\r\nX: 1\n\n",
      "\r\n\nGET /a HTTP/1.0\r\n\r\n",
      "GET\r\n\r\n",
      "GET /" + std::string(600, 'a') + " HTTP/1.0\r\n\r\n",
      "GET /a HTTP/1.0\r\nHost: never ends\r\n\r",
  };
  for (const std::string& data : inputs) {
    RequestHead whole;
    const HeadStatus wholeStatus = ParseRequestHead(data, whole);
    // Only a head that was finished or refused, not one incomplete or stopped at a bare line end,
    // has a body offset to check.
    const bool read = wholeStatus != HeadStatus::kIncomplete && wholeStatus != HeadStatus::kBareLineEnd;
    if (read) {
      // The offset is just past the first CR LF CR LF after the leading line ends: for
      // "GET\r\n\r\n" that is 3 + 4 = 7.
      EXPECT_EQ(whole.bodyOffset, data.find("\r\n\r\n", data.find_first_not_of("\r\n")) + 4) << data;
    }
    // Every cut from 0 to the full size is tried, the same HeadScan carried into the second call,
    // so that the parser must go on correctly from where a shorter buffer left it.
    for (size_t cut = 0; cut <= data.size(); ++cut) {
      RequestHead head;
      HeadScan scan;
      HeadStatus status = ParseRequestHead(std::string_view(data).substr(0, cut), head, scan);
      // The second call gets the whole data, a buffer grown at its end, as a connection's buffer
      // grows with each read.
      if (status == HeadStatus::kIncomplete) status = ParseRequestHead(data, head, scan);
      ASSERT_EQ(status, wholeStatus) << "cut at " << cut << " of " << data.size();
      if (!read) continue;
      EXPECT_EQ(head.lines, whole.lines) << "cut at " << cut;
      EXPECT_EQ(head.bodyOffset, whole.bodyOffset) << "cut at " << cut;
      EXPECT_EQ(head.method, whole.method) << "cut at " << cut;
      EXPECT_EQ(head.rawTarget, whole.rawTarget) << "cut at " << cut;
    }
  }
}

// A head that comes a byte per read, of many short lines (each CR LF a
// possible start of the blank line), is searched once over: the search
// reads no byte twice, so after every read it has read at most the bytes
// fed.
TEST(RequestParser, HeadSearchGoesOnWhereItStopped) {
  // The head is the request line, lines of "X:a" of five bytes each and the blank line: 24000
  // lines make 16 + 120000 + 2 = 120018 bytes, fed one more byte per call.
  for (size_t lines : {200u, 3200u, 24000u}) {
    std::string data = "GET / HTTP/1.0\r\n";
    for (size_t i = 0; i < lines; ++i) data += "X:a\r\n";
    data += "\r\n";
    RequestHead head;
    HeadScan scan;
    HeadStatus status = HeadStatus::kIncomplete;
    size_t fed = 0;
    while (status == HeadStatus::kIncomplete && fed < data.size()) {
      status = ParseRequestHead(std::string_view(data).substr(0, ++fed), head, scan);
      // scan.examined never passing the bytes fed shows that each call starts where the last
      // stopped and reads no byte twice.
      ASSERT_LE(scan.examined, fed) << lines << " lines, after " << fed << " reads";
    }
    ASSERT_EQ(status, HeadStatus::kComplete);
    EXPECT_EQ(fed, data.size());
    // The body offset equals the whole size because nothing follows the head, and the lines are
    // the fields plus the request line.
    EXPECT_EQ(head.bodyOffset, data.size());
    EXPECT_EQ(head.lines.size(), lines + 1);
  }
}

// A head may take the setting and a second more for every 500 bytes that
// have come, never more than twice the setting; what is left of that is
// counted in 64-bit milliseconds, so the largest setting (and any past it)
// leaves a whole, positive wait.
TEST(HeadDeadline, ASecondPer500BytesUpToTwiceTheSetting) {
  using std::chrono::milliseconds;
  // Allowance is the setting plus one second per whole 500 bytes, capped at twice the setting:
  // 20000 ms with 5000 bytes gives 10 s more, 30000; 9999 bytes gives 19 s, 39000; 10000 bytes
  // reaches the cap of 40000; 3600000 ms with 131071 bytes gives 262 s more, 3862000, far below
  // its cap.
  const struct {
    int64_t setting;
    size_t received;
    int64_t allowance;
  } allowances[] = {
      {20000, 0, 20000},       {20000, 499, 20000},    {20000, 500, 21000},
      {20000, 5000, 30000},    {20000, 9999, 39000},   {20000, 10000, 40000},
      {20000, 10500, 40000},   {20000, 131071, 40000}, {1000, 600, 2000},
      {1000, 131071, 2000},    {3600000, 600, 3601000}, {3600000, 131071, 3862000},
  };
  for (const auto& c : allowances)
    EXPECT_EQ(HeadAllowance(milliseconds(c.setting), c.received).count(), c.allowance)
        << c.setting << " ms, " << c.received << " bytes";

  // A fixed start one hour into the steady clock makes each elapsed time exact and repeatable.
  const auto start = std::chrono::steady_clock::time_point(std::chrono::hours(1));
  // With 600 bytes the allowance is 21000 ms; after 1.5 ms, 20998.5 ms are left and rounded up to
  // 20999; after 21 s or 60 s the wait is 0, never negative; 2147483647 ms plus one second is
  // 2147484647, more than an int holds.
  const struct {
    int64_t setting;
    size_t received;
    std::chrono::microseconds elapsed;
    int64_t left;
  } lefts[] = {
      {20000, 0, std::chrono::microseconds(0), 20000},
      {20000, 600, std::chrono::microseconds(1500), 20999},  // rounded up
      {20000, 600, std::chrono::microseconds(21000000), 0},
      {20000, 600, std::chrono::microseconds(60000000), 0},  // never negative
      {3600000, 600, std::chrono::microseconds(1000), 3600999},
      {3600000, 131071, std::chrono::microseconds(0), 3862000},
      {2147483647, 600, std::chrono::microseconds(0), 2147484647},  // past an int
  };
  for (const auto& c : lefts)
    EXPECT_EQ(HeadTimeLeft(milliseconds(c.setting), c.received, start, start + c.elapsed).count(), c.left)
        << c.setting << " ms, " << c.received << " bytes, " << c.elapsed.count() << " us in";
}

// The delete form is split into fields at "&" before any decoding, so an escaped "&" ("%26") stays
// inside a name.
TEST(DeleteFormReader, FieldsSplitBeforeDecoding) {
  struct Case {
    const char* body;
    std::vector<std::string> names;
    bool deleteFlag;
  } cases[] = {
      {"eid=a.txt&eid=Tom%26Jerry.avi&delete=Delete", {"a.txt", "Tom&Jerry.avi"}, true},
      {"eid=a%3Db+c&eid=&delete", {"a=b c", ""}, false},  // "delete" needs its "="
      {"%65id=x&eid&=y&delete=", {"x"}, true},
      {"eid=a.txt", {"a.txt"}, false},
      {"", {}, false},
      {"&&&", {}, false},
  };
  for (const Case& c : cases) {
    const DeleteFormFields f = ReadDeleteForm(c.body);
    EXPECT_EQ(f.names, c.names) << c.body;
    EXPECT_EQ(f.deleteFlag, c.deleteFlag) << c.body;
  }
}

// Writes each file's name in brackets, its data as it arrives and "<end>" when it closes; refusing
// "skip.bin" checks that a refused file gets no data and no end.
struct PartLog : MultipartSink {
  bool OnFileBegin(const std::string& name) override {
    events += "[" + name + "]";
    return name != "skip.bin";
  }
  void OnFileData(const char* d, size_t n) override { events.append(d, n); }
  void OnFileEnd() override { events += "<end>"; }
  std::string events;
};

// Feeds the body in the given cuts (the last piece is the rest) and returns
// the final state and what the sink saw.
std::pair<MultipartReader::State, std::string> FeedInCuts(const std::string& boundary, const std::string& body,
                                                          const std::vector<size_t>& cuts) {
  // Each cut is an absolute offset into the body and must not go back; equal cuts feed an empty
  // piece, and the last feed takes the rest, empty when the last cut is the end.
  PartLog log;
  MultipartReader reader(boundary, log);
  size_t at = 0;
  for (size_t cut : cuts) {
    reader.Feed(body.data() + at, cut - at);
    at = cut;
  }
  reader.Feed(body.data() + at, body.size() - at);
  return {reader.GetState(), log.events};
}

// Every case has one verdict (final state and sink events), whether the body
// comes whole, byte by byte, split in two at every point (short bodies) or
// in random cuts.
TEST(MultipartReader, OneVerdictHoweverTheBodyIsCut) {
  using State = MultipartReader::State;
  // data1 holds "--" and the first ten characters of the boundary followed by other text, so the
  // reader must pass a near-delimiter through as data.
  const std::string b = "----WebKitFormBoundaryX";
  const std::string data1 = "line1\r\n--" + b.substr(0, 10) + "almost\r\n\r\n";
  // The browser body holds a preamble, a plain field, a file named with Windows backslashes, a
  // file without Content-Type, a refused file, a file under another field name, a lower-case
  // header with an unquoted name, the closing delimiter and an epilogue.
  const std::string browser =
      "preamble\r\n--" + b + "\r\n" + "Content-Disposition: form-data; name=\"note\"\r\n\r\nhello\r\n--" + b +
      "\r\n" + "Content-Disposition: form-data; name=\"File\"; filename=\"C:\\\\x\\\\pic.jpg\"\r\n" +
      "Content-Type: image/jpeg\r\n\r\n" + data1 + "\r\n--" + b + "\r\n" +
      "Content-Disposition: form-data; name=\"File\"; filename=\"raw.bin\"\r\n\r\n" + "no type\r\n--" + b +
      "\r\n" + "Content-Disposition: form-data; name=\"File\"; filename=\"skip.bin\"\r\n\r\nzz\r\n--" + b +
      "\r\n" + "Content-Disposition: form-data; name=\"other\"; filename=\"not.bin\"\r\n\r\nyy\r\n--" + b +
      "\r\n" + "content-disposition: form-data; name=file; filename=\"lower.bin\"\r\n\r\nww\r\n--" + b +
      "--\r\nepilogue";
  const std::string file = "Content-Disposition: form-data; name=\"File\"; filename=\"a\"\r\n";
  // The header block of a part (with its blank line), and the rest of a
  // delimiter line, may hold 16,384 bytes with their CR LF.
  const auto part = [&](const std::string& afterDelimiter, const std::string& headers) {
    // afterDelimiter stands between "--b" and the CR LF of the delimiter line, as padding that the
    // reader must allow up to the limit.
    return "--b" + afterDelimiter + "\r\n" + headers + "\r\nxyz\r\n--b--\r\n";
  };
  const std::string padHeader = "X-Pad: ";
  struct Case {
    std::string name;
    std::string boundary;
    std::string body;
    State state;
    std::string events;
  } cases[] = {
      {"browser form", b, browser, State::kDone,
       "[pic.jpg]" + data1 + "<end>[raw.bin]no type<end>[skip.bin][lower.bin]ww<end>"},
      {"closing delimiter only", "b", "--b--\r\n", State::kDone, ""},
      {"no boundary", "", "--\r\n", State::kError, ""},
      {"part headers without end", "b", "--b\r\nContent-Disposition: form-data; name=\"" + std::string(20000, 'a'),
       State::kError, ""},
      {"body still open", "b", "--b\r\n" + file + "\r\nxyz", State::kPartData, "[a]"},
      {"delimiter line of 16,382 bytes", "b", part(std::string(16382, ' '), file), State::kDone, "[a]xyz<end>"},
      {"delimiter line of 16,383 bytes", "b", part(std::string(16383, ' '), file), State::kError, ""},
      {"delimiter line of 16,384 bytes", "b", part(std::string(16384, ' '), file), State::kError, ""},
      {"delimiter line of 40,000 bytes", "b", part(std::string(40000, ' '), file), State::kError, ""},
      {"headers of 16,384 bytes", "b",
       part("", file + padHeader + std::string(16384 - file.size() - padHeader.size() - 4, 'p') + "\r\n"),
       State::kDone, "[a]xyz<end>"},
      {"headers of 16,385 bytes", "b",
       part("", file + padHeader + std::string(16385 - file.size() - padHeader.size() - 4, 'p') + "\r\n"),
       State::kError, ""},
  };
  std::mt19937 random(1234);  // the same cuts every run
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto expected = std::make_pair(c.state, c.events);
    EXPECT_EQ(FeedInCuts(c.boundary, c.body, {}), expected) << "whole";
    std::vector<size_t> everyByte;
    // A cut after every byte feeds the body one byte per call.
    for (size_t i = 1; i < c.body.size(); ++i) everyByte.push_back(i);
    EXPECT_EQ(FeedInCuts(c.boundary, c.body, everyByte), expected) << "byte by byte";
    // Bodies under 1000 bytes are also cut at every point, once with an empty middle piece (equal
    // cuts) and once with a 7-byte middle piece.
    if (c.body.size() < 1000) {
      for (size_t cut = 0; cut <= c.body.size(); ++cut)
        for (size_t cut2 : {cut, std::min(c.body.size(), cut + 7)})
          ASSERT_EQ(FeedInCuts(c.boundary, c.body, {cut, cut2}), expected) << "split at " << cut << "," << cut2;
    }
    for (int run = 0; run < 20; ++run) {
      std::vector<size_t> cuts;
      for (size_t at = 0;;) {
        // Even runs take pieces of 1 to 40 bytes, odd runs pieces of 1 to 9000 bytes, so both
        // small steps and reads across whole headers are seen.
        at += 1 + random() % (run % 2 ? 9000 : 40);
        if (at >= c.body.size()) break;
        cuts.push_back(at);
      }
      ASSERT_EQ(FeedInCuts(c.boundary, c.body, cuts), expected) << "random cuts, run " << run;
    }
  }
}

// FileNameOf gives the part of the file name after the last backslash, reads only a
// Content-Disposition line, in any case, and ends an unquoted name at ";".
TEST(MultipartReader, FileNameOfDisposition) {
  EXPECT_EQ(MultipartReader::FileNameOf("Content-Disposition: form-data; name=\"File\"; filename=\"a\\b\\c.txt\""),
            "c.txt");
  EXPECT_EQ(MultipartReader::FileNameOf("Content-Type: x; filename=\"a\""), "");
  EXPECT_EQ(MultipartReader::FileNameOf("content-disposition: form-data; filename=plain.txt; x=1"), "plain.txt");
  // Only the form's file field ("File", or "file") carries the upload.
  const std::pair<std::string, bool> fields[] = {
      {"Content-Disposition: form-data; name=\"File\"; filename=\"a\"", true},
      {"Content-Disposition: form-data; name=\"file\"; filename=\"a\"", true},
      {"Content-Disposition: form-data; name=File; filename=\"a\"", true},
      {"Content-Disposition: form-data; filename=\"a\"; name=\"File\"", true},
      {"Content-Disposition: form-data; name=\"FILE\"; filename=\"a\"", false},
      {"Content-Disposition: form-data; name=\"Files\"; filename=\"a\"", false},
      {"Content-Disposition: form-data; name=\"other\"; filename=\"a\"", false},
      {"Content-Disposition: form-data; xname=\"File\"; filename=\"a\"", false},
      {"Content-Disposition: form-data; filename=\"a\"", false},
  };
  // Only a name parameter of exactly "File" or "file", quoted or not and in either order with
  // filename, marks the upload field; "FILE", "Files", "xname" and a missing name do not.
  for (const auto& [line, file] : fields) EXPECT_EQ(MultipartReader::IsFileField(line), file) << line;
}

// Keeps each line with its level, in order, so that tests can read the formatted lines a LogBuffer
// passed on.
class CollectSink : public ILogHandler {
 public:
  void WriteLog(int level, const std::string& line) override { lines.emplace_back(level, line); }
  std::vector<std::pair<int, std::string>> lines;
};

TEST(Logs, LineFormatCutAndRotation) {
  {
    Zone zone("UTC0");
    // 1241179200 is shown as 12:00 in UTC and nine hours later, 21:00, in "JST-9", so the stamp
    // uses local time; each Zone block puts back UTC.
    EXPECT_EQ(LogStamp(1241179200), "[2009/05/01 12:00:00]");
  }
  {
    Zone zone("JST-9");
    EXPECT_EQ(LogStamp(1241179200), "[2009/05/01 21:00:00]");
  }
  LogBuffer log;
  // With no sink set, the line is dropped: the sink later receives only the lines written after
  // SetSink.
  log.Write(kLogAccess, "dropped without a sink");
  CollectSink sink;
  log.SetSink(&sink);
  log.Printf(kLogAccess, "GET %s", "/MyStorage/a.txt");
  log.Printf(kLogSystem, "%s", std::string(600, 'x').c_str());
  log.Write(kLogSystem, "evil\r\nline");
  // 511 characters, not bytes: a letter of two bytes counts once.
  const std::string beta = "\xCE\xB2", smile = "\xF0\x9F\x98\x80";
  auto times = [](const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  // Messages are cut at 511 characters: 510 x plus a two-byte letter is 511 characters and kept
  // whole, 511 x plus the letter loses the letter, and 600 two-byte or four-byte characters keep
  // 511 of them.
  const std::pair<std::string, std::string> messages[] = {
      {std::string(510, 'x') + beta, std::string(510, 'x') + beta},
      {std::string(511, 'x') + beta, std::string(511, 'x')},
      {times(beta, 600), times(beta, 511)},
      {times(smile, 600), times(smile, 511)},
  };
  for (const auto& m : messages) log.Printf(kLogSystem, "%s", m.first.c_str());
  // Three lines above plus one per message; the dropped line is not among them.
  ASSERT_EQ(sink.lines.size(), 3u + std::size(messages));
  EXPECT_EQ(sink.lines[0].first, kLogAccess);
  // The stamp is 21 characters, "[" plus ten of date, a blank, eight of time and "]", so what
  // follows starts with the separating blank.
  EXPECT_EQ(sink.lines[0].second.substr(21), " GET /MyStorage/a.txt");
  // 600 x's are cut to 511 characters after the 21-character stamp and its blank.
  EXPECT_EQ(sink.lines[1].second.size(), 21u + 1 + 511);
  // CR and LF in a message are escaped, so one Write never gives more than one line.
  EXPECT_EQ(sink.lines[2].second.substr(22), "evil\\x0D\\x0Aline");
  for (size_t i = 0; i < std::size(messages); ++i)
    EXPECT_EQ(sink.lines[3 + i].second.substr(22), messages[i].second) << i;
  log.SetSink(nullptr);

  qxtest::TempDir dir("logs");
  // The sink takes the path fence, then the system log, its backup, the access log and its backup.
  LogFileSink files(platform::fs::PathFence(dir.path(), {}), dir.file("systemlog.txt"), dir.file("systemlog_bak.txt"), dir.file("accesslog.txt"),
                    dir.file("accesslog_bak.txt"));
  // With no logs yet, Rotate makes no backup.
  files.Rotate();  // first run: nothing to copy
  EXPECT_FALSE(std::filesystem::exists(dir.file("systemlog_bak.txt")));
  files.WriteLog(kLogAccess, "a1");
  files.WriteLog(kLogSystem, "s1");
  files.WriteLog(kLogSystem, "s2");
  EXPECT_EQ(qxtest::readFile(dir.file("systemlog.txt")), "s1\ns2\n");
  EXPECT_EQ(qxtest::readFile(dir.file("accesslog.txt")), "a1\n");
  // Rotation moves each existing log into its backup, so the log itself is gone until the next
  // line.
  files.Rotate();  // second run: the logs become the backups
  EXPECT_EQ(qxtest::readFile(dir.file("systemlog_bak.txt")), "s1\ns2\n");
  EXPECT_EQ(qxtest::readFile(dir.file("accesslog_bak.txt")), "a1\n");
  EXPECT_FALSE(std::filesystem::exists(dir.file("systemlog.txt")));
  files.WriteLog(kLogSystem, "s3");
  // Only the system log exists this time, so only its backup changes.
  files.Rotate();
  EXPECT_EQ(qxtest::readFile(dir.file("systemlog_bak.txt")), "s3\n");
  // No access log this run: its backup is left as it was.
  EXPECT_EQ(qxtest::readFile(dir.file("accesslog_bak.txt")), "a1\n");

  // A backup that cannot be written keeps its log, lines and all.
  files.WriteLog(kLogSystem, "s4");
  files.WriteLog(kLogAccess, "a2");
  std::filesystem::remove(dir.file("systemlog_bak.txt"));
  // A folder at the backup's path makes the backup impossible; the system log is then kept and the
  // next line is appended to it, while the access log rotates on its own.
  std::filesystem::create_directory(dir.file("systemlog_bak.txt"));
  files.Rotate();
  files.WriteLog(kLogSystem, "s5");
  EXPECT_EQ(qxtest::readFile(dir.file("systemlog.txt")), "s4\ns5\n");
  EXPECT_EQ(qxtest::readFile(dir.file("accesslog_bak.txt")), "a2\n");
  EXPECT_FALSE(std::filesystem::exists(dir.file("accesslog.txt")));
}

// The access log sits in a served folder: a named pipe there (without a
// reader, an open for writing waits for one) loses the line instead of
// holding every thread that logs.
TEST(Logs, ALogThatIsAPipeLosesItsLineInsteadOfWaiting) {
  // The pipe takes the access log's name, so that opening the log for writing meets a pipe that no
  // one reads.
  qxtest::TempDir dir("logpipe");
  ASSERT_EQ(::mkfifo(dir.file("accesslog.txt").c_str(), 0644), 0);
  LogFileSink files(platform::fs::PathFence(dir.path(), {}), dir.file("systemlog.txt"), dir.file("systemlog_bak.txt"), dir.file("accesslog.txt"),
                    dir.file("accesslog_bak.txt"));
  // The write runs in another thread and is given 30 seconds, so that a writer stuck in an open
  // does not block the test thread.
  auto written = std::async(std::launch::async, [&] { files.WriteLog(kLogAccess, "a1"); });
  const bool returned = written.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  if (!returned) {
    // A reader lets the stuck writer go, so that the test ends.
    const int reader = ::open(dir.file("accesslog.txt").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    written.wait();
    ::close(reader);
  }
  EXPECT_TRUE(returned) << "the line waited for a reader of the pipe";
  // The expected text carries the message for ENXIO, which a non-blocking open for writing of a
  // pipe without a reader yields; the notice comes before "s1" in the system log.
  files.WriteLog(kLogSystem, "s1");
  // The lost line is said in the other log.
  EXPECT_EQ(qxtest::readFile(dir.file("systemlog.txt")),
            "cannot write " + dir.file("accesslog.txt") +
                ": No such device or address; its lines are lost until it can be written again\ns1\n");
}

// The logs lie in MyStorage, which may be another user's: that user may
// put a link in a log's place (to a file only the program's user may
// write, the program running as root) or, once the folder is judged,
// swap the folder itself for a link (held open by the fence's test
// hook), or once the sink holds the folder. No line and no backup goes
// through any; the rotation takes a planted link away, so that the run's
// log is a file of its own.
TEST(Logs, NoLineGoesThroughALinkAnotherUserPlanted) {
  // The system logs lie in the device folder and the access logs in MyStorage; "outside" holds a
  // file standing for one only the program's user may write.
  qxtest::TempDir dir("loglinks");
  const std::string root = dir.file("device"), storage = root + "/MyStorage", outside = dir.file("outside");
  const std::string target = outside + "/root-only.txt";
  // Builds a sink whose fence calls the given hook each time it has judged a folder, so that a
  // case can change the tree in that window.
  const auto sink = [&](std::function<void()> hook) {
    platform::fs::PathFence fence(root, {});
    fence.SetJudgedHookForTests(std::move(hook));
    return std::make_unique<LogFileSink>(std::move(fence), root + "/systemlog.txt", root + "/systemlog_bak.txt",
                                         storage + "/accesslog.txt", storage + "/accesslog_bak.txt");
  };
  // Each case starts from an empty MyStorage and an outside folder holding only the target with
  // its known text.
  const auto fresh = [&] {
    std::filesystem::remove_all(root);
    std::filesystem::remove_all(outside);
    std::filesystem::create_directories(storage);
    std::filesystem::create_directories(outside);
    qxtest::writeFile(target, "the host's\n");
  };
  {
    SCOPED_TRACE("a symbolic link in the log's place");
    fresh();
    std::filesystem::create_symlink(target, storage + "/accesslog.txt");
    auto files = sink(nullptr);
    files->WriteLog(kLogAccess, "GET /MyStorage/a.txt");
    EXPECT_EQ(qxtest::readFile(target), "the host's\n");
    files->Rotate();
    EXPECT_EQ(qxtest::readFile(target), "the host's\n");
    // Rotation takes the planted link away without copying through it, so no backup appears and
    // the next line makes a real file of its own.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(storage + "/accesslog.txt")));
    EXPECT_FALSE(std::filesystem::exists(storage + "/accesslog_bak.txt")) << "copied through the link";
    files->WriteLog(kLogAccess, "GET /MyStorage/b.txt");
    EXPECT_EQ(qxtest::readFile(storage + "/accesslog.txt"), "GET /MyStorage/b.txt\n");
  }
  {
    SCOPED_TRACE("a second hard name of a file elsewhere");
    fresh();
    // A second hard name makes the log and the outside file one file; the write and the rotation
    // must both leave it unchanged.
    ASSERT_EQ(::link(target.c_str(), (storage + "/accesslog.txt").c_str()), 0);
    auto files = sink(nullptr);
    files->WriteLog(kLogAccess, "GET /MyStorage/a.txt");
    files->Rotate();
    EXPECT_EQ(qxtest::readFile(target), "the host's\n");
    EXPECT_FALSE(std::filesystem::exists(storage + "/accesslog_bak.txt")) << "copied through the link";
  }
  {
    SCOPED_TRACE("the folder swapped for a link once judged");
    fresh();
    qxtest::writeFile(storage + "/accesslog.txt", "the last run's\n");
    int held = 0;
    // The hook swaps MyStorage for a link to the outside folder only the first time it runs, and
    // counts every later run.
    auto files = sink([&] {
      if (held++ != 0) return;
      std::filesystem::rename(storage, root + "/MyStorage-moved");
      std::filesystem::create_directory_symlink(outside, storage);
    });
    files->WriteLog(kLogAccess, "GET /MyStorage/a.txt");
    // The line's window, then the system log's for the word of its loss.
    EXPECT_EQ(held, 2) << "the window was not held";
    EXPECT_NE(qxtest::readFile(root + "/systemlog.txt").find("cannot write " + storage + "/accesslog.txt"),
              std::string::npos);
    held = 0;
    std::filesystem::remove(storage);
    std::filesystem::rename(root + "/MyStorage-moved", storage);
    // Here the folder is back in place before Rotate, and the hook's count shows the fence judged
    // one folder.
    files->Rotate();  // the window held as the system log's folder is reached
    EXPECT_EQ(held, 1) << "the window was not held";
    // The outside folder ends with only its own file, and the log left in the moved folder keeps
    // the last run's text.
    EXPECT_EQ(qxtest::runCommand({"/bin/ls", "-A", outside}).output, "root-only.txt\n");
    EXPECT_EQ(qxtest::readFile(target), "the host's\n");
    EXPECT_EQ(qxtest::readFile(root + "/MyStorage-moved/accesslog.txt"), "the last run's\n");
  }
}

// Descriptors this process holds whose target lies at or below path.
std::vector<std::string> HeldBelow(const std::string& path) {
  std::vector<std::string> held;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const std::string target = std::filesystem::read_symlink(entry.path(), ec).string();
    if (!ec && (target == path || target.rfind(path + "/", 0) == 0 || target.rfind(path + " (deleted)", 0) == 0))
      held.push_back(entry.path().filename().string() + " -> " + target);
  }
  return held;
}

// The log folder is reached again by its path for every line and held
// by nothing between lines. A folder renamed takes no more lines with it:
// they go to the folder now at its path, or, where a link stands there or
// nothing does, are lost with a word, said once in the other log and on
// the echo (and again only after a line was written).
TEST(Logs, ALogFolderThatGoesIsReachedAgainByItsPath) {
  qxtest::TempDir dir("logfolder");
  const std::string root = dir.file("device"), program = root + "/Program Files", storage = root + "/MyStorage";
  const std::string moved = root + "/MyStorage-moved", outside = dir.file("outside");
  struct Case {
    const char* what;
    std::function<void()> change;
    bool written;  // the next line goes to accesslog.txt at the path
  };
  // Four changes of the log folder: a new folder in its place, a link to an outside folder,
  // nothing, or the folder removed; only the first lets the next line be written at the path.
  const Case cases[] = {
      {"renamed, a new folder made at its path", [&] {
         std::filesystem::rename(storage, moved);
         std::filesystem::create_directory(storage);
       }, true},
      {"renamed, a link to a folder outside put at its path", [&] {
         std::filesystem::rename(storage, moved);
         std::filesystem::create_directory_symlink(outside, storage);
       }, false},
      {"renamed, nothing at its path", [&] { std::filesystem::rename(storage, moved); }, false},
      {"removed", [&] { std::filesystem::remove_all(storage); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(root);
    std::filesystem::remove_all(outside);
    std::filesystem::create_directories(program);
    std::filesystem::create_directories(storage);
    std::filesystem::create_directories(outside);
    // A new sink and buffer for each case; the echo receives every line the buffer sends on,
    // system lines included.
    LogFileSink files(platform::fs::PathFence(root, {}), program + "/systemlog.txt", program + "/systemlog_bak.txt",
                      storage + "/accesslog.txt", storage + "/accesslog_bak.txt");
    CollectSink echo;
    LogBuffer log;
    log.SetSink(&files);
    log.SetEcho(&echo);
    files.Rotate();
    log.Write(kLogAccess, "GET /MyStorage/a1.txt");
    // After a written line, no descriptor of the process points at or below either log folder.
    EXPECT_EQ(HeldBelow(storage), std::vector<std::string>{}) << "the log folder is held between lines";
    EXPECT_EQ(HeldBelow(program), std::vector<std::string>{}) << "the log folder is held between lines";

    c.change();
    echo.lines.clear();
    log.Write(kLogAccess, "GET /MyStorage/a2.txt");
    log.Write(kLogAccess, "GET /MyStorage/a3.txt");
    // The renamed folder, where it still exists, must not have taken the line written after its
    // rename.
    if (std::filesystem::exists(moved)) {
      EXPECT_EQ(qxtest::readFile(moved + "/accesslog.txt").find("a2"), std::string::npos)
          << "a line went on into the renamed folder";
    }
    // Nothing may appear in the folder outside, whether the link stood at the path or not.
    EXPECT_EQ(qxtest::runCommand({"/bin/ls", "-A", outside}).output, "");
    const std::string systemLog = qxtest::readFile(program + "/systemlog.txt");
    std::vector<std::string> said;
    for (const auto& [level, line] : echo.lines)
      if (level == kLogSystem) said.push_back(line.substr(line.find("] ") + 2));
    if (c.written) {
      const std::string access = qxtest::readFile(storage + "/accesslog.txt");
      EXPECT_NE(access.find("a2"), std::string::npos) << access;
      EXPECT_NE(access.find("a3"), std::string::npos) << access;
      EXPECT_EQ(said, std::vector<std::string>{});
      EXPECT_EQ(systemLog, "");
      continue;
    }
    // Said once, both in the system log and on the echo, naming the log.
    EXPECT_EQ(said.size(), 1u) << "the lost line was not said once on the echo";
    if (said.size() != 1) continue;
    EXPECT_NE(said[0].find(storage + "/accesslog.txt"), std::string::npos) << said[0];
    EXPECT_NE(said[0].find("lost"), std::string::npos) << said[0];
    EXPECT_EQ(std::count(systemLog.begin(), systemLog.end(), '\n'), 1) << systemLog;
    EXPECT_NE(systemLog.find(said[0]), std::string::npos) << systemLog;

    // A folder at the path again: the lines go there, and a later loss is
    // said again.
    std::filesystem::remove(storage);
    std::filesystem::create_directory(storage);
    echo.lines.clear();
    log.Write(kLogAccess, "GET /MyStorage/a4.txt");
    EXPECT_EQ(qxtest::readFile(storage + "/accesslog.txt").substr(22), "GET /MyStorage/a4.txt\n");
    std::filesystem::remove_all(storage);
    log.Write(kLogAccess, "GET /MyStorage/a5.txt");
    int lost = 0;
    for (const auto& [level, line] : echo.lines) lost += level == kLogSystem;
    EXPECT_EQ(lost, 1) << "a new loss after a line was written is said again";
    log.SetSink(nullptr);
    log.SetEcho(nullptr);
  }
}

// A MyStorage on a disk of its own can be unmounted while the server
// runs: no log holds it.
TEST(Logs, AMountedLogFolderCanBeUnmountedWhileLinesAreWritten) {
  // Mounting needs root; without it the test is skipped rather than failed.
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a throw-away tmpfs needs root";
  qxtest::TempDir dir("logmount");
  const std::string root = dir.file("device"), storage = root + "/MyStorage";
  std::filesystem::create_directories(storage);
  // The child does the mounting and reports by exit code, so that a failed mount step never
  // touches the test process's own mounts.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // A mount namespace of the child's own: nothing it mounts is seen
    // outside, and it all goes with it.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(10);
    if (::mount("tmpfs", storage.c_str(), "tmpfs", 0, "size=1m") != 0) ::_exit(11);
    {
      LogFileSink files(platform::fs::PathFence(root, {}), root + "/systemlog.txt", root + "/systemlog_bak.txt",
                        storage + "/accesslog.txt", storage + "/accesslog_bak.txt");
      files.Rotate();
      files.WriteLog(kLogAccess, "GET /MyStorage/a.txt");
      if (!std::filesystem::exists(storage + "/accesslog.txt")) ::_exit(12);
      // EBUSY from umount2 means something still held the mounted folder, which gives exit code
      // 13, the code the parent checks.
      if (::umount2(storage.c_str(), 0) != 0) ::_exit(errno == EBUSY ? 13 : 14);
      files.WriteLog(kLogAccess, "GET /MyStorage/b.txt");  // into the folder under the mount
    }
    ::_exit(std::filesystem::exists(storage + "/accesslog.txt") ? 0 : 15);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  // Codes 10 and 11 mean the namespace or the mount could not be made here, which is a skip, not a
  // failure.
  if (WEXITSTATUS(status) == 10 || WEXITSTATUS(status) == 11)
    GTEST_SKIP() << "no throw-away mount namespace here (" << WEXITSTATUS(status) << ")";
  EXPECT_NE(WEXITSTATUS(status), 13) << "the mounted log folder was busy: a descriptor held it";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A socket that fails by throwing: at the first read, or when the reply
// goes out.
class ThrowingSocket : public TAsyncSocket {
 public:
  // onRecv chooses whether the read or the send throws; closes counts the closes across sockets
  // and is owned by the test.
  ThrowingSocket(bool onRecv, std::atomic<int>& closes) : onRecv_(onRecv), closes_(closes) {}
  int Send(const char*, int) override { throw std::runtime_error("send failed"); }
  int Recv(char* buffer, int size) override {
    if (onRecv_) throw std::runtime_error("recv failed");
    // Without the read failure each Recv hands back the whole request, without the array's NUL, so
    // the connection reaches its reply and throws in Send.
    static const char kRequest[] = "GET /MyStorage/a.txt HTTP/1.0\r\n\r\n";
    const int n = std::min(size, static_cast<int>(sizeof kRequest - 1));
    std::memcpy(buffer, kRequest, static_cast<size_t>(n));
    return n;
  }
  // Only the first Close counts, so a count of 1 proves the socket was closed and a second Close
  // would not be seen as another.
  void Close() override {
    if (!closed_) closes_.fetch_add(1);
    closed_ = true;
  }

 private:
  const bool onRecv_;
  std::atomic<int>& closes_;
  bool closed_ = false;
};

class BusyUi : public NullServiceUi {
 public:
  // Keeps only the busy commands' values; the lock guards the list because the connection may
  // report from another thread.
  void OnServiceCommand(int id, int value) override {
    std::lock_guard<std::mutex> g(lock);
    if (id == CMD_CONNECTION_BUSY) busy.push_back(value);
  }
  std::vector<int> Busy() {
    std::lock_guard<std::mutex> g(lock);
    return busy;
  }
  std::mutex lock;
  std::vector<int> busy;
};

// For each way of failing, a connection on port 80 must close its socket once and report busy then
// not busy, despite the exception.
TEST(HttpConnection, AConnectionThatThrowsStillClosesAndEndsBusy) {
  for (const bool onRecv : {true, false}) {
    SCOPED_TRACE(onRecv ? "throws reading the request" : "throws sending the reply");
    ServerState state;
    LogBuffer log;
    BusyUi ui;
    ServerSettings settings;
    qxtest::TempDir dir("throwing");
    platform::fs::PhoneFs fs(dir.path());
    ServerContext context(state, log, ui, settings, fs);
    std::atomic<int> closes{0};
    // The connection owns the socket; the close count lives in the test so that it outlives them.
    auto connection =
        std::make_unique<HttpConnection>(std::make_unique<ThrowingSocket>(onRecv, closes), context, 80);
    ASSERT_TRUE(HttpConnection::Start(std::move(connection)));
    // Waits up to 60000 for no connections to remain, so the busy list and the count are read only
    // after the connection has finished.
    ASSERT_TRUE(context.WaitNoConnections(60000));
    EXPECT_EQ(ui.Busy(), (std::vector<int>{1, 0}));
    EXPECT_EQ(closes.load(), 1);
  }
}

}  // namespace

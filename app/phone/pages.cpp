#include "app/phone/pages.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "app/phone/own_page.h"
#include "app/res/string_table.h"
#include "app/server/http_records.h"
#include "app/server/text_helpers.h"
#include "app/server/url_authority.h"
#include "platform/fs/atomic_file.h"
#include "platform/fs/folder_walk.h"
#include "platform/fs/phone_fs.h"
#include "platform/installer/shipped_files.h"
#include "platform/process/shell_word.h"
#include "platform/text/utf.h"
#include "platform/unique_fd.h"

namespace dovemark::phone {
namespace {

constexpr const char* kMediaRssNamespace = "http://search.yahoo.com/mrss/";
constexpr const char* kMakerNotice = " &copy; Dovemark developers";

// A phone folder (ending in "\" or "/") and a relative path below it;
// empty when the profile names no folder, which refuses the page.
std::string HostFile(const PageContext& c, const std::string& phoneFolder, const std::string& relative) {
  return c.fs->HostFileIn(phoneFolder, relative);
}

// The node name in the pages: the one the node answers under.
std::string NodeName(const PageContext& c) { return c.nodeName.empty() ? (*c.profile)[kVqhost] : c.nodeName; }

// Why a template could not be read: Missing (not there), Denied (not
// readable by this user), NotAFile (a folder, a device), TooLarge, or
// Unreadable (a read that failed; error holds errno).
enum class ReadResult { Ok, Missing, Denied, NotAFile, TooLarge, Unreadable };

ReadResult ReadTemplate(const std::string& path, std::string& out, int* error = nullptr) {
  if (path.empty()) return ReadResult::Missing;
  // Non-blocking: a pipe in a template's place is refused, not waited on.
  platform::unique_fd owned(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  int fd = owned.get();
  if (fd < 0) {
    if (error) *error = errno;
    if (errno == ENOENT || errno == ENOTDIR) return ReadResult::Missing;
    return errno == EACCES || errno == EPERM ? ReadResult::Denied : ReadResult::Unreadable;
  }
  struct stat st {};
  ReadResult result = ReadResult::Ok;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    result = ReadResult::NotAFile;
  } else if (static_cast<std::size_t>(st.st_size) > kMaxTemplateSize) {
    result = ReadResult::TooLarge;
  } else {
    out.clear();
    char buf[8192];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
      if (n < 0) continue;
      out.append(buf, static_cast<std::size_t>(n));
      if (out.size() > kMaxTemplateSize) {
        result = ReadResult::TooLarge;
        break;
      }
    }
    if (n < 0) {
      if (error) *error = errno;
      result = errno == EISDIR ? ReadResult::NotAFile : ReadResult::Unreadable;
    }
  }
  if (result == ReadResult::Ok && !platform::text::IsValidUtf8(out))
    out = platform::text::Utf16ToUtf8(platform::text::Utf8ToUtf16(out));
  return result;
}

// Where a page is written: the public website's folder, or the private
// folder MyStorage, whose files are the owner's alone on this machine
// too (the website serves them only after a log-in).
enum class PageFolder { kPublic, kPrivate };

// A folder a page goes into, reached from the device root one real folder
// at a time without following a link (folder_walk.h). The program may run
// as root, and whoever can change a served folder could otherwise put a
// link in its place and have the pages written, and a folder's names
// listed, wherever the link leads: out of the device, or into a private
// folder whose names would then be published.
struct HeldFolder {
  platform::unique_fd folder;  // O_PATH
  std::string path;            // the host path, for texts
};

void Say(const PageContext& c, const std::string& line) {
  if (c.log) c.log(line);
}

// Reaches the phone folder (and the folder below it when below is not
// empty); false when it is not there to write into. A link on the way is
// said, with what to do.
bool ReachPageFolder(const PageContext& c, const std::string& phoneFolder, const std::string& below,
                     const std::string& pages, HeldFolder& out) {
  if (phoneFolder.empty()) return false;
  std::string relative = phoneFolder;
  std::replace(relative.begin(), relative.end(), '\\', '/');
  if (!below.empty()) relative += "/" + below;
  std::string shown = c.fs->HostPath(phoneFolder);
  while (shown.size() > 1 && shown.back() == '/') shown.pop_back();
  out.path = below.empty() ? shown : shown + "/" + below;
  std::vector<std::string> parts;
  if (!platform::fs::SplitFolderNames(relative, parts)) {
    Say(c, pages + " not written: the folder " + phoneFolder + " leads out of the device root");
    return false;
  }
  platform::fs::FolderWalk walk =
      platform::fs::WalkFolders(c.fs->DeviceRoot().empty() ? "/" : c.fs->DeviceRoot(), parts);
  if (walk.result == platform::fs::WalkResult::kLink) {
    Say(c, pages + " not written: " + walk.stoppedAt +
               " is a symbolic link, and pages are written only into real folders of the device: put a folder "
               "in its place");
    return false;
  }
  if (walk.result != platform::fs::WalkResult::kReached) return false;
  out.folder = std::move(walk.folder);
  return true;
}

PageResult WritePage(const HeldFolder& at, const std::string& name, const std::string& text, PageFolder where,
                     bool noReplace = false) {
  platform::fs::AtomicWriteOptions options;
  options.mode = where == PageFolder::kPrivate ? platform::fs::kPrivateFileMode : platform::fs::kSharedFileMode;
  options.noReplace = noReplace;
  std::string error;
  switch (platform::fs::WriteFileAt(at.folder.get(), at.path, name, text, options, error)) {
    case platform::fs::WriteResult::Written: return PageResult::Written;
    case platform::fs::WriteResult::Exists: return PageResult::Kept;
    case platform::fs::WriteResult::Failed: return PageResult::Failed;
  }
  return PageResult::Failed;
}

// CDATA cannot hold "]]>": it is split over two sections.
std::string CdataSafe(std::string_view text) {
  std::string out;
  std::size_t pos = 0;
  while (true) {
    auto at = text.find("]]>", pos);
    if (at == std::string_view::npos) break;
    out += text.substr(pos, at - pos);
    out += "]]]]><![CDATA[>";
    pos = at + 3;
  }
  out += text.substr(pos);
  return out;
}

std::string LowerAscii(std::string text) {
  for (char& ch : text)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  return text;
}

}  // namespace

std::string FillTemplate(std::string_view text, const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    bool replaced = false;
    for (const auto& [name, value] : fields) {
      if (!name.empty() && text.compare(pos, name.size(), name) == 0) {
        out += value;
        pos += name.size();
        replaced = true;
        break;
      }
    }
    if (!replaced) out += text[pos++];
  }
  return out;
}

std::string PageText(std::string_view text) {
  std::u16string wide = platform::text::Utf8ToUtf16(text);
  for (char16_t& ch : wide)
    if ((ch < 0x20 && ch != u'\t' && ch != u'\r' && ch != u'\n') || ch == 0x7f || (ch >= 0xFFFE)) ch = 0xFFFD;
  return server::HtmlEscape(platform::text::Utf16ToUtf8(wide));
}

std::string FormatCoordinate(double value) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, 6);
  if (ec != std::errc()) return "0.000000";
  return std::string(buf, end);
}

namespace {

// A shell word in double quotes as the box shows it (the quote and the
// characters a shell reads inside quotes are escaped).
std::string Quoted(const std::string& text) {
  std::string out;
  for (char ch : text) {
    if (ch == '"' || ch == '\\' || ch == '$' || ch == '`') out += '\\';
    out += ch;
  }
  return out;
}

// Each "%s" of pattern in turn takes the next value.
std::string FormatValues(std::string pattern, const std::vector<std::string>& values) {
  std::size_t pos = 0;
  for (const std::string& v : values) {
    pos = pattern.find("%s", pos);
    if (pos == std::string::npos) break;
    pattern.replace(pos, 2, v);
    pos += v.size();
  }
  return pattern;
}

// The command that puts the program's files back where this program
// looks for them: the installer by the path it was installed at, and the
// program folder unless it is the one the installer takes by default.
std::string ReinstallCommand(const PageContext& c, const std::string& root) {
  using platform::process::ShellWord;
  std::string command =
      ShellWord(c.installer.empty() ? "installhook-run" : c.installer) + " --device-root " + ShellWord(root);
  std::string folder = c.appFolder;
  while (!folder.empty() && (folder.back() == '\\' || folder.back() == '/')) folder.pop_back();
  std::string asPhonePath = folder;
  std::replace(asPhonePath.begin(), asPhonePath.end(), '/', '\\');
  if (asPhonePath != platform::installer::kDefaultInstallFolder) command += " --install-folder " + ShellWord(folder);
  return command + " --files-only";
}

// "Can't open file" (the phone's words), the template named by its phone
// path and where it lies on this computer, then why and what to do.
std::string CantOpenTemplate(const PageContext& c, const std::string& name, ReadResult why, int error) {
  const std::string phonePath = platform::fs::JoinPhonePath(c.appFolder, name);
  const std::string hostPath = HostFile(c, c.appFolder, name);
  const std::string root = c.fs->DeviceRoot().empty() ? "/" : c.fs->DeviceRoot();
  std::string cause;
  switch (why) {
    case ReadResult::Missing:
      cause = FormatValues(res::loadResourceString(res::IDS_TEMPLATE_MISSING), {ReinstallCommand(c, root)});
      break;
    case ReadResult::Denied:
      cause = FormatValues(res::loadResourceString(res::IDS_TEMPLATE_DENIED), {Quoted(hostPath)});
      break;
    default: {
      const std::string what = why == ReadResult::TooLarge
                                   ? "larger than " + std::to_string(kMaxTemplateSize / 1024) + " KB"
                                   : why == ReadResult::NotAFile ? "not a file" : std::strerror(error);
      cause = FormatValues(res::loadResourceString(res::IDS_TEMPLATE_UNUSABLE), {what, ReinstallCommand(c, root)});
      break;
    }
  }
  return "Can't open file\n" + phonePath + "\n(" + hostPath + ")\n" + cause;
}

bool Blank(const std::string& text) { return text.find_first_not_of(" \t\r\n") == std::string::npos; }

}  // namespace

std::string KeepFilledParts(std::string_view text, const std::vector<std::pair<std::string, std::string>>& fields) {
  constexpr std::string_view kIf = "<!--if ", kIfEnd = "-->", kEnd = "<!--end if-->";
  std::string out;
  std::size_t pos = 0;
  for (;;) {
    const std::size_t open = text.find(kIf, pos);
    if (open == std::string_view::npos) break;
    const std::size_t nameEnd = text.find(kIfEnd, open + kIf.size());
    const std::size_t close = nameEnd == std::string_view::npos ? nameEnd : text.find(kEnd, nameEnd + kIfEnd.size());
    if (close == std::string_view::npos) break;  // an open mark without its end: the rest stays as it is
    const std::string_view field = text.substr(open + kIf.size(), nameEnd - open - kIf.size());
    bool keep = true;  // a field the page does not fill: kept, as text
    for (const auto& [name, value] : fields)
      if (name == field) keep = !Blank(value);
    out += text.substr(pos, open - pos);
    if (keep) out += text.substr(nameEnd + kIfEnd.size(), close - nameEnd - kIfEnd.size());
    pos = close + kEnd.size();
  }
  out += text.substr(pos);
  return out;
}

PageResult BuildIndexPage(const PageContext& c) {
  const ProfileRecord& p = *c.profile;
  const std::string name = res::loadResourceString(res::IDS_INDEX_PAGE);
  HeldFolder folder;
  if (!ReachPageFolder(c, p[kPubi], "", "the start page", folder)) return PageResult::Failed;
  // The page the program wrote is written again whenever what it names
  // changes (a new node name: the old address answers 404); the owner's
  // own page, or one the owner edited, stays as it is. (Written only when
  // missing, the page would keep an old name for good.)
  const ExistingPage existing = JudgePage(folder.folder.get(), name, kMaxPageSize);
  if (existing.kind == ExistingPage::Kind::kOwners) return PageResult::Kept;
  std::string text;
  int error = 0;
  if (const ReadResult read = ReadTemplate(HostFile(c, c.appFolder, name + ".base"), text, &error);
      read != ReadResult::Ok) {
    // A page that is there still serves (with what it named when written).
    if (existing.kind == ExistingPage::Kind::kNone && c.showMessage)
      c.showMessage(CantOpenTemplate(c, name + ".base", read, error), "index");
    return PageResult::NoTemplate;
  }
  const std::string version = std::string(res::programVersion) + " Build " + res::programBuild;
  const std::vector<std::pair<std::string, std::string>> values = {{"%%NODE", NodeName(c)},
                                                                   {"%%NAME", p[kName]},
                                                                   {"%%VERS", version},
                                                                   {"%%DOMA", c.nodeDomain},
                                                                   {"%%IPV6", c.tunnelAddress}};
  std::vector<std::pair<std::string, std::string>> fields;
  for (const auto& [field, value] : values) fields.emplace_back(field, PageText(value));
  text = MarkedPage(FillTemplate(KeepFilledParts(text, values), fields));
  if (existing.kind == ExistingPage::Kind::kNone) return WritePage(folder, name, text, PageFolder::kPublic, true);
  if (existing.bytes == text) return PageResult::Kept;  // nothing it names changed
  switch (ReplaceProgramsPage(folder.folder.get(), name, text, existing, c.beforeReplacing)) {
    case ReplaceResult::kReplaced: return PageResult::Written;
    case ReplaceResult::kKept: return PageResult::Kept;
    case ReplaceResult::kFailed: return PageResult::Failed;
  }
  return PageResult::Failed;
}

PageResult BuildLoginPage(const PageContext& c) {
  const ProfileRecord& p = *c.profile;
  std::string text;
  if (ReadTemplate(HostFile(c, c.appFolder, "login.html.base"), text) != ReadResult::Ok) return PageResult::NoTemplate;
  const std::string index = res::loadResourceString(res::IDS_INDEX_PAGE);
  const std::string node = NodeName(c);
  std::string startPage = "http://" + c.nodeDomain + "/" + node + "/" + index;
  // The links name the address the node answers at. By default that is
  // the node service's log-in port on its domain; a setting that gives the
  // address whole (a forward, whose domain already carries a port) wins,
  // or the links would read "DOMAIN:PORT:8081".
  std::string serviceHost = c.nodeDomain + ":8081";
  std::string servicePort = "8081";
  std::string nodeBase = "http://" + serviceHost + "/" + node + "/";
  if (const server::UrlAuthority given = server::HttpAuthorityOf(c.globalUrl); !given.host.empty()) {
    serviceHost = given.host;
    servicePort = given.port;
    nodeBase = c.globalUrl.back() == '/' ? c.globalUrl : c.globalUrl + "/";
  }
  std::string cardRow;
  if (c.hasCard) {
    cardRow = "<tr><td class=\"n\">&nbsp;</td><td class=\"n\"><img src=\"" +
              PageText(c.productSiteUrl + "/winmobile/images/spacer.gif") + "\" class=\"dir\"><a href=\"" +
              PageText(nodeBase + "StorageCard/") +
              "\">StorageCard</a>/</td><td class=\"m\"></td><td class=\"s\">- &nbsp;</td><td "
              "class=\"t\">Directory</td></tr>";
  }
  text = FillTemplate(text, {{"%w", c.dialUp ? "false" : "true"},
                             {"%d", PageText(serviceHost)},
                             {"%li", PageText(c.localAddress)},
                             {"%lp", std::to_string(c.localPort)},
                             {"%gp", PageText(servicePort)},
                             {"%n", PageText(node)},
                             {"%m", PageText(nodeBase + "MyStorage/")},
                             {"%p", PageText(nodeBase + "public_html/")},
                             {"%t", PageText(startPage)},
                             {"%s", cardRow},
                             {"%v", PageText(res::programVersion)},
                             {"%fl", PageText(res::loadResourceString(res::IDS_FILES))}});
  HeldFolder folder;
  if (!ReachPageFolder(c, p[kMySt], "", "the login page", folder)) return PageResult::Failed;
  return WritePage(folder, "login.html", text, PageFolder::kPrivate);
}

PageResult BuildPhotoPages(const PageContext& c, int64_t now) {
  const ProfileRecord& p = *c.profile;
  HeldFolder folder;
  if (!ReachPageFolder(c, p[kPubi], "photos", "the photo pages", folder)) return PageResult::Failed;
  // The names listed are those of the folder reached, the one written into.
  std::vector<platform::fs::DirEntry> entries;
  if (!platform::fs::ListFolderAt(folder.folder.get(), entries)) {
    PageResult a = WritePage(folder, "photos.xml", "", PageFolder::kPublic);
    PageResult b = WritePage(folder, "photos.html", "", PageFolder::kPublic);
    return a == PageResult::Written && b == PageResult::Written ? PageResult::Written : PageResult::Failed;
  }
  const std::string program = PageText(res::loadResourceString(res::IDS_PROGRAM_NAME));
  const std::string base = "http://" + c.nodeDomain + "/" + NodeName(c) + "/photos/";
  const std::string date = server::FormatHttpDate(now);
  const std::string vqhost = PageText(NodeName(c));

  std::string html = "<html><head><title>" + program + " Photos</title>\n"
                     "<meta http-equiv=\"Content-Type\" content=\"text/html;charset=UTF-8\">\n"
                     "<link href=\"" + PageText(c.productSiteUrl + "/winmobile/index.css") +
                     "\" rel=\"stylesheet\" type=\"text/css\" />\n</head><body>"
                     "<div id=\"container\">\n<div id=\"header\">\n<div class=\"header_main\">\n<h1></h1>\n<h2>" +
                     PageText(res::loadResourceString(res::IDS_PHOTOS)) +
                     "</h2>\n</div>\n</div>\n<div id=\"main\">\n<div id=\"list\">\n<div class=\"list_top\"> </div>\n"
                     "<ul>\n";
  std::string xml = std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<rss version=\"2.0\" xmlns:media=\"") +
                    kMediaRssNamespace + "\">\n<channel>\n<title>" + program + "</title>\n<link>" + PageText(base) +
                    "</link>\n<description>" + program + "</description>\n<pubDate>" + date +
                    "</pubDate>\n<lastBuildDate>" + date + "</lastBuildDate>\n";
  for (const auto& e : entries) {
    if (e.name.empty() || e.name[0] == '.' || e.isDirectory) continue;
    auto dot = e.name.find('.');
    std::string ext = dot == std::string::npos ? std::string() : LowerAscii(e.name.substr(dot + 1));
    if (ext.rfind("xml", 0) == 0 || ext.rfind("html", 0) == 0) continue;  // the two generated files
    std::string name = PageText(e.name), address = PageText(base + e.name);
    html += "<li><a href=\"" + address + "\">" + name + "</a></li>\n";
    xml += "<item>\n\t<title>" + name + "</title>\n\t<link>" + address + "</link>\n\t<description><![CDATA[" +
           CdataSafe("<p>" + name + "</p><p><img src=\"" + address + "\" width=\"320\" /></p>") +
           "]]></description>\n\t<author>" + vqhost + "</author>\n\t<media:group>\n\t<media:content url=\"" + address +
           "\" type=\"image/jpeg\" />\n\t<media:thumnail url=\"" + address +
           "\" width=\"75\" height=\"75\" />\n\t<media:title>" + name + "</media:title>\n\t</media:group>\n</item>\n";
  }
  html += "</ul>\n<div class=\"list_bottom\"> </div></div>\n<div id=\"footer\">" + program + "/" +
          PageText(res::programVersion) + kMakerNotice + "</div>\n</div>\n</div>\n</body>\n</html>";
  xml += "</channel></rss>";
  PageResult a = WritePage(folder, "photos.xml", xml, PageFolder::kPublic);
  PageResult b = WritePage(folder, "photos.html", html, PageFolder::kPublic);
  return a == PageResult::Written && b == PageResult::Written ? PageResult::Written : PageResult::Failed;
}

PageResult WriteLocationPages(const PageContext& c, double latitude, double longitude) {
  const ProfileRecord& p = *c.profile;
  if (p[kPubi].empty()) return PageResult::Failed;
  std::string lat = FormatCoordinate(latitude), lng = FormatCoordinate(longitude);
  std::string text;
  const bool haveTemplate = ReadTemplate(HostFile(c, c.appFolder, "location.html.base"), text) == ReadResult::Ok;
  HeldFolder folder;
  if (!ReachPageFolder(c, p[kPubi], "", "the location pages", folder)) return PageResult::Failed;
  PageResult location = PageResult::NoTemplate;
  if (haveTemplate) {
    text = FillTemplate(text, {{"%1", lat}, {"%2", lng}, {"%3", PageText(NodeName(c))}});
    location = WritePage(folder, "location.html", text, PageFolder::kPublic);
  }
  PageResult gps = WritePage(folder, "gps.xml",
                             "<?xml version=\"1.0\"?>\r\n<coordinate>\r\n<lat>" + lat + "</lat>\r\n<lng>" + lng +
                                 "</lng>\r\n</coordinate>",
                             PageFolder::kPublic);
  if (gps != PageResult::Written) return PageResult::Failed;
  return location;
}

void OnGpsPosition(const PageContext& context, IGpsTracker* tracker) {
  double latitude = 0, longitude = 0;
  if (!tracker || !tracker->LastPosition(latitude, longitude)) return;
  WriteLocationPages(context, latitude, longitude);
}

}  // namespace dovemark::phone

/*
 * Builds the XHTML page that lists a folder, or the root page of fixed storage folders when no
 * host path is given, and sends it. ServeDirectory gathers the inputs from the context's state and
 * settings and from the request, including a filter that keeps only rows whose links the server
 * would serve, then BuildListingPage writes the page as one string. The folder page wraps its
 * table in the delete form and carries the upload form; names, addresses and resource strings are
 * HTML-escaped before they enter the markup.
 */
#include "app/server/listing_page.h"

#include <cstdio>
#include <vector>

#include "app/res/string_table.h"
#include "app/server/file_action.h"
#include "app/server/mime_types.h"
#include "app/server/text_helpers.h"
#include "platform/fs/phone_fs.h"

namespace dovemark::server {

namespace fs = platform::fs;
namespace res = dovemark::res;

namespace {
// Local time as a zero-padded "YYYY-MM-DD hh:mm:ss", 19 characters.
std::string Time(time_t t) {
  struct tm f = LocalTimeFields(static_cast<int64_t>(t));
  char b[80];
  std::snprintf(b, sizeof b, "%04d-%02d-%02d %02d:%02d:%02d", f.tm_year + 1900, f.tm_mon + 1, f.tm_mday, f.tm_hour,
                f.tm_min, f.tm_sec);
  return b;
}

// Escaped because resource strings go into attribute values and the confirm() script.
std::string Str(int id) { return HtmlEscape(res::loadResourceString(id)); }

// Written above and below the table, both inside lst_form: the submit named "delete" is the field
// the delete form looks for beside the checked "eid" names.
std::string Buttons() {
  return "<p class=\"buttons\"><input type=\"submit\" name=\"delete\" value=\"" + Str(res::IDS_DELETE_FILE) +
         "\" /> <input type=\"button\" value=\"" + Str(res::IDS_RELOAD) +
         "\" onclick=\"location.reload();\" /></p>\n";
}

// href and text go in as given, so callers pass them link-encoded and escaped. The first cell
// stays empty: a folder has no checkbox and cannot be chosen for deletion.
std::string DirectoryRow(const std::string& rowClass, const std::string& href, const std::string& text,
                         const std::string& modified) {
  return "<tr class=\"" + rowClass + "\"><td></td><td><span class=\"icon dir\"></span><a href=\"" + href + "\">" +
         text + "</a></td><td>" + modified + "</td><td>- &nbsp;</td><td>Directory</td></tr>\n";
}
}  // namespace

std::string BuildListingPage(const ListingInputs& in) {
  const bool folderPage = !in.hostPath.empty();
  std::string p;
  p += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
       "<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML 1.1//EN\" \"http://www.w3.org/TR/xhtml11/DTD/xhtml11.dtd\">\n"
       "<html xmlns=\"http://www.w3.org/1999/xhtml\" xml:lang=\"en\">\n<head>\n";
  if (folderPage)
    p += "<title>Index of " + HtmlEscape(in.linkBase) + "</title>\n";
  else
    p += "<title>Dovemark FileManager</title>\n";
  p += "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=UTF-8\" />\n";
  p += "<link rel=\"stylesheet\" type=\"text/css\" href=\"" + HtmlEscape(in.assetBase) + "/filemanager.css\" />\n";
  p += "<script type=\"text/javascript\" src=\"" + HtmlEscape(in.assetBase) + "/filemanager.js\"></script>\n";
  p += "<script type=\"text/javascript\">//<![CDATA[\nvar serviceDomain = \"" + HtmlEscape(in.nodeDomain) +
       "\";\n//]]></script>\n</head>\n";
  p += "<body onload=\"check_status();\">\n<div id=\"head\"><span id=\"headicon\" class=\"local\"></span> "
       "<a class=\"button\" href=\"" + HtmlEscape(in.localUrl) + "#\">Local IP</a> <a class=\"button\" href=\"" +
       HtmlEscape(in.globalUrl) + "#\">QX</a></div>\n";

  if (!folderPage) {
    p += "<div id=\"nav\"><span class=\"current\">FileManager</span></div>\n";
  } else {
    p += "<div id=\"upload\"><form name=\"upform\" id=\"upform\" method=\"post\" action=\"\" "
         "enctype=\"multipart/form-data\">"
         "<input type=\"file\" name=\"File\" id=\"file\" title=\"File\" onchange=\"showUpload();\" /> "
         "<input type=\"button\" name=\"up\" id=\"up\" value=\"" + Str(res::IDS_UPLOAD) +
         "\" style=\"visibility:hidden\" onclick=\"periodUpdate();\" />"
         "<span id=\"upicon\" style=\"display:none\">&#8987;</span>"
         "<span id=\"barArea\" style=\"display:none\"><span id=\"bar1\">0%</span></span></form></div>\n";
    // Example: linkBase "/abc/MyStorage/Photos/" trims to "abc/MyStorage/Photos"; the last "/"
    // splits it into "abc/MyStorage" before the arrow and "Photos" as the current item. Without a
    // "/", all of it is current.
    std::string trimmed = in.linkBase;
    while (!trimmed.empty() && trimmed.front() == '/') trimmed.erase(0, 1);
    while (!trimmed.empty() && trimmed.back() == '/') trimmed.pop_back();
    size_t last = trimmed.rfind('/');
    std::string before = last == std::string::npos ? std::string() : trimmed.substr(0, last);
    std::string current = last == std::string::npos ? trimmed : trimmed.substr(last + 1);
    p += "<div id=\"nav\">" + HtmlEscape(before) + "&nbsp;&gt;<span class=\"current\">" + HtmlEscape(current) +
         "</span></div>\n";
  }

  // What the form that this page answers refused, and why.
  for (const std::string& notice : in.notices) p += "<p class=\"notice\">" + HtmlEscape(notice) + "</p>\n";
  p += "<div id=\"list\">\n";
  if (folderPage) {
    p += "<form name=\"lst_form\" id=\"lst_form\" method=\"post\" action=\"\" onsubmit=\"return confirm('" +
         Str(res::IDS_CONFIRM_DELETE) + "');\">\n" + Buttons();
  }
  p += "<table summary=\"Directory Listing\">\n<tr><th></th><th>Name</th><th>Last Modified</th><th>Size</th>"
       "<th>Type</th></tr>\n";
  if (folderPage) {
    p += DirectoryRow("tr_color", "../", "Parent Directory", "");
    std::vector<fs::DirEntry> entries, rows;
    fs::ListDirectory(in.hostPath, entries);
    // Names starting with "." are left out, then rows the shown filter rejects; an empty filter
    // keeps the rest.
    for (auto& e : entries)
      if (e.name[0] != '.' && (!in.shown || in.shown(e))) rows.push_back(std::move(e));
    // As a person looks a name up, not in the order the folder keeps them.
    fs::SortForPeople(rows);
    // Stripes count separately: the first folder row gets "trEV" (1 % 2) and the first file row
    // "trOD" (0 % 2).
    int dirRow = 1, fileRow = 0;
    for (const auto& e : rows) {
      if (!e.isDirectory) continue;
      p += DirectoryRow(dirRow++ % 2 ? "trEV" : "trOD", LinkEncode(e.name) + "/", HtmlEscape(e.name) + "/",
                        Time(e.modified));
    }
    for (const auto& e : rows) {
      if (e.isDirectory) continue;
      // The icon class is everything after the first dot: "a.tar.gz" gives "tar.gz", and a name
      // without a dot gives an empty class.
      size_t dot = e.name.find('.');
      std::string iconClass = dot == std::string::npos ? std::string() : e.name.substr(dot + 1);
      std::string name = HtmlEscape(e.name);
      // The checkbox value is the escaped name; the browser turns the entities back, so the form
      // posts the name itself as an "eid" field.
      p += std::string("<tr class=\"") + (fileRow++ % 2 ? "trEV" : "trOD") +
           "\"><td><input type=\"checkbox\" name=\"eid\" value=\"" + name + "\" /></td><td><span class=\"icon " +
           HtmlEscape(iconClass) + "\"></span><a href=\"" + LinkEncode(e.name) + "\" target=\"new\">" + name +
           "</a></td><td>" + Time(e.modified) + "</td><td>" + FormatByteSize(e.size) + "</td><td>" +
           HtmlEscape(MimeTypeForPath(e.name)) + "</td></tr>\n";
    }
  } else {
    p += DirectoryRow("trEV", "MyStorage/", "MyStorage/", "");
    p += DirectoryRow("trOD", "public_html/", "public_html/", "");
    if (in.cardPresent) p += DirectoryRow("trEV", "StorageCard/", "StorageCard/", "");
  }
  p += "</table>\n";
  if (folderPage) p += Buttons() + "</form>\n";
  p += "</div>\n<div id=\"footer\">" + HtmlEscape(res::loadResourceString(res::IDS_PROGRAM_NAME)) + "/" +
       HtmlEscape(res::programVersion) + " &nbsp; <a href=\"" + HtmlEscape(in.productSiteUrl) +
       "\">Kestin Mobile</a></div>\n</body>\n</html>\n";
  return p;
}

// Returns 1 after the port-80 refusal, with the page only placed in the response and sent not set,
// and 0 once it has sent the listing itself.
int ServeDirectory(ServerContext& context, const std::string& hostPath, HttpRequest& request,
                   HttpResponse& response) {
  response.AddNoCacheHeaders();
  response.contentType = "text/html";
  if (request.localPort == 80) {
    response.status = 403;
    response.body =
        "<html><head><title>403 Forbidden</title></head><body><b><font size=\"5\">403 "
        "Forbbiden</font></b></body></html>";
    return 1;
  }
  ListingInputs in;
  in.hostPath = hostPath;
  std::string nodeHost = context.state.NodeHost();
  // The path, not the whole target: a query or a ";sessid=" credential would
  // show in the title and become the navigation bar's current item.
  in.linkBase = nodeHost.empty() ? request.path : "/" + nodeHost + request.path;
  in.localUrl = context.state.LocalUrl();
  in.globalUrl = context.state.GlobalUrl();
  in.cardPresent = context.state.CardPresent();
  in.notices = request.formNotices;
  // A row only for what its link reaches: the link as the page writes
  // it, decoded as the request for it will be, under the same rule.
  const bool port80 = request.localPort == 80;
  // Captures context, request and port80 by reference, valid only while BuildListingPage runs,
  // which happens before this function returns. A name whose link-encoded form does not decode is
  // hidden; a folder is checked with a trailing "/".
  in.shown = [&](const fs::DirEntry& e) {
    std::string name;
    return UrlDecode(LinkEncode(e.name), name) &&
           ServesPath(context, request.path + name + (e.isDirectory ? "/" : ""), port80);
  };
  in.nodeDomain = context.settings.nodeDomain;
  in.productSiteUrl = context.settings.productSiteUrl;
  // A configured asset base wins; otherwise node host "abc" gives "/abc/.auth" (the host
  // link-encoded), and no node host gives "/.auth".
  in.assetBase = !context.settings.assetBaseUrl.empty() ? context.settings.assetBaseUrl
                 : nodeHost.empty()                     ? "/.auth"
                                                        : "/" + LinkEncode(nodeHost) + "/.auth";
  // Set before the write, whose result is not looked at: a caller that sends only while sent is 0
  // will not send again, even after a failed write.
  response.sent = 1;
  response.body = BuildListingPage(in);
  response.charset = "UTF-8";
  response.SetLengthFromBody();
  response.AddStandardHeaders();
  response.SetHeader("Accecp-Range", "bytes");
  SendResponse(response);
  return 0;
}

}  // namespace dovemark::server

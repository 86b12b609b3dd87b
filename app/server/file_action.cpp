#include "app/server/file_action.h"

#include <cstring>
#include <memory>

#include "app/server/basic_auth.h"
#include "app/server/byte_range.h"
#include "app/server/folder_rule.h"
#include "app/server/listing_page.h"
#include "app/server/mime_types.h"
#include "app/server/output_stream.h"
#include "app/server/server_limits.h"
#include "app/server/text_helpers.h"
#include "platform/fs/phone_fs.h"

namespace dovemark::server {

namespace fs = platform::fs;

namespace {
bool EndsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// attachment; filename="..." with blanks as %20 (as the phone sends it),
// and quotes, backslashes and control characters kept out of the header.
std::string DispositionFor(const std::string& name) {
  std::string quoted;
  for (char c : name) {
    unsigned char b = static_cast<unsigned char>(c);
    if (c == ' ') quoted += "%20";
    else if (c == '"' || c == '\\') { quoted += '\\'; quoted += c; }
    else if (b >= 32 && b != 127) quoted += c;
  }
  return "attachment; filename=\"" + quoted + "\"; filename*=UTF-8''" + LinkEncode(name);
}

// A path the public website must not serve although public_html holds it:
// it lies in a log-in folder that the folder table puts inside public_html
// (a profile saved before that was refused).
bool InLogInFolderOfPublic(ServerContext& context, const std::string& hostPath) {
  return context.logInFolders.AnyInPublic(context.fs, context.state.folders) &&
         InLogInOnlyFolder(context.fs, context.state.folders, hostPath);
}
}  // namespace

bool RequestPathAllowed(const std::string& path) {
  // A control character is refused, not dropped (as the phone's decoder
  // did): the listing leaves out a file so named, by this same rule.
  return !path.empty() && path[0] == '/' && path.find("..") == std::string::npos && !HasControlCharacters(path);
}

ScopeResult ScopeRequest(ServerContext& context, MappedPath& mapped, bool port80, std::string& hostPath,
                         fs::FileInfo* seen) {
  if (ResolveFolderAlias(mapped, context.state.folders, port80) != 0) return ScopeResult::kNotFound;
  fs::FileInfo info;
  const ScopeResult scope = ScopePath(context.fs, mapped, true, hostPath, &info);
  if (scope != ScopeResult::kOk) return scope;
  if (seen) *seen = info;
  // A path ending with "/" names a folder; not the root's page either.
  if (mapped.isDirectory && !info.isDirectory) return ScopeResult::kNotFound;
  // The public website never serves what lies in a log-in folder, even
  // where public_html holds one.
  if (port80 && InLogInFolderOfPublic(context, hostPath)) return ScopeResult::kRefused;
  return ScopeResult::kOk;
}

bool ServesPath(ServerContext& context, const std::string& path, bool port80) {
  if (!RequestPathAllowed(path)) return false;
  MappedPath mapped;
  MapRequestPath(mapped, path, port80);
  std::string hostPath;
  return ScopeRequest(context, mapped, port80, hostPath) == ScopeResult::kOk;
}

void SetUnauthorised(HttpResponse& response, const std::string& why) {
  response.refusal = why;
  response.AddNoCacheHeaders();
  response.contentType = "text/html";
  response.SetHeader("WWW-Authenticate", "Basic realm=\"Dovemark WindowsMobile\"");
  response.status = 401;
  response.body =
      "<html><head><title>401 Authorization Required</title></head><body><b><font size=\"5\">401 "
      "Authorization Required</font></b></body></html>";
}

void SetNotFound(HttpResponse& response) {
  response.refusal = "nothing of that name is served here";
  response.status = 404;
  response.body =
      "<html><head><title>404 Not Found</title></head><body><b><font size=\"5\">404 not "
      "Found</font></b></body></html>";
}

void SetStatusOnly(HttpResponse& response, int status) {
  response.status = status;
  response.body.clear();
}

int Action::Run(HttpRequest& request, HttpResponse& response) {
  std::string rformat;
  request.Query("rformat", rformat);
  format_ = rformat == "JSON" ? 1 : rformat == "JSONP" ? 2 : 0;
  int result = Execute(request, response);
  if (!response.sent && response.status == 200) {
    response.AddNoCacheHeaders();
    if (!response.contentTypeSet) response.contentType = format_ == 0 ? "text/xml" : "text/javascript";
    if (!response.charsetSet) response.charset = "UTF-8";
  }
  return result;
}

int FileAction::Execute(HttpRequest& request, HttpResponse& response) {
  const std::string& path = request.path;
  if (!RequestPathAllowed(path)) {
    SetRefusal(response, 400, "a path with \"..\" or a control character in it");
    return 0;
  }
  MappedPath mapped;
  MapRequestPath(mapped, path, request.localPort == 80);
  return CheckAccess(mapped, request, response);
}

int FileAction::CheckAccess(MappedPath& mapped, HttpRequest& request, HttpResponse& response) {
  const bool port80 = request.localPort == 80;
  if (!port80 && mapped.alias != ".auth" && !IsAuthorised(request, context_.state)) {
    SetUnauthorised(response, CredentialValue(request).empty() ? "no log-in was given"
                                                               : "the log-in given is not the owner's");
    return 1;
  }
  if (mapped.isDirectory) {
    if (mapped.alias == "/") return ServeDirectory(context_, std::string(), request, response);
    // A folder that is not there is 404, not the root's page: its relative
    // links would lead nowhere under this address, and the name is wrong.
    std::string hostPath;
    if (ScopeRequest(context_, mapped, port80, hostPath) != ScopeResult::kOk) {
      SetNotFound(response);
      return 1;
    }
    return ServeDirectory(context_, hostPath, request, response);
  }

  const bool progress = EndsWith(mapped.requestPath, ".progb");
  std::string hostPath;
  fs::FileInfo seen;
  const ScopeResult scope = ScopeRequest(context_, mapped, port80, hostPath, &seen);
  if (scope != ScopeResult::kOk) {
    if (progress) return AnswerProgress(mapped, port80, response);
    SetNotFound(response);
    return 1;
  }
  if (seen.isDirectory) {
    // Relative, so that it also works behind the node-host prefix.
    std::string last = mapped.requestPath.substr(mapped.requestPath.rfind('/') + 1);
    response.status = 301;
    response.SetHeader("Location", LinkEncode(last) + "/");
    response.body = "<html><head><title>301 Moved Permanently</title></head><body></body></html>";
    return 1;
  }
  // Neither the page assets nor progress polls (a real file of that name
  // included) are worth an access line.
  response.routine = mapped.requestPath.compare(0, 6, "/.auth") == 0 || progress;
  if (!response.routine) context_.log.Printf(kLogAccess, "GET %s", mapped.requestPath.c_str());
  return ServeFile(hostPath, seen, request, response);
}

int FileAction::AnswerProgress(const MappedPath& mapped, bool port80, HttpResponse& response) {
  // The file the poll asks about: its name, in the folder the poll is
  // asked through. The page's script may send the browser's
  // "C:\fakepath\" in front of the name; an upload keeps only what
  // follows the last backslash, and so does the poll.
  MappedPath file = mapped;
  const std::string rest = mapped.rest.substr(0, mapped.rest.size() - std::strlen(".progb"));
  const size_t slash = rest.rfind('/');
  const std::string name = rest.substr(slash + 1);
  file.rest = rest.substr(0, slash + 1) + name.substr(name.find_last_of('\\') + 1);
  std::string filePath;
  int percent = 0;
  if (mapped.mapped && ScopePath(context_.fs, file, false, filePath) == ScopeResult::kOk) {
    if (port80 && InLogInFolderOfPublic(context_, filePath)) {
      SetNotFound(response);
      return 1;
    }
    percent = context_.state.uploads.Get(filePath);
  }
  response.status = 200;
  response.body = std::to_string(percent);
  return 1;
}

int FileAction::ServeFile(const std::string& hostPath, const fs::FileInfo& seen, HttpRequest& request,
                          HttpResponse& response) {
  fs::File file;
  if (!file.OpenRead(hostPath, seen)) {
    SetStatusOnly(response, seen.exists ? 500 : 404);
    if (response.status == 404) SetNotFound(response);
    return 1;
  }
  const int64_t size = file.Size();
  if (size < 0) {
    SetStatusOnly(response, 500);
    return 1;
  }
  response.AddNoCacheHeaders();
  response.contentType = MimeTypeForPath(hostPath);
  response.contentTypeSet = 1;

  std::string rangeValue;
  request.Header("Range", rangeValue);
  ByteRange range = ParseRange(rangeValue, size);
  if (range.present && !range.satisfiable) {
    response.status = 416;
    response.SetHeader("Content-Range", ContentRange(range, size));
    response.body.clear();
    return 1;
  }

  std::string disposition;
  if (request.Query("disposition", disposition) == 0 && disposition == "download")
    response.SetHeader("Content-Disposition", DispositionFor(hostPath.substr(hostPath.rfind('/') + 1)));

  int64_t start = 0, length = size;
  response.SetHeader("Accecp-Range", "bytes");
  response.SetHeader("Accept-Ranges", "bytes");
  if (range.present) {
    response.SetHeader("Content-Range", ContentRange(range, size));
    response.status = 206;
    start = range.start;
    length = range.Length();
  }
  response.SetContentLength(length);
  response.AddStandardHeaders();
  response.sent = 1;
  response.fileBytesSent = 0;
  if (!SendResponse(response)) return 0;

  // As large as the body needs, up to a piece, and never cleared: every
  // byte sent was read into it first.
  const size_t room = static_cast<size_t>(std::min<int64_t>(length, static_cast<int64_t>(kFileChunkBytes)));
  std::unique_ptr<char[]> chunk(room > 0 ? new char[room] : nullptr);
  int64_t offset = start, left = length;
  while (left > 0) {
    size_t want = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(room)));
    ssize_t n = file.ReadAt(chunk.get(), want, offset);
    if (n <= 0) break;  // the file shrank: the client sees a short body
    if (response.output->Send(chunk.get(), static_cast<int>(n)) < 0) break;
    response.fileBytesSent += n;
    offset += n;
    left -= n;
  }
  return 0;
}

}  // namespace dovemark::server

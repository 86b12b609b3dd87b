#include "app/server/forms.h"

#include <strings.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "app/server/basic_auth.h"
#include "app/server/path_mapping.h"
#include "app/server/request_outcome.h"
#include "app/server/server_limits.h"
#include "app/server/text_helpers.h"
#include "platform/fs/phone_fs.h"

namespace dovemark::server {

namespace fs = platform::fs;

namespace {
// "scheme://host[:port]/..." -> "host[:port]".
std::string HostOfUrl(const std::string& url) {
  size_t scheme = url.find("://");
  if (scheme == std::string::npos) return std::string();
  size_t start = scheme + 3;
  size_t end = url.find_first_of("/?#", start);
  return url.substr(start, end == std::string::npos ? std::string::npos : end - start);
}
}  // namespace

bool IsSameOrigin(const HttpRequest& request) {
  std::string origin, host;
  request.Header("Host", host);
  if (request.Header("Origin", origin) == 0) {
    // "null" and other opaque origins name no host: refused.
    std::string h = HostOfUrl(origin);
    return !h.empty() && ::strcasecmp(h.c_str(), host.c_str()) == 0;
  }
  std::string referer;
  if (request.Header("Referer", referer) == 0) {
    std::string h = HostOfUrl(referer);
    return !h.empty() && ::strcasecmp(h.c_str(), host.c_str()) == 0;
  }
  return true;
}

DeleteFormFields ReadDeleteForm(std::string_view body) {
  DeleteFormFields fields;
  std::string_view rest = body;
  while (!rest.empty()) {
    size_t amp = rest.find('&');
    std::string_view field = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    // Every field is decoded, whatever its name: the decoder's verdict on
    // an escape anywhere in the form is the form's.
    size_t eq = field.find('=');
    std::string name, value;
    const bool decoded = eq == std::string_view::npos
                             ? UrlDecode(field, name)
                             : UrlDecode(field.substr(0, eq), name) && UrlDecode(field.substr(eq + 1), value);
    if (!decoded) return DeleteFormFields{{}, false, false};
    if (eq == std::string_view::npos) continue;
    if (name == "eid") fields.names.push_back(value);
    if (name == "delete") fields.deleteFlag = true;
  }
  return fields;
}

const char* FormNameReason(FormNameResult result) {
  switch (result) {
    case FormNameResult::kUnsafeName: return kUnsafeNameReason;
    case FormNameResult::kDotDot: return kDotDotReason;
    case FormNameResult::kMissing: return kFolderMissingReason;
    case FormNameResult::kNoFolder: return "this address is no folder that takes files";
    case FormNameResult::kOk:
    case FormNameResult::kRefused: break;
  }
  return kOutsideFolderReason;
}

FormOutcome DeleteForm(ServerContext& context, HttpRequest& request, HttpResponse& response, RequestBody& body) {
  if (!IsAuthorised(request, context.state)) return FormOutcome::kDispatch;
  // Without a length the form's end is unknown, and a name cut short could
  // name another file: refused rather than read from what has come.
  if (body.ContentLength() < 0) {
    SetRefusal(response, 411, "a delete form without its Content-Length");
    return FormOutcome::kReply;
  }
  if (body.ContentLength() > static_cast<int64_t>(kRequestBufferBytes)) {
    SetRefusal(response, 413, "a delete form longer than " + std::to_string(kRequestBufferBytes) + " bytes");
    return FormOutcome::kReply;
  }
  std::string text = body.Take();
  while (!body.Complete()) {
    if (body.Receive(kReadChunkBytes) <= 0) return FormOutcome::kDispatch;  // incomplete: change nothing
    text += body.Take();
  }

  const DeleteFormFields fields = ReadDeleteForm(text);
  if (!fields.valid) {
    SetRefusal(response, 400, "a \"%\" in the form not followed by two hexadecimal digits");
    return FormOutcome::kReply;
  }
  if (!fields.deleteFlag) return FormOutcome::kDispatch;

  // A name that is not removed is said as a refused upload is: on the
  // page that answers the form and in the system log (so on the console),
  // where the phone skipped it without a word and the owner saw the file
  // still listed with no reason.
  auto refuse = [&](const std::string& name, const std::string& why) {
    LogRequestLine(context.log, request, kLogSystem, "delete refused: " + EscapeControls(name) + ": " + why);
    request.formNotices.push_back("\"" + EscapeControls(name) + "\" was not deleted: " + why + ".");
  };
  for (const std::string& name : fields.names) {
    MappedPath mapped;
    std::string hostPath;
    const FormNameResult where = ScopeFormName(context.fs, context.state.folders, request.path, name, mapped, hostPath);
    if (where == FormNameResult::kNoFolder) break;
    if (where != FormNameResult::kOk) {
      refuse(name, FormNameReason(where));
      continue;
    }
    if (fs::StatPath(hostPath).isDirectory) continue;
    // Removed through the fence, by its name in the folder reached
    // without following a link: a folder swapped for a link since it was
    // judged loses nothing.
    const size_t slash = hostPath.rfind('/');
    switch (context.fence.RemoveFileIn(hostPath.substr(0, slash + 1), hostPath.substr(slash + 1))) {
      case fs::PathFence::Removal::kRemoved:
        // The access log names the file by its phone path; the console by
        // the address the browser used, as it shows every other request.
        LogRequestLine(context.log, request, kLogAccess, "DEL " + mapped.resolvedPath,
                       "deleted " + request.nodePrefix + mapped.requestPath);
        break;
      case fs::PathFence::Removal::kRefused:
        refuse(name, kFolderSwappedReason);
        break;
      case fs::PathFence::Removal::kFailed: {
        // The removal leaves its errno: the file system's own reason
        // ("Read-only file system", "Permission denied").
        const int error = errno;
        refuse(name, std::generic_category().message(error));
        break;
      }
    }
  }
  return FormOutcome::kDispatch;
}

}  // namespace dovemark::server

// The two forms of the file-manager page, run while the request is read
// and before it is dispatched (the dispatch then answers with the folder's
// listing, or 401): the delete form (urlencoded "eid" names and a
// "delete" field) and the upload (multipart, one file).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "app/server/http_records.h"
#include "app/server/path_mapping.h"
#include "app/server/request_body.h"
#include "app/server/server_context.h"

namespace dovemark::server {

enum class FormOutcome {
  kDispatch,  // answer the request as usual
  kReply,     // answer with the status already set in the response
};

// A form POST whose Origin (or else Referer) names another host than the
// Host header: refused. Requests that carry neither pass.
bool IsSameOrigin(const HttpRequest& request);

// The fields of the delete form (application/x-www-form-urlencoded): the
// file names of every "eid" field and whether a "delete" field came.
// Fields are split at "&" and "=" before decoding, so that an encoded "&"
// or "=" stays part of a name ("Tom%26Jerry.avi"). A "%" anywhere in the
// body that is not followed by two hexadecimal digits makes the whole
// form invalid: no field of it is taken ("eid=del.txt%" removed del.txt).
struct DeleteFormFields {
  std::vector<std::string> names;
  bool deleteFlag = false;
  bool valid = true;
};
DeleteFormFields ReadDeleteForm(std::string_view body);

// Why a form's file name is refused, in the words of the page and the log.
inline constexpr const char* kUnsafeNameReason =
    "a file name may not hold \"/\", \"\\\" or control characters, nor be \".\" or \"..\"";
inline constexpr const char* kDotDotReason = "a name with \"..\" in its path is refused";
inline constexpr const char* kOutsideFolderReason = "its folder leads outside the served folder";
inline constexpr const char* kFolderMissingReason = "the folder is no longer there";
// The fence found a link where the folder was judged a moment before.
inline constexpr const char* kFolderSwappedReason = "the folder was replaced or moved while it was in use";

// The reason of a refused FormNameResult (not kOk, not kNoFolder).
const char* FormNameReason(FormNameResult result);

FormOutcome DeleteForm(ServerContext& context, HttpRequest& request, HttpResponse& response, RequestBody& body);
FormOutcome UploadForm(ServerContext& context, HttpRequest& request, HttpResponse& response, RequestBody& body,
                       const std::string& contentType);

}  // namespace dovemark::server

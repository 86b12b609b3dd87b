// The file action: every dispatched request ends here. It maps the URL
// path onto a virtual folder, checks Basic authorisation, and answers
// with the file (whole or a byte range), the folder's listing, an
// upload's progress, a redirect or a status page.
//
// Order: Action::Run -> FileAction::Execute -> CheckAccess ->
// ServeDirectory | ServeFile. The file action is the only action there
// is, so the connection runs it directly: no action name goes into the
// request to be split again here.
#pragma once

#include <string>

#include "app/server/http_records.h"
#include "app/server/path_mapping.h"
#include "app/server/server_context.h"
#include "platform/fs/phone_fs.h"

namespace dovemark::server {

class Action {
 public:
  explicit Action(ServerContext& context) : context_(context) {}
  virtual ~Action() = default;
  virtual int Execute(HttpRequest& request, HttpResponse& response) = 0;
  // Reply format from "rformat", Execute, then the defaults of a reply
  // that the action did not send itself.
  int Run(HttpRequest& request, HttpResponse& response);

 protected:
  ServerContext& context_;
  int format_ = 0;  // 0 XML, 1 JSON, 2 JSONP
};

class FileAction : public Action {
 public:
  using Action::Action;
  // Answers request.path.
  int Execute(HttpRequest& request, HttpResponse& response) override;

 private:
  int CheckAccess(MappedPath& mapped, HttpRequest& request, HttpResponse& response);
  // A ".progb" poll that names no file: the percent of the upload to the
  // file named in front of ".progb", in the folder the poll is asked
  // through (0 when none is recorded). The public website answers nothing
  // about a log-in folder: there the poll gets the 404 of every request.
  int AnswerProgress(const MappedPath& mapped, bool port80, HttpResponse& response);
  // seen: StatPath of hostPath, which CheckAccess asked already.
  int ServeFile(const std::string& hostPath, const platform::fs::FileInfo& seen, HttpRequest& request,
                HttpResponse& response);
};

// A request path (decoded, below the node host) that the file action
// takes at all: it starts with "/" and holds neither ".." nor a control
// character. Others get 400.
bool RequestPathAllowed(const std::string& path);

// What a mapped request path reaches, as the file action serves it: the
// folder table, the folder's bounds (links resolved), a folder for a path
// ending with "/" and, on port 80, the public website's rule on log-in
// folders decide. kOk with the canonical host path; kNotFound or
// kRefused are the 404 page.
ScopeResult ScopeRequest(ServerContext& context, MappedPath& mapped, bool port80, std::string& hostPath,
                         platform::fs::FileInfo* seen = nullptr);

// Whether a request for path would reach a file or folder (not whether
// it can be read): the one rule of the file action and of the listing,
// which shows no row that its link would answer with 400 or 404.
bool ServesPath(ServerContext& context, const std::string& path, bool port80);

// Status pages. Each also says why in the response's refusal, which the
// connection writes to the access log and the console (the page itself
// keeps its own words).
void SetUnauthorised(HttpResponse& response, const std::string& why);
void SetNotFound(HttpResponse& response);
void SetStatusOnly(HttpResponse& response, int status);

}  // namespace dovemark::server

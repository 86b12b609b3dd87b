// The file-manager page: the root page lists the virtual folders; a folder
// page lists sub-folders and files with an upload form (and its progress
// bar) and a delete form, both posting back to the same URL.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "app/server/http_records.h"
#include "app/server/server_context.h"
#include "platform/fs/phone_fs.h"

namespace dovemark::server {

struct ListingInputs {
  std::string hostPath;   // folder on disk; empty for the root page
  std::string linkBase;   // "/" + node host + request path
  std::string localUrl, globalUrl;
  bool cardPresent = false;
  std::string nodeDomain;
  std::string assetBase;  // where the style sheet and script are loaded from
  std::string productSiteUrl;
  std::vector<std::string> notices;  // what the form this page answers refused
  // Whether an entry of the folder gets its row (none: every entry).
  std::function<bool(const platform::fs::DirEntry&)> shown;
};

// The 403 page on port 80 (the public website never lists folders), else
// the page, sent with its headers. Returns 1 for the 403 page, else 0.
int ServeDirectory(ServerContext& context, const std::string& hostPath, HttpRequest& request,
                   HttpResponse& response);

std::string BuildListingPage(const ListingInputs& in);

}  // namespace dovemark::server

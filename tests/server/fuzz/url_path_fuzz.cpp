// Fuzz target: a request target as the node server takes it apart and
// maps it to a file: the target split and percent-decoded
// (ParseRequestUri, with the node host "node1"), the path mapped to its
// folder (MapRequestPath, ResolveFolderAlias) and scoped on disk
// (ScopePath) in the tree of served_tree.h.
//
// Input: byte 0: bit 0 the request came to port 80 (public folders only),
// bit 1 the file need not exist (the forms' case); the rest is the target.
//
// Invariant: a path that is served never leaves its served folder,
// checked on the disk on its own (links resolved), whether or not the
// file action's own ".." check ran first.
#include <cstdint>
#include <string>
#include <string_view>

#include "app/server/http_records.h"
#include "app/server/path_mapping.h"
#include "app/server/request_parser.h"
#include "server/fuzz/served_tree.h"

using namespace dovemark::server;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const bool port80 = data[0] & 1;
  const bool mustExist = !(data[0] & 2);
  const std::string_view target(reinterpret_cast<const char*>(data) + 1, size - 1);
  const qxfuzz::ServedTree& tree = qxfuzz::ServedTree::Get();

  HttpRequest request;
  // A malformed escape refuses the request: nothing is mapped.
  if (!ParseRequestUri(request, target, "node1")) return 0;
  // The file action answers 400 for a path that does not begin with "/"
  // (or holds ".."; that check is left out here, so that the mapping's own
  // defences are the ones tried).
  if (request.path.empty() || request.path[0] != '/') return 0;
  MappedPath mapped;
  MapRequestPath(mapped, request.path, port80);
  QX_FUZZ_CHECK(mapped.rest.empty() || mapped.rest[0] == '/');
  if (mapped.alias == "/") return 0;  // the list of folders, no file
  if (ResolveFolderAlias(mapped, tree.State().folders, port80) != 0) return 0;
  if (port80) QX_FUZZ_CHECK(mapped.alias != "MyStorage");
  std::string hostPath;
  if (ScopePath(tree.Fs(), mapped, mustExist, hostPath) != ScopeResult::kOk) return 0;
  tree.CheckInside(mapped, hostPath, mustExist);
  return 0;
}

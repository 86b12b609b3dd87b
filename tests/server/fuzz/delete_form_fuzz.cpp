// Fuzz target: the body of the file manager's delete form, read into its
// fields (ReadDeleteForm) and every name scoped as the form scopes it
// (ScopeFormName) below two request paths of the tree in served_tree.h.
// Nothing is removed.
//
// Input: the form body.
//
// Invariants: every name taken from an "eid" field, and none from a form
// with a malformed escape; a name that is
// accepted is one safe file name whose folder lies inside the served
// folder, checked on the disk on its own.
#include <cctype>
#include <cstdint>
#include <string>
#include <string_view>

#include "app/server/forms.h"
#include "app/server/path_mapping.h"
#include "app/server/text_helpers.h"
#include "server/fuzz/served_tree.h"

using namespace dovemark::server;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const qxfuzz::ServedTree& tree = qxfuzz::ServedTree::Get();
  const DeleteFormFields fields = ReadDeleteForm(body);
  size_t eidFields = 0;
  for (size_t at = 0; at <= body.size();) {
    const size_t amp = body.find('&', at);
    const std::string_view field = body.substr(at, amp == std::string_view::npos ? std::string_view::npos : amp - at);
    if (field.find('=') != std::string_view::npos) ++eidFields;  // an upper bound: named fields
    if (amp == std::string_view::npos) break;
    at = amp + 1;
  }
  QX_FUZZ_CHECK(fields.names.size() <= eidFields);
  // A "%" without two hexadecimal digits anywhere: no field is taken.
  bool escapesGood = true;
  for (size_t at = body.find('%'); at != std::string_view::npos; at = body.find('%', at + 1))
    escapesGood = escapesGood && body.size() - at >= 3 && std::isxdigit(static_cast<unsigned char>(body[at + 1])) &&
                  std::isxdigit(static_cast<unsigned char>(body[at + 2]));
  QX_FUZZ_CHECK(fields.valid == escapesGood);
  if (!fields.valid) QX_FUZZ_CHECK(fields.names.empty() && !fields.deleteFlag);
  for (const std::string& name : fields.names) {
    for (const char* folder : {"/MyStorage/", "/MyStorage/sub/", "/public_html/"}) {
      MappedPath mapped;
      std::string hostPath;
      if (ScopeFormName(tree.Fs(), tree.State().folders, folder, name, mapped, hostPath) != FormNameResult::kOk)
        continue;
      QX_FUZZ_CHECK(IsSafeFileName(name));
      QX_FUZZ_CHECK(hostPath.size() > name.size() && hostPath.compare(hostPath.size() - name.size(), name.size(), name) == 0);
      tree.CheckInside(mapped, hostPath, false);
    }
  }
  return 0;
}

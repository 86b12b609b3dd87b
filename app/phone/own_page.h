// A page the program wrote into a served folder, told apart from a page
// its owner wrote or edited, so that it can be written again when what
// it names changes (the start page names the node) while the owner's
// page is never touched.
//
// The program's page ends with a mark: an HTML comment that carries the
// SHA-256 of every byte before it. A page whose mark matches its bytes is
// the program's, as written; a page without the mark, or edited anywhere
// (the mark included), is the owner's. The mark needs no record beside
// the page: it goes wherever the page goes.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace dovemark::phone {

// text followed by its mark.
std::string MarkedPage(std::string_view text);
// True when page is MarkedPage(x) for some x: the program's page as it
// was written.
bool IsProgramsPage(std::string_view page);

struct ExistingPage {
  enum class Kind { kNone, kOwners, kPrograms };
  Kind kind = Kind::kNone;
  std::string bytes;  // kPrograms: the page as it is
  dev_t device = 0;   // kPrograms: the file judged
  ino_t inode = 0;
};

// What lies at name in folder (a descriptor, O_PATH will do; nothing is
// followed). A name taken by anything but a regular file (a link, a
// folder) and a file larger than limit bytes (more than the program
// writes there) are the owner's.
ExistingPage JudgePage(int folder, const std::string& name, std::size_t limit);

enum class ReplaceResult { kReplaced, kKept, kFailed };

// Puts text in the place of the program's page judged at name in folder
// (as JudgePage, everything relative to it), in one
// step (a reader sees the old page or the new one). Should the owner's
// page have taken the name since it was judged, or the page have been
// edited in place, that page stays (kKept);
// should the name have become free, text is written there. beforeSwap,
// when set, runs between writing text aside and the swap (tests).
ReplaceResult ReplaceProgramsPage(int folder, const std::string& name, std::string_view text,
                                  const ExistingPage& judged, const std::function<void()>& beforeSwap = {});

}  // namespace dovemark::phone

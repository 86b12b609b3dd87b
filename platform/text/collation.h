// The order of names a person expects, as a file browser sorts them:
// Unicode's collation (ICU, root locale) with the digits of a name
// compared by their value ("file2" before "file10"), an accented letter
// beside its plain one ("é" after "e", before "f"), and case ignored
// ("a" and "A" tie). Every list of names the program shows sorts by it:
// the file manager, the file picker, the folder tree, the playlist and
// the web listing (through platform::fs::SortForPeople).
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace platform::text {

// A key whose byte order (std::string's <) is the people's order of the
// names. Names are bytes: a part that is not UTF-8 counts as U+FFFD, so
// two names may share a key; the caller then lets the names' bytes
// decide, which keeps the order total. Safe from any thread.
std::string PeopleSortKey(std::string_view name);

// Without ICU's collation (a broken install: its data missing) names
// still sort, by their code points in lower case. That is said once, the
// first time a key falls back, to the notice set here (a line of the
// program's log); a fall back before any notice is set is said when one
// is. The notice runs on the thread that sorts, with no lock held.
// Empty: nobody is told.
void SetCollationNotice(std::function<void(const std::string& text)> notice);

}  // namespace platform::text

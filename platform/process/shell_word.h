// A word of a command shown to a person to copy into a shell (a fix the
// program suggests): the programs themselves never run a shell.
#pragma once

#include <string>

namespace platform::process {

// text as a shell reads it back: as it is when it holds nothing a shell
// would split or read otherwise, else in single quotes.
std::string ShellWord(const std::string& text);

}  // namespace platform::process

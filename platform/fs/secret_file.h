// Files that hold a password (a settings file with one in it, the
// tunnel's password file) are kept as an SSH client keeps a private key:
// one that its group or other users may read or write is refused, with
// the file, its mode and the fix named.
#pragma once

#include <string>

namespace platform::fs {

// "" when nobody but the file's owner may read or write the file at path
// (or when it cannot be looked at: reading it then says why). Else the
// refusal: "PATH holds HOLDS, and its mode 0644 lets its group and others
// read it: make it its owner's alone with "chmod 600 PATH"".
std::string OpenToOthersProblem(const std::string& path, const std::string& holds);

// The first line of a file that holds a secret, without its line end.
// False with why it cannot be had, in words that follow "cannot read
// FILE: " ("no such file", "Permission denied", "it is a folder", "the
// file is empty", "its first line is empty").
bool ReadFirstLine(const std::string& path, std::string& line, std::string& why);

}  // namespace platform::fs

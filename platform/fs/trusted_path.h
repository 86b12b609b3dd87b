// The one rule by which the programs trust a file or a folder they take
// orders from or keep secrets in: the settings file (it names commands
// the program runs and host paths it writes), the tunnel's password file,
// and the device's private and public folders. As an SSH server judges
// a key and the folders above it (StrictModes), it looks at who owns the
// thing, who may write it, and every folder on its way from "/":
//
// - a file or folder belongs to the user this program runs as, or to
//   root; never to another user of the machine;
// - nobody but its owner may write it (its group and other users not);
// - a file that holds a secret and is the running user's own is theirs
//   alone; one of root's may be read by its group too (a service's group:
//   root:dovemark 0640 for a service that runs as dovemark), by no one
//   else;
// - every folder on its way belongs to root or the running user and only
//   its owner may write it; one with the sticky bit (/tmp) is fine, since
//   a name there can be replaced only by its owner, who must then be root
//   or the running user too (a link's owner as well).
//
// A symbolic link on the way is followed, and what it leads to is judged
// as well. A file is read through the folders the walk judged, never by
// its path again. Each refusal names the file or folder, its owner and
// mode, and the fix that fits the case ("chmod 600 F", "chmod 640 F" with
// "chown root:GROUP F", "chown USER F", "chmod go-w FOLDER").
#pragma once

#include <sys/stat.h>

#include <string>

namespace platform::fs {

struct TrustedFile {
  bool read = false;     // text holds the file
  bool refused = false;  // not read: said is the refusal (a whole sentence)
  // Not read and not refused: said is why it cannot be read, in words that
  // follow "cannot read FILE: " ("no such file", "it is a folder",
  // "Permission denied (...)").
  std::string said;
  std::string text;
  struct stat st {};  // the file as it was read
};

// Reads the file at path (a settings file, a password file) if the rule
// trusts it: its way, its owner, and nobody else may write it. Whether
// others may read it is asked afterwards (SecretReadersProblem), once the
// caller knows whether it holds a secret. holds: what it is, for the
// refusals ("the settings", "the tunnel password").
TrustedFile ReadTrustedFile(const std::string& path, const std::string& holds);

// "" when only those the rule allows may read a file read above that
// holds a secret; else the refusal: "PATH holds HOLDS, and its mode 0640
// lets its group read it: make it its owner's alone with "chmod 600
// PATH"" (or, for root's file and a service user, "chmod 640").
std::string SecretReadersProblem(const std::string& path, const struct stat& st, const std::string& holds);

// A secret file's first line (ReadTrustedFile, SecretReadersProblem and
// the line in one): false with error as the caller says it. what names
// the file in the messages ("nodePasswordFile", "the tunnel password
// file"); the line is "what the first line is for" in the empty cases.
bool ReadTrustedFirstLine(const std::string& path, const std::string& what, const std::string& holds,
                          std::string& line, std::string& error);

// The first line of text without its line end: false with why ("the file
// is empty", "its first line is empty").
bool FirstLineOf(const std::string& text, std::string& line, std::string& why);

enum class FolderUse {
  kPrivate,  // its own mode is no refusal (the caller shuts it to others)
  kShared,   // nobody but its owner may write it
};

// "" when the folder at path (a device's private or public folder) and
// every folder on its way are trusted by the rule; else the refusal,
// naming the folder, its owner and mode, and the fix. A folder that is
// not there yet (nor a folder above it) is no refusal: the folders that
// are there on its way are judged. subject: how the refusal names the
// folder ("the private folder /srv/device/MyStorage").
std::string UntrustedFolderProblem(const std::string& path, FolderUse use, const std::string& subject);

// The user this program runs as, by name ("root", or "uid 1234" when the
// name cannot be had).
std::string RunningUserName();

}  // namespace platform::fs

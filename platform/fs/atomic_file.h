// Replacing a file in one step: the new content goes to a unique
// dot-prefixed temporary file in the same folder, which is then renamed
// over the old name. A reader sees the old file or the new one, never a
// part; a write that fails leaves the old file as it was and no
// temporary file behind.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

namespace platform::fs {

struct AtomicWriteOptions {
  mode_t mode = 0644;    // set on the file whatever the umask
  bool durable = false;  // fsync the file before the rename and the folder after it
  // Publish only when the name is free: a name already taken (by a file,
  // a link, a folder) gives Exists before any temporary file is made, so
  // a folder that takes no new files still reports it as there; the
  // publishing itself never replaces either (RENAME_NOREPLACE, else link).
  bool noReplace = false;
};

enum class WriteResult { Written, Exists, Failed };

// error gets the reason for Failed.
WriteResult WriteFileAtomically(const std::string& path, std::string_view data, const AtomicWriteOptions& options,
                                std::string& error);

// Copies a regular file the same way, streaming: the copy appears under
// its name whole or not at all. With noFollow a link as the source is
// refused (names in served folders are strangers' to choose).
WriteResult CopyFileAtomically(const std::string& from, const std::string& to, const AtomicWriteOptions& options,
                               bool noFollow, std::string& error);

// All of data to fd, again after an interrupted or partial write; false
// with errno when the write fails.
bool WriteAll(int fd, std::string_view data);

// The same into a folder held open (a descriptor from WalkFolders): the
// temporary file and name are both relative to it, and no link is
// followed at either (a link that holds the name is replaced as a link,
// its target untouched). folderPath names the folder in error texts only.
WriteResult WriteFileAt(int folder, const std::string& folderPath, const std::string& name, std::string_view data,
                        const AtomicWriteOptions& options, std::string& error);
WriteResult CopyFileAt(const std::string& from, int folder, const std::string& folderPath, const std::string& name,
                       const AtomicWriteOptions& options, bool noFollow, std::string& error);
// The same from a source held open for reading (one that PathFence
// reached without following a link, say), read from where it stands; it
// must be a regular file. fromPath names it in error texts only.
WriteResult CopyFileAt(int from, const std::string& fromPath, int folder, const std::string& folderPath,
                       const std::string& name, const AtomicWriteOptions& options, std::string& error);

}  // namespace platform::fs

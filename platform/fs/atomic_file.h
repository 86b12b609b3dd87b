// Replacing a file in one step: the new content goes to a unique
// dot-prefixed temporary file in the same folder, which is then renamed
// over the old name. A reader sees the old file or the new one, never a
// part; a write that fails leaves the old file as it was and no
// temporary file behind.
//
// The temporary name is short and of its own (".tmp-" and 12 letters,
// ".part" after them), never the file's name with something added: a
// name of up to 255 bytes, the longest a folder takes, can be written.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "platform/unique_fd.h"

namespace platform::fs {

struct AtomicWriteOptions {
  mode_t mode = 0644;    // set on the file whatever the umask
  bool durable = false;  // fsync the file before the rename and the folder after it
  // Publish only when the name is free: a name already taken (by a file,
  // a link, a folder) gives Exists before any temporary file is made, so
  // a folder that takes no new files still reports it as there; the
  // publishing itself never replaces either (RENAME_NOREPLACE, else link).
  bool noReplace = false;
  // The temporary name's first word: "." + tag + "-" + 12 letters + ".part".
  const char* temporaryTag = "tmp";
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

// A new dot-prefixed temporary name in folder (".TAG-" and 12 letters,
// ".part"), created exclusively without following a link, mode 0600; the
// descriptor, or none with errno. The name does not grow with the file's,
// so any name the folder takes can be written.
platform::unique_fd CreateTemporary(int folder, const char* tag, std::string& tmp);

// All that fd holds from where it stands, into out, when that is at most
// limit bytes; false when it holds more (out then has the first part) or
// a read fails (errno says why).
bool ReadUpTo(int fd, std::size_t limit, std::string& out);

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

// A new file written in steps into a folder held open, for content that
// comes in pieces (an upload): its bytes go to a temporary file beside
// the name, made exclusively without following a link and given
// options.mode whatever the umask; Commit publishes it under the name as
// WriteFileAt does, and Abandon (or the end of this object) removes it.
class PendingFile {
 public:
  PendingFile() = default;
  ~PendingFile() { Abandon(); }
  PendingFile(PendingFile&&) = default;
  PendingFile& operator=(PendingFile&& other) noexcept {
    if (this != &other) {
      Abandon();
      folder_ = std::move(other.folder_);
      file_ = std::move(other.file_);
      folderPath_ = std::move(other.folderPath_);
      name_ = std::move(other.name_);
      tmp_ = std::move(other.tmp_);
      options_ = other.options_;
    }
    return *this;
  }

  // True from a begin that succeeded until Commit or Abandon.
  bool IsOpen() const { return static_cast<bool>(file_); }
  int Descriptor() const { return file_.get(); }
  // Appends all of data; false with errno when the write fails.
  bool Write(std::string_view data);
  // Written, Exists (options.noReplace and the name was taken meanwhile:
  // nothing is published) or Failed with error; the temporary file is
  // gone in every case.
  WriteResult Commit(std::string& error);
  void Abandon();

 private:
  friend WriteResult BeginFileAt(int, const std::string&, const std::string&, const AtomicWriteOptions&,
                                 PendingFile&, std::string&);
  unique_fd folder_;  // a descriptor of its own for the folder
  unique_fd file_;
  std::string folderPath_, name_, tmp_;
  AtomicWriteOptions options_;
};

// Begins the file name (one component) in folder (a descriptor, O_PATH
// will do). Written: out is open; Exists: options.noReplace and the name
// is taken; Failed: error says why. folderPath names the folder in error
// texts only.
WriteResult BeginFileAt(int folder, const std::string& folderPath, const std::string& name,
                        const AtomicWriteOptions& options, PendingFile& out, std::string& error);

}  // namespace platform::fs

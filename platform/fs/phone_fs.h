// The phone's file system on Linux. The phone names files with
// "\"-separated paths rooted at "\"; here they live under a device-root
// folder. Names taken from a listing are single opaque components.
//
// Everything the node server does with files goes through these helpers:
// mapping a phone path, listing a folder (opendir), checking that a path
// stays inside a folder (realpath), reading by offset, measuring free
// space, and every change to a file in a served folder, which goes
// through the PathFence alone (no helper here writes, renames or removes
// by path).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fs/atomic_file.h"
#include "platform/unique_fd.h"

namespace platform::fs {

// The private folders (MyStorage, the program folder with the profile,
// the system log and the registry) are their owner's alone, whatever the
// umask; so are the files the programs write into them.
inline constexpr mode_t kPrivateFolderMode = 0700;
inline constexpr mode_t kPrivateFileMode = 0600;
// What the programs write for anyone to read (the public website's
// pages and copies) stays readable on the host too.
inline constexpr mode_t kSharedFileMode = 0644;
// The other folders the programs make (the public folder, its
// subfolders, and every folder on the way to a private one): readable by
// all, changed by their owner alone.
inline constexpr mode_t kSharedFolderMode = 0755;

class PhoneFs {
 public:
  explicit PhoneFs(std::string deviceRoot);

  // "\My Documents\MyStorage\" -> "<root>/My Documents/MyStorage/". Both
  // separators are accepted, as on the phone. An empty path stays empty.
  std::string HostPath(const std::string& phonePath) const;
  // A file below a phone folder: ("\pub\", "photos/a.xml") ->
  // "<root>/pub/photos/a.xml". Empty when the folder is empty: a profile
  // without the folder must never turn the file into a bare name in the
  // process's working folder.
  std::string HostFileIn(const std::string& phoneFolder, const std::string& relative) const;
  const std::string& DeviceRoot() const { return root_; }

 private:
  std::string root_;  // without a trailing "/"
};

// A phone folder and a name below it with exactly one separator between
// them, whether or not the folder ends with one ("\My Documents\public_html"
// and "\My Documents\public_html\" both give "...\public_html\Share"). An
// empty folder is the phone's root. name may end with a separator.
std::string JoinPhonePath(const std::string& folder, const std::string& name);

struct FileInfo {
  bool exists = false;
  bool isDirectory = false;
  bool isRegular = false;
  int64_t size = 0;
  time_t modified = 0;
};

// Follows links; exists == false when the path cannot be reached.
FileInfo StatPath(const std::string& hostPath);

// The same for a plain path (IsPlainPath) on which no name is a link, in
// one look-up: false (info untouched) when a name on it is a link, it is
// not there, or the kernel cannot tell. What a true answer describes has
// hostPath as its canonical path.
bool StatWithoutLinks(const std::string& hostPath, FileInfo& info);

struct DirEntry {
  std::string name;  // one component, never split
  bool isDirectory = false;
  int64_t size = 0;
  time_t modified = 0;
};

// Every entry except "." and "..", in the order the file system returns
// them. False when the folder cannot be opened.
bool ListDirectory(const std::string& hostPath, std::vector<DirEntry>& out);
// The same for a folder held open (a descriptor from WalkFolders, O_PATH
// will do): the folder listed is the one held, whatever its path leads
// to by now.
bool ListFolderAt(int folder, std::vector<DirEntry>& out);

// The order a person expects of a file list: folders first, then names
// as a file browser sorts them (platform/text/collation.h: digits by
// value, accents beside their letter, case ignored), the names' bytes
// deciding between two that tie (two that differ only in case, say).
void SortForPeople(std::vector<DirEntry>& entries);

// The canonical path (links resolved), or empty when it does not exist.
std::string RealPath(const std::string& hostPath);
// RealPath(realFolder + rest) for a folder that is a real path already and
// a rest that starts with "/". When no part of rest is a link, "." or
// empty, that is the text itself, found with one lstat a part instead of
// resolving every part of the folder again; otherwise RealPath decides.
std::string RealPathBelow(const std::string& realFolder, const std::string& rest);

// True when path equals folder or lies below it. Both are canonical.
bool IsWithin(const std::string& path, const std::string& folder);

// The part of the host's file system that the phone's own screens may
// reach: a path whose canonical form (links resolved) lies inside root
// and inside none of excluded (folders or single files, such as the
// program's data). A link in a served folder could otherwise list, open,
// send or delete the host's files under a phone path.
//
// It is also the one way the screens change a file in such a folder:
// the folder is judged by its canonical path, then reached from the root
// down that path one real folder at a time without following a link,
// and the file is removed or written by its name relative to the folder
// reached. A folder swapped for a link after it was judged stops the
// walk (kRefused) instead of leading the change out of the device.
class PathFence {
 public:
  PathFence() = default;  // admits nothing
  PathFence(const std::string& root, const std::vector<std::string>& excluded);
  // False also for a path that does not exist (a dangling link).
  bool Admits(const std::string& hostPath) const;

  enum class Removal { kRemoved, kRefused, kFailed };
  // Removes the file name (one component) from hostFolder. A name that is
  // a link goes as a link, its target stays. kFailed leaves the reason in
  // errno.
  Removal RemoveFileIn(const std::string& hostFolder, const std::string& name) const;

  enum class Write { kWritten, kExists, kRefused, kFailed };
  // Writes data as the file name (one component) in hostFolder, in one
  // step as WriteFileAt does (options.noReplace: only when the name is
  // free, else kExists). kFailed says why in error (a folder that is not
  // there among the reasons).
  Write WriteFileIn(const std::string& hostFolder, const std::string& name, std::string_view data,
                    const AtomicWriteOptions& options, std::string& error) const;
  // Copies the regular file from (a path outside the fence's say, such as
  // a captured picture; noFollowSource refuses a link there) the same way.
  Write CopyFileIn(const std::string& from, const std::string& hostFolder, const std::string& name,
                   const AtomicWriteOptions& options, bool noFollowSource, std::string& error) const;

  // The same from a source held open for reading (from OpenFileIn, say);
  // fromPath names it in error texts only.
  Write CopyFileIn(int from, const std::string& fromPath, const std::string& hostFolder, const std::string& name,
                   const AtomicWriteOptions& options, std::string& error) const;

  // Begins the file name (one component) in hostFolder for content that
  // comes in pieces (an upload): the folder is judged and reached as for
  // WriteFileIn, and the file then written, published and abandoned
  // through out alone (BeginFileAt), relative to the folder reached.
  // kWritten: out is open.
  Write BeginFileIn(const std::string& hostFolder, const std::string& name, const AtomicWriteOptions& options,
                    PendingFile& out, std::string& error) const;

  // Appends data to the file name (one component) in hostFolder, making
  // it with mode (exactly, whatever the umask) when it is not there. The
  // name is opened without following a link: a link there, symbolic or
  // a second hard name of a file elsewhere, is kRefused and nothing is
  // written (a log in a folder another user can change must not write
  // into the file such a link names).
  Write AppendFileIn(const std::string& hostFolder, const std::string& name, std::string_view data, mode_t mode,
                     std::string& error) const;

  enum class Open { kOpened, kRefused, kFailed };
  // Opens the regular file name (one component) in hostFolder for
  // reading, the way a write reaches its folder: the file's canonical
  // path is judged (a link that stays inside is read as the file it
  // names), its folder reached from the root one real folder at a time,
  // and the file opened there by name without following a link. A folder
  // or file swapped for a link once judged is kRefused; kFailed says why
  // in error (not there, not a regular file, not readable).
  Open OpenFileIn(const std::string& hostFolder, const std::string& name, unique_fd& file, std::string& error) const;
  // The same for a file of the program's own making (a log): the name
  // itself is never followed, so a link there (symbolic, or a second
  // hard name of a file elsewhere) is kRefused whatever it names.
  Open OpenOwnFileIn(const std::string& hostFolder, const std::string& name, unique_fd& file,
                     std::string& error) const;

  // For a writer that comes back to a folder often (the logs, a line a
  // request): hostFolder judged and reached as for a write of name, and
  // handed over held open (kOpened), so that each later use goes by name
  // relative to it through the operations below, never by path again. A
  // folder swapped for a link later leads nothing elsewhere: the uses
  // stay in the folder reached.
  Open HoldFolder(const std::string& hostFolder, const std::string& name, unique_fd& folder, std::string& real,
                  std::string& error) const;
  // AppendFileIn and OpenOwnFileIn in a folder held open; folderPath
  // names it in error texts only.
  static Write AppendFileAt(int folder, const std::string& folderPath, const std::string& name,
                            std::string_view data, mode_t mode, std::string& error);
  static Open OpenOwnFileAt(int folder, const std::string& folderPath, const std::string& name, unique_fd& file,
                            std::string& error);

  // A folder whose path is too long to judge (deeper than PATH_MAX) is
  // kFailed with that reason ("File name too long"), not kRefused.

  // Test hook: each removal, write, append, begin and open calls it once
  // the folder has been judged and before it is reached, so that a test
  // can swap the folder for a link in that window.
  void SetJudgedHookForTests(std::function<void()> hook) { judged_ = std::move(hook); }

 private:
  enum class Reach { kReached, kRefused, kFailed };
  bool Excluded(const std::string& real) const;
  // Judges hostFolder and the name in it, then walks to the folder;
  // kFailed leaves the reason in errno.
  // hook: whether the test hook is called (once per use: a use that
  // tried the short way first has called it already).
  Reach ReachFolder(const std::string& hostFolder, const std::string& name, unique_fd& folder,
                    std::string& real, bool hook = true) const;
  // The end of an append, on the file opened for it: a regular file of
  // one name only, written whole.
  static Write AppendOpened(unique_fd& file, const std::string& path, std::string_view data, std::string& error);
  // Opens name in the folder reached without following it; own refuses
  // a second hard name as well.
  static Open OpenReached(int folder, const std::string& name, const std::string& path, bool own, unique_fd& file,
                          std::string& error);
  // Reaches hostFolder as ReachFolder does, then has write put name there
  // (given the folder reached and its canonical path).
  Write WriteIn(const std::string& hostFolder, const std::string& name, std::string& error,
                const std::function<Write(int folder, const std::string& real)>& write, bool hook = true) const;
  Open HoldFolder(const std::string& hostFolder, const std::string& name, unique_fd& folder, std::string& real,
                  std::string& error, bool hook) const;

  std::string root_;                   // canonical; empty admits nothing
  std::vector<std::string> excluded_;  // canonical
  std::function<void()> judged_;
};

// Bytes available to an unprivileged writer on the volume holding the
// path; false when the query fails.
bool FreeSpace(const std::string& hostPath, uint64_t& bytes);

// The longest file name, in bytes, the folder at hostFolder takes (255 on
// the usual file systems, and when the folder cannot be asked).
size_t LongestName(const std::string& hostFolder);

// The whole content of a regular file; false when it cannot be read.
bool ReadWholeFile(const std::string& hostPath, std::string& out);

// A host file read by offset, closed when it goes.
class File {
 public:
  // Opens a regular file for reading; false for anything else (a named
  // pipe, a socket, a device), which is never waited on.
  bool OpenRead(const std::string& hostPath);
  // The same for a caller that has just asked StatPath about the path:
  // a path not seen as a regular file is not opened at all.
  bool OpenRead(const std::string& hostPath, const FileInfo& seen);

  bool IsOpen() const { return static_cast<bool>(fd_); }
  // The size when it was opened (the type check reads it), -1 when closed.
  int64_t Size() const { return fd_ ? size_ : -1; }
  // Bytes read at the offset, 0 at the end, -1 on failure.
  ssize_t ReadAt(char* buffer, size_t size, int64_t offset) const;
  bool Close();

 private:
  bool KeepIfRegular();

  unique_fd fd_;
  int64_t size_ = 0;  // when fd_ was opened
};

}  // namespace platform::fs

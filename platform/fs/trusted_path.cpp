/*
 * Decides whether a file or folder may be trusted by walking its absolute path from "/" one name
 * at a time through O_PATH descriptors. Each folder's owner and write bits are judged before the
 * next name is looked up in it, and a symbolic link is followed by putting its target's names back
 * in front of the queue. Walk hands back the last folder's descriptor and the last name's lstat
 * data. ReadTrustedFile then judges the file, opens it relative to that descriptor, checks that it
 * is the same inode, and reads it; SecretReadersProblem is asked afterwards, and
 * ReadTrustedFirstLine chains all three. UntrustedFolderProblem reuses the walk for folders, where
 * a missing name is no refusal.
 */
#include "platform/fs/trusted_path.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <deque>
#include <vector>

#include "platform/process/shell_word.h"
#include "platform/unique_fd.h"

namespace platform::fs {

namespace {

using platform::process::ShellWord;

// Counts every link met in one Walk, including links reached through other links' targets; the
// 41st link fails the walk with ELOOP.
constexpr int kMostLinks = 40;  // as the kernel's own limit on a path

// Resolves the uid with the reentrant lookup into a 16 KiB buffer; on failure or no entry it
// returns "uid N", a prefix that Owner recognises so the number is not repeated.
std::string UserName(uid_t uid) {
  std::vector<char> buffer(16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  if (::getpwuid_r(uid, &pw, buffer.data(), buffer.size(), &found) == 0 && found) return found->pw_name;
  return "uid " + std::to_string(uid);
}

// Unlike UserName, the fallback is the bare number, e.g. "1001", so that "chown root:GROUP" advice
// still reads as a valid command.
std::string GroupName(gid_t gid) {
  std::vector<char> buffer(16384);
  struct group gr {};
  struct group* found = nullptr;
  if (::getgrgid_r(gid, &gr, buffer.data(), buffer.size(), &found) == 0 && found) return found->gr_name;
  return std::to_string(gid);
}

// Checks the effective group, then the supplementary groups; n is the count getgroups filled, and
// a failure (-1) or zero groups counts as not a member.
bool InGroup(gid_t gid) {
  if (gid == ::getegid()) return true;
  std::vector<gid_t> groups(NGROUPS_MAX + 1);
  const int n = ::getgroups(static_cast<int>(groups.size()), groups.data());
  return n > 0 && std::find(groups.begin(), groups.begin() + n, gid) != groups.begin() + n;
}

// The rule's owner test: root (uid 0) or this process's effective uid, not its real uid.
bool Trusted(uid_t owner) { return owner == 0 || owner == ::geteuid(); }

// Keeps only the permission, setuid, setgid and sticky bits as four octal digits, e.g. st_mode
// 0100644 gives "0644"; 8 bytes hold that and the terminator.
std::string Mode(const struct stat& st) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  return text;
}

// "nobody (uid 65534)", "root".
std::string Owner(const struct stat& st) {
  // Root shows only its name, and a "uid N" fallback is not repeated; any other user gets the uid
  // appended, e.g. "nobody (uid 65534)".
  const std::string name = UserName(st.st_uid);
  return name.rfind("uid ", 0) == 0 || st.st_uid == 0 ? name : name + " (uid " + std::to_string(st.st_uid) + ")";
}

// "owner nobody (uid 65534), mode 0777"
std::string OwnerAndMode(const struct stat& st) { return "owner " + Owner(st) + ", mode " + Mode(st); }

// Only the group and other write bits; the sticky bit is not considered here, so callers that
// allow a sticky folder test S_ISVTX themselves.
bool OthersMayWrite(const struct stat& st) { return (st.st_mode & (S_IWGRP | S_IWOTH)) != 0; }

// Every caller passes at least one non-zero bit, so the empty case never reaches the final "other
// users".
std::string Who(mode_t groupBits, mode_t otherBits) {
  return groupBits && otherBits ? "its group and other users" : groupBits ? "its group" : "other users";
}

// For a service user on root's file: the group the file needs, when the
// user is not in its group already.
std::string ServiceGroupFix(const struct stat& st, const std::string& file) {
  // When running as root, or when already in the file's group, 0640 already lets this process read
  // it, so no chown is suggested.
  if (::geteuid() == 0 || InGroup(st.st_gid)) return std::string();
  // Suggests this process's effective group as the file's group, so that the group read bit of
  // 0640 is what lets the service read it.
  return " and \"chown root:" + GroupName(::getegid()) + " " + file + "\"";
}

// The change that leaves a file of the running user's, or of root's for
// a service user, as the rule wants it.
std::string ModeFix(const struct stat& st, const std::string& path) {
  const std::string file = ShellWord(path);
  // A file not owned by root, or any file while this process is root, must be its owner's alone;
  // only root's file read by a non-root process gets 640.
  if (st.st_uid != 0 || ::geteuid() == 0) return "make it its owner's alone with \"chmod 600 " + file + "\"";
  return "let root alone write it, and root and its group read it, with \"chmod 640 " + file + "\"" +
         ServiceGroupFix(st, file);
}

// A folder on the way: root's or the running user's, written by its owner
// alone unless the sticky bit keeps every name there its owner's.
std::string WayFolderProblem(const std::string& folder, const struct stat& st, const std::string& subject) {
  // The owner test comes first, so a folder of another user is refused for its owner even when its
  // mode is fine.
  if (!Trusted(st.st_uid))
    return subject + " lies in " + folder + ", a folder of another user of this machine (" + OwnerAndMode(st) +
           "), who could put something of their own in its place: give the folder to the user this program runs "
           "as with \"chown " + RunningUserName() + " " + ShellWord(folder) + "\", or keep it elsewhere";
  // Group or other write is allowed only with the sticky bit; names in such a folder are then
  // judged as they are met, links by their owner in Walk.
  if (OthersMayWrite(st) && !(st.st_mode & S_ISVTX))
    return subject + " lies in " + folder + ", a folder that " + Who(st.st_mode & S_IWGRP, st.st_mode & S_IWOTH) +
           " may write (" + OwnerAndMode(st) + "), who could put something of their own in its place: \"chmod go-w " +
           ShellWord(folder) + "\"";
  return std::string();
}

std::string Join(const std::string& folder, const std::string& name) {
  // Avoids "//name" when the folder is the root.
  return folder == "/" ? "/" + name : folder + "/" + name;
}

// Result of Walk. holder, holderPath, name and st are filled only for kReached; result stays
// kFailed unless set otherwise, so an early return with only said set is a failure.
struct Walked {
  enum Result { kReached, kMissing, kRefused, kFailed } result = kFailed;
  unique_fd holder;     // O_PATH, the folder that holds name (kReached)
  std::string holderPath;
  bool holderOpen = false;  // others may write the holder (its sticky bit set)
  std::string name;     // the last name ("." for "/" itself)
  struct stat st {};    // the last name, no link
  std::string said;     // kRefused: the refusal; kFailed: why
};

// One judged folder on the way. Walk keeps them as a stack from "/" down to the folder where the
// next name is looked up, and ".." pops it.
struct Level {
  unique_fd fd;
  std::string path;
  bool open = false;  // others may write it (sticky)
};

// Empty names (from "//" or a trailing slash) and "." are dropped, while ".." is kept for Walk.
// For example, "/usr//lib/./x" gives usr, lib, x. With front set, a link target's names go before
// the names still to walk.
void Split(const std::string& path, std::deque<std::string>& into, bool front) {
  std::vector<std::string> names;
  size_t at = 0;
  // The test uses <= so that the name after the last slash is taken; a trailing slash yields an
  // empty name, which is dropped.
  while (at <= path.size()) {
    const size_t slash = std::min(path.find('/', at), path.size());
    std::string name = path.substr(at, slash - at);
    if (!name.empty() && name != ".") names.push_back(std::move(name));
    at = slash + 1;
  }
  if (front)
    into.insert(into.begin(), names.begin(), names.end());
  else
    into.insert(into.end(), names.begin(), names.end());
}

// Opens the folder without following a link and compares its device and inode with what fstatat
// saw just before, so the folder that was judged is the one that is used.
bool OpenLevel(int at, const char* name, const std::string& path, const struct stat& seen, Level& level,
               std::string& why) {
  level.fd.reset(::openat(at, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (!level.fd || ::fstat(level.fd.get(), &st) != 0) {
    why = path + ": " + std::strerror(errno);
    return false;
  }
  if (st.st_dev != seen.st_dev || st.st_ino != seen.st_ino) {
    // The name was replaced between the look and the open; the walk stops instead of going on
    // through an unjudged folder.
    why = path + " changed while it was looked at";
    return false;
  }
  level.path = path;
  // Kept for links met in this folder: only there must a link's owner be root or the running user.
  level.open = OthersMayWrite(st);
  return true;
}

// From "/" down the path, each folder judged before the next name is
// looked up in it; links followed as they are met (their targets walked
// and judged as well). missingIsFine: a name that is not there ends the
// walk with kMissing, else with kFailed ("no such file").
Walked Walk(const std::string& given, const std::string& subject, bool missingIsFine) {
  Walked w;
  std::string path = given;
  // An empty path is a failure (kFailed), not a missing name, even with missingIsFine.
  if (path.empty()) {
    w.said = "no such file";
    return w;
  }
  // A relative path is made absolute from the current directory, so that every folder from "/" is
  // judged as well.
  if (path[0] != '/') {
    char cwd[PATH_MAX];
    if (!::getcwd(cwd, sizeof cwd)) {
      w.said = std::strerror(errno);
      return w;
    }
    path = std::string(cwd) + "/" + path;
  }
  std::deque<std::string> rest;
  Split(path, rest, false);
  std::vector<Level> levels;
  // Restarts the stack at "/", which is judged like any folder. It is used at the start and for
  // each absolute link target; on failure w.said is set, and w.result is set too for a refusal.
  auto root = [&]() {
    levels.clear();
    Level top;
    struct stat st {};
    if (::stat("/", &st) != 0 || !OpenLevel(AT_FDCWD, "/", "/", st, top, w.said)) return false;
    if (std::string refused = WayFolderProblem("/", st, subject); !refused.empty()) {
      w.result = Walked::kRefused;
      w.said = refused;
      return false;
    }
    levels.push_back(std::move(top));
    return true;
  };
  if (!root()) return w;
  int links = 0;
  // name stays "." when nothing follows "/", so the holder is "/" and st describes "/" itself.
  std::string name = ".";
  struct stat st {};
  // With no names left, the walk ends on the current folder, so st must describe that folder; the
  // same refresh follows ".." and links below.
  if (rest.empty() && ::fstatat(levels.back().fd.get(), ".", &st, AT_SYMLINK_NOFOLLOW) != 0) {
    w.said = std::strerror(errno);
    return w;
  }
  while (!rest.empty()) {
    name = rest.front();
    rest.pop_front();
    // ".." pops back to a folder already judged instead of looking the name up; at "/" it stays at
    // "/".
    if (name == "..") {
      if (levels.size() > 1) levels.pop_back();
      name = ".";
      if (rest.empty() && ::fstatat(levels.back().fd.get(), ".", &st, AT_SYMLINK_NOFOLLOW) != 0) {
        w.said = std::strerror(errno);
        return w;
      }
      continue;
    }
    Level& here = levels.back();
    const std::string at = Join(here.path, name);
    // Does not follow links, so a link is seen and judged as itself.
    if (::fstatat(here.fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      // A missing name at any depth ends the walk with kMissing, so a folder whose parents do not
      // exist yet is no refusal.
      if (errno == ENOENT && missingIsFine) {
        w.result = Walked::kMissing;
        return w;
      }
      // A missing last name reads "no such file", and a missing name on the way names the folder,
      // e.g. "no such folder /srv/a". Other errors get a path prefix only for names on the way,
      // since the caller names the file itself.
      w.said = errno == ENOENT ? (rest.empty() ? "no such file" : "no such folder " + at)
                               : (rest.empty() ? "" : at + ": ") + std::strerror(errno);
      return w;
    }
    if (S_ISLNK(st.st_mode)) {
      // In a folder every user may write, only the link's owner can
      // replace it: root or the running user, as for a file there.
      if (here.open && !Trusted(st.st_uid)) {
        w.result = Walked::kRefused;
        w.said = subject + " is reached through the link " + at + " of another user of this machine (" +
                 OwnerAndMode(st) + "), in " + here.path + ", a folder every user may write, who could lead it "
                 "elsewhere: name the file the link leads to instead";
        return w;
      }
      if (++links > kMostLinks) {
        w.said = std::strerror(ELOOP);
        return w;
      }
      // The buffer is PATH_MAX+1 bytes but at most PATH_MAX are read; readlinkat does not
      // terminate the text, so n gives its length.
      std::vector<char> target(PATH_MAX + 1);
      const ssize_t n = ::readlinkat(here.fd.get(), name.c_str(), target.data(), target.size() - 1);
      if (n < 0) {
        w.said = at + ": " + std::strerror(errno);
        return w;
      }
      const std::string to(target.data(), static_cast<size_t>(n));
      // An absolute target restarts at "/" and judges it again; a relative target continues in the
      // folder that holds the link.
      if (!to.empty() && to[0] == '/' && !root()) return w;
      // For example, if /a/b is a link to "x/y" and the path is /a/b/c, the walk continues through
      // /a/x/y/c.
      Split(to, rest, true);
      name = ".";
      // A target made only of "/" or "." leaves no names, so the walk ends on the current folder
      // and needs its stat.
      if (rest.empty() && ::fstatat(levels.back().fd.get(), ".", &st, AT_SYMLINK_NOFOLLOW) != 0) {
        w.said = std::strerror(errno);
        return w;
      }
      continue;
    }
    // The last name is neither opened nor judged as a folder on the way; the caller judges it as
    // the file or folder itself.
    if (rest.empty()) break;
    if (!S_ISDIR(st.st_mode)) {
      w.said = at + " is not a folder";
      return w;
    }
    // Judged before it is opened, so nothing is looked up inside a folder the rule refuses.
    if (std::string refused = WayFolderProblem(at, st, subject); !refused.empty()) {
      w.result = Walked::kRefused;
      w.said = refused;
      return w;
    }
    Level next;
    // Passes the st just judged, so OpenLevel can confirm it opened that same folder.
    if (!OpenLevel(here.fd.get(), name.c_str(), at, st, next, w.said)) return w;
    levels.push_back(std::move(next));
  }
  Level& holder = levels.back();
  w.result = Walked::kReached;
  w.holderPath = holder.path;
  w.holderOpen = holder.open;
  // The holder's descriptor moves into the result; the other levels close when levels goes out of
  // scope.
  w.holder = std::move(holder.fd);
  w.name = name;
  w.st = st;
  return w;
}

// The file's owner and who may write it, before anything is read.
std::string FileProblem(const std::string& path, const struct stat& st, const std::string& holds) {
  // Judges the owner and then the write bits; read bits are left to SecretReadersProblem, which
  // the caller asks once it knows the file holds a secret.
  const std::string file = ShellWord(path);
  if (!Trusted(st.st_uid)) {
    std::string fix = "give it to the user this program runs as with \"chown " + RunningUserName() + " " + file + "\"";
    // 066 is the group and other read and write bits; chmod 600 is added only when any of them is
    // set.
    if (st.st_mode & 066) fix += " and \"chmod 600 " + file + "\"";
    return path + " holds " + holds + " and belongs to another user of this machine (" + OwnerAndMode(st) +
           "), who can change it at will: " + fix;
  }
  if (OthersMayWrite(st))
    return path + " holds " + holds + ", and its mode " + Mode(st) + " lets " +
           Who(st.st_mode & S_IWGRP, st.st_mode & S_IWOTH) +
           " write it, who could change what this program does: " + ModeFix(st, path);
  return std::string();
}

}  // namespace

// Names the effective user, the same one that Trusted compares owners with.
std::string RunningUserName() { return UserName(::geteuid()); }

TrustedFile ReadTrustedFile(const std::string& path, const std::string& holds) {
  TrustedFile file;
  // The path is its own subject in refusals, and a missing name is a failure here, so kMissing
  // cannot occur.
  Walked w = Walk(path, path, false);
  if (w.result != Walked::kReached) {
    // Only a kRefused walk makes a refusal; for kFailed, said is the reason that follows "cannot
    // read FILE: ".
    file.refused = w.result == Walked::kRefused;
    file.said = w.said;
    return file;
  }
  if (S_ISDIR(w.st.st_mode)) {
    file.said = "it is a folder";
    return file;
  }
  if (!S_ISREG(w.st.st_mode)) {
    file.said = "it is not a regular file";
    return file;
  }
  if (std::string refused = FileProblem(path, w.st, holds); !refused.empty()) {
    file.refused = true;
    file.said = refused;
    return file;
  }
  // Opens the file relative to the folder the walk judged, and O_NOFOLLOW makes a link swapped in
  // since fail instead of being followed.
  unique_fd fd(::openat(w.holder.get(), w.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
  if (!fd) {
    file.said = std::strerror(errno);
    // Adds what a fix needs, e.g. "Permission denied (owner root, group G, mode 0600; this program
    // runs as U: ...)".
    if (errno == EACCES) {
      const struct stat& st = w.st;
      file.said += " (owner " + Owner(st) + ", group " + GroupName(st.st_gid) + ", mode " + Mode(st) +
                   "; this program runs as " + RunningUserName();
      if (st.st_uid == 0 && ::geteuid() != 0)
        file.said += ": for a service that runs as " + RunningUserName() + ", \"chown root:" +
                     GroupName(::getegid()) + " " + ShellWord(path) + "\" with \"chmod 640 " + ShellWord(path) + "\"";
      file.said += ")";
    }
    return file;
  }
  if (::fstat(fd.get(), &file.st) != 0) {
    file.said = std::strerror(errno);
    return file;
  }
  // Comparing with the walk's lstat data catches a file replaced between the look and the open.
  if (file.st.st_dev != w.st.st_dev || file.st.st_ino != w.st.st_ino) {
    file.said = "it changed while it was looked at";
    return file;
  }
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    // A read error discards any partial text, so text holds content only when read is true.
    if (n < 0) {
      if (errno == EINTR) continue;
      file.said = std::strerror(errno);
      file.text.clear();
      return file;
    }
    if (n == 0) break;
    file.text.append(buffer, static_cast<size_t>(n));
  }
  file.read = true;
  return file;
}

std::string SecretReadersProblem(const std::string& path, const struct stat& st, const std::string& holds) {
  // Masks read and write bits for the group and for others; execute bits are ignored.
  mode_t group = st.st_mode & (S_IRGRP | S_IWGRP), others = st.st_mode & (S_IROTH | S_IWOTH);
  // Root's file may be read by its group: the service's own.
  if (st.st_uid == 0 && ::geteuid() != 0) group = 0;
  if (group == 0 && others == 0) return std::string();
  // For example, root's 0644 file read by a non-root process: the group bits are cleared, others
  // still have read, and the message says "lets other users read it" with the chmod 640 fix.
  const bool read = (group | others) & (S_IRGRP | S_IROTH), write = (group | others) & (S_IWGRP | S_IWOTH);
  const std::string what = read && write ? "read and write" : read ? "read" : "write";
  return path + " holds " + holds + ", and its mode " + Mode(st) + " lets " + Who(group, others) + " " + what +
         " it: " + ModeFix(st, path);
}

// Cuts at the first "\r" or "\n", or takes the whole text if there is neither, e.g. "abc\r\ndef"
// gives "abc".
bool FirstLineOf(const std::string& text, std::string& line, std::string& why) {
  if (text.empty()) {
    why = "the file is empty";
    return false;
  }
  line = text.substr(0, text.find_first_of("\r\n"));
  if (line.empty()) {
    why = "its first line is empty";
    return false;
  }
  return true;
}

// Order matters: a refusal comes first, then the readers check (only if the file was read), then a
// read failure or an empty first line, as "cannot read WHAT PATH: why".
bool ReadTrustedFirstLine(const std::string& path, const std::string& what, const std::string& holds,
                          std::string& line, std::string& error) {
  const TrustedFile file = ReadTrustedFile(path, holds);
  if (file.refused) {
    error = what + " " + file.said;
    return false;
  }
  if (file.read) {
    if (std::string refused = SecretReadersProblem(path, file.st, holds); !refused.empty()) {
      error = what + " " + refused;
      return false;
    }
  }
  // When the file was read, file.said is empty, so why is empty unless FirstLineOf fails.
  std::string why = file.said;
  if (file.read && !FirstLineOf(file.text, line, why)) why += " (its first line is " + holds + ")";
  if (!why.empty()) {
    error = "cannot read " + what + " " + path + ": " + why;
    return false;
  }
  return true;
}

std::string UntrustedFolderProblem(const std::string& path, FolderUse use, const std::string& subject) {
  const Walked w = Walk(path, subject, true);
  // A missing folder, or a missing folder above it, is no refusal; the folders on the way that
  // exist were judged by Walk.
  if (w.result == Walked::kMissing) return std::string();
  if (w.result == Walked::kRefused) return w.said;
  // What cannot be looked at is said by whatever makes or opens it.
  if (w.result != Walked::kReached || !S_ISDIR(w.st.st_mode)) return std::string();
  std::string named = path;
  while (named.size() > 1 && named.back() == '/') named.pop_back();
  const std::string folder = ShellWord(named);
  if (!Trusted(w.st.st_uid))
    return subject + " belongs to another user of this machine (" + OwnerAndMode(w.st) +
           "), who can read and change what it holds: give it to the user this program runs as with \"chown " +
           RunningUserName() + " " + folder + "\"";
  // The owner test applies to both uses, but the write test only to kShared; a sticky shared
  // folder is allowed, as it is on the way.
  if (use == FolderUse::kShared && OthersMayWrite(w.st) && !(w.st.st_mode & S_ISVTX))
    return subject + " may be written by " + Who(w.st.st_mode & S_IWGRP, w.st.st_mode & S_IWOTH) + " (" +
           OwnerAndMode(w.st) + "), who could change what it holds: \"chmod go-w " + folder + "\"";
  return std::string();
}

}  // namespace platform::fs

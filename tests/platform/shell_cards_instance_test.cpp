// The platform stand-ins the screens use: the shell opener (an argument
// list, never a shell), storage cards under a card root with their
// watcher and test switch, the idle-timer command, and the single
// instance (a lock the kernel drops with its holder, a socket to the
// first instance).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/cards/storage_cards.h"
#include "platform/instance/single_instance.h"
#include "platform/power/idle_timer.h"
#include "platform/shell/shell_opener.h"
#include "support/test_support.h"

namespace {

constexpr auto kBound = std::chrono::seconds(30);

// Waits until a file holds at least n lines.
std::string WaitForLines(const std::string& path, size_t n) {
  const auto deadline = std::chrono::steady_clock::now() + kBound;
  while (std::chrono::steady_clock::now() < deadline) {
    std::error_code ec;
    if (std::filesystem::exists(path, ec)) {
      std::string text = qxtest::readFile(path);
      if (static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) >= n) return text;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return qxtest::readFile(path);
}

TEST(ShellOpener, TheTargetIsOneArgumentWhateverItHolds) {
  qxtest::TempDir dir;
  const std::string record = dir.file("opened");
  // A recorder in place of xdg-open: it writes its last argument.
  platform::shell::CommandOpener opener({"/bin/sh", "-c", "printf '%s\\n' \"$1\" >> \"$0\"", record});
  const std::vector<std::string> targets = {"http://127.0.0.1:8080/a b", "x; touch " + dir.file("pwned"),
                                            "$(touch " + dir.file("pwned") + ")", "-n"};
  std::string expected, error;
  for (const std::string& t : targets) {
    ASSERT_TRUE(opener.Open(t, error)) << error;
    expected += t + "\n";
    EXPECT_EQ(WaitForLines(record, std::count(expected.begin(), expected.end(), '\n')), expected);
  }
  EXPECT_FALSE(std::filesystem::exists(dir.file("pwned")));

  platform::shell::CommandOpener missing({dir.file("no-such-opener")});
  EXPECT_FALSE(missing.Open("x", error));
  EXPECT_NE(error.find("could not start"), std::string::npos) << error;
  platform::shell::CommandOpener none(std::vector<std::string>{});
  EXPECT_FALSE(none.Open("x", error));
}

// The program blocks SIGTERM and SIGINT in every thread (its signal
// thread takes them) and ignores SIGPIPE; what it opens must not inherit
// that, or a browser started through xdg-open could not be stopped.
TEST(ShellOpener, TheOpenerStartsWithNoSignalBlockedOrIgnored) {
  qxtest::TempDir dir;
  const std::string record = dir.file("signals");
  sigset_t stop, before;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &stop, &before), 0);
  struct sigaction ignore {}, previous {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGPIPE, &ignore, &previous), 0);
  // cp copies its own status (a shell would clear the mask itself).
  platform::shell::CommandOpener opener({"cp", "/proc/self/status"});
  std::string error;
  const bool opened = opener.Open(record, error);
  sigaction(SIGPIPE, &previous, nullptr);
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  ASSERT_TRUE(opened) << error;

  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + kBound;
  while ((text = qxtest::readFile(record)).find("SigCgt:") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  auto mask = [&](const std::string& name) {
    const size_t at = text.find(name + ":");
    return at == std::string::npos ? ~0ull : std::stoull(text.substr(at + name.size() + 1), nullptr, 16);
  };
  const unsigned long long bit = 1ull << (SIGPIPE - 1);
  EXPECT_EQ(mask("SigBlk"), 0u) << text;
  EXPECT_EQ(mask("SigIgn") & bit, 0u) << text;
}

TEST(StorageCards, CardsAreRealFoldersUnderTheRootAndChangesAreReported) {
  qxtest::TempDir dir;
  const std::string root = dir.file("cards");
  std::filesystem::create_directories(root + "/Storage Card");
  std::filesystem::create_directories(root + "/Another");
  std::filesystem::create_directories(dir.file("outside"));
  std::filesystem::create_symlink(dir.file("outside"), root + "/Linked");
  qxtest::writeFile(root + "/file.txt", "x");
  platform::cards::StorageCards cards(root);
  EXPECT_EQ(cards.List(), (std::vector<std::string>{"Another", "Storage Card"}));
  EXPECT_TRUE(platform::cards::StorageCards("").List().empty());
  EXPECT_TRUE(platform::cards::StorageCards(dir.file("missing")).List().empty());

  std::mutex mutex;
  std::condition_variable cv;
  std::vector<int> codes;
  std::string error;
  ASSERT_TRUE(cards.Watch(
      [&](int code) {
        std::lock_guard lock(mutex);
        codes.push_back(code);
        cv.notify_all();
      },
      error))
      << error;
  auto waitFor = [&](size_t n) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, kBound, [&] { return codes.size() >= n; });
  };
  std::filesystem::create_directories(root + "/New Card");
  ASSERT_TRUE(waitFor(1));
  qxtest::writeFile(root + "/not-a-card", "x");  // files are no drives
  std::filesystem::remove(root + "/New Card");
  ASSERT_TRUE(waitFor(2));
  cards.Notify(platform::cards::kDriveAdded);  // the test switch
  ASSERT_TRUE(waitFor(3));
  cards.Stop();
  std::lock_guard lock(mutex);
  EXPECT_EQ(codes, (std::vector<int>{platform::cards::kDriveAdded, platform::cards::kDriveRemoved,
                                     platform::cards::kDriveAdded}));
}

TEST(IdleTimer, ResetRunsTheConfiguredCommandOrNothing) {
  qxtest::TempDir dir;
  platform::power::IdleTimer timer({"/bin/sh", "-c", "echo reset >> \"$0\"", dir.file("resets")});
  EXPECT_TRUE(timer.Reset());
  EXPECT_TRUE(timer.Reset());
  EXPECT_EQ(qxtest::readFile(dir.file("resets")), "reset\nreset\n");
  EXPECT_FALSE(platform::power::IdleTimer({"/bin/false"}).Reset());
  EXPECT_TRUE(platform::power::IdleTimer().Reset());
  EXPECT_FALSE(platform::power::IdleTimer().Configured());
}

TEST(SingleInstance, ASecondStartFindsTheFirstAndALockLeftByACrashBlocksNothing) {
  using platform::instance::Claim;
  qxtest::TempDir dir;
  const std::string folder = dir.file("data");
  std::string error;
  ASSERT_TRUE(std::filesystem::create_directory(folder));

  // A holder that dies without cleaning up: lock file and socket stay.
  const pid_t crashed = fork();
  ASSERT_GE(crashed, 0);
  if (crashed == 0) {
    platform::instance::SingleInstance holder;
    std::string e;
    if (holder.Acquire(folder, e) != Claim::kFirst || !holder.Listen([] { return true; }, e)) _exit(3);
    raise(SIGKILL);
  }
  int status = 0;
  ASSERT_EQ(waitpid(crashed, &status, 0), crashed);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the holder did not get as far as its crash";
  EXPECT_TRUE(std::filesystem::exists(folder + "/" + platform::instance::kLockFile));
  EXPECT_TRUE(std::filesystem::exists(folder + "/" + platform::instance::kSocketFile));

  platform::instance::SingleInstance first;
  ASSERT_EQ(first.Acquire(folder, error), Claim::kFirst) << error;
  std::atomic<int> raised{0};
  std::atomic<bool> window{true};
  ASSERT_TRUE(first.Listen(
                  [&] {
                    ++raised;
                    return window.load();
                  },
                  error))
      << error;
  struct stat st;
  ASSERT_EQ(stat((folder + "/" + platform::instance::kSocketFile).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 077, 0u) << "only the user reaches the socket";

  // The holder names its process; a second start asks it for its window,
  // and is told whether there was one; one that does not ask is told at
  // once who holds the folder, and nothing is asked of the holder.
  const std::string self = "process " + std::to_string(getpid()) + " (";
  platform::instance::SingleInstance second;
  EXPECT_EQ(second.Acquire(folder, error), Claim::kRaisedOther) << error;
  EXPECT_EQ(raised.load(), 1);
  EXPECT_EQ(second.Holder().rfind(self, 0), 0u) << second.Holder();
  window = false;
  EXPECT_EQ(second.Acquire(folder, error), Claim::kOtherHasNoWindow) << error;
  EXPECT_EQ(raised.load(), 2);
  platform::instance::ClaimOptions quiet;
  quiet.askToRaise = false;
  EXPECT_EQ(second.Acquire(folder, error, quiet), Claim::kHeld);
  EXPECT_EQ(raised.load(), 2);
  EXPECT_EQ(second.Holder().rfind(self, 0), 0u) << second.Holder();
  EXPECT_NE(error.find(self), std::string::npos) << error;

  // A holder that does not answer (still starting, or hung).
  first.Stop();
  platform::instance::SingleInstance mute;
  ASSERT_EQ(mute.Acquire(folder, error), Claim::kFirst) << error;
  platform::instance::SingleInstance third;
  platform::instance::ClaimOptions brief;
  brief.attempts = 3;
  brief.pause = std::chrono::milliseconds(10);
  EXPECT_EQ(third.Acquire(folder, error, brief), Claim::kHeld);
  EXPECT_NE(error.find(self), std::string::npos) << error;
  EXPECT_NE(error.find("does not answer"), std::string::npos) << error;
}

// The folder is made by whoever sets the device up, with its modes: one
// that is missing is refused, never made here with whatever the umask
// leaves (000: open to every user for renaming what it holds).
TEST(SingleInstance, AMissingFolderIsRefusedNotMade) {
  using platform::instance::Claim;
  qxtest::TempDir dir;
  struct Umask {
    mode_t old = ::umask(0);
    ~Umask() { ::umask(old); }
  } open;
  const std::string folder = dir.file("Program Files/Dovemark");
  platform::instance::SingleInstance instance;
  std::string error;
  EXPECT_EQ(instance.Acquire(folder + "/", error), Claim::kMissing);
  EXPECT_EQ(error, folder + " is missing");
  EXPECT_FALSE(std::filesystem::exists(dir.file("Program Files")));
}

// A lock file that is not the program's own is refused before anything
// is written to it, with the fix: a symbolic link, another user's file,
// and a second name of a file elsewhere (root would otherwise cut that
// file short and write its number there).
TEST(SingleInstance, ALockFileNotOfItsOwnIsRefusedWithTheFix) {
  using platform::instance::Claim;
  qxtest::TempDir dir;
  const std::string folder = dir.file("data"), lock = folder + "/" + platform::instance::kLockFile;
  const std::string elsewhere = dir.file("someone's file");
  struct Case {
    const char* what;
    bool needsRoot;
    std::function<void()> plant;
    std::string says;
  };
  const Case cases[] = {
      {"a symbolic link", false, [&] { ASSERT_EQ(::symlink(elsewhere.c_str(), lock.c_str()), 0); },
       lock + " is a symbolic link, not a lock file of this program's own"},
      {"a second name", false, [&] { ASSERT_EQ(::link(elsewhere.c_str(), lock.c_str()), 0); },
       lock + " has 2 names (a hard link to it elsewhere)"},
      {"another user's", true,
       [&] {
         qxtest::writeFile(lock, "their own\n");
         ASSERT_EQ(::chown(lock.c_str(), 65534, 65534), 0);
       },
       lock + " belongs to another user of this machine (uid 65534)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.needsRoot && !qxtest::isRoot()) {
      std::printf("skipped \"%s\": changing a file's owner needs root\n", c.what);
      continue;
    }
    std::filesystem::remove_all(folder);
    ASSERT_TRUE(std::filesystem::create_directory(folder));
    qxtest::writeFile(elsewhere, "their own\n");
    c.plant();
    platform::instance::SingleInstance instance;
    std::string error;
    // The folder as a setting names it, with its trailing "/".
    EXPECT_EQ(instance.Acquire(folder + "/", error), Claim::kFailed);
    EXPECT_NE(error.find(c.says), std::string::npos) << error;
    EXPECT_NE(error.find("remove it (\"rm " + lock + "\"), and the next start makes a lock file of its own"),
              std::string::npos)
        << error;
    EXPECT_EQ(error.find("//"), std::string::npos) << error;
    EXPECT_EQ(qxtest::readFile(elsewhere), "their own\n");
    if (!std::filesystem::is_symlink(lock)) {
      EXPECT_EQ(qxtest::readFile(lock), "their own\n");
    }
    EXPECT_FALSE(std::filesystem::exists(folder + "/" + platform::instance::kSocketFile));
  }
}

// The number in the lock file names the holder only when that process is
// alive and holds the lock: one written by someone else (the machine's
// first process, or the asking process itself) is "another process".
TEST(SingleInstance, TheHolderIsNamedOnlyWhenItHoldsTheLock) {
  using platform::instance::Claim;
  qxtest::TempDir dir;
  const std::string folder = dir.file("data"), lock = folder + "/" + platform::instance::kLockFile;
  ASSERT_TRUE(std::filesystem::create_directory(folder));
  int ready[2], done[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(done), 0);
  const pid_t holder = fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    ::close(ready[0]);
    ::close(done[1]);
    platform::instance::SingleInstance instance;
    std::string e;
    const char held = instance.Acquire(folder, e) == Claim::kFirst ? 'y' : 'n';
    (void)!::write(ready[1], &held, 1);
    char any;
    (void)!::read(done[0], &any, 1);  // until the test ends it
    _exit(0);
  }
  ::close(ready[1]);
  ::close(done[0]);
  // The holder ends with the test, whichever way it ends.
  struct Ending {
    int done, ready;
    pid_t holder;
    ~Ending() {
      ::close(done);
      ::close(ready);
      int status = 0;
      ::waitpid(holder, &status, 0);
    }
  } ending{done[1], ready[0], holder};
  char held = 0;
  ASSERT_EQ(::read(ready[0], &held, 1), 1);
  ASSERT_EQ(held, 'y');
  const struct {
    std::string written;
    std::string holder;
  } cases[] = {
      {std::to_string(holder) + "\n", "process " + std::to_string(holder) + " ("},
      {"1\n", "another process"},
      {std::to_string(getpid()) + "\n", "another process"},
      {"", "another process"},
      {"99999999999\n", "another process"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.written);
    qxtest::writeFile(lock, c.written);
    platform::instance::SingleInstance second;
    platform::instance::ClaimOptions quiet;
    quiet.askToRaise = false;
    std::string error;
    EXPECT_EQ(second.Acquire(folder, error, quiet), Claim::kHeld);
    EXPECT_EQ(second.Holder().rfind(c.holder, 0), 0u) << second.Holder();
    EXPECT_EQ(error.rfind(c.holder, 0), 0u) << error;
  }
}

// Only the user's own program is believed to answer on the socket: one
// of another user's in its place (the folder held meanwhile) that says
// its window came forward does not end the second start.
TEST(SingleInstance, AnAnswerFromAnotherUsersSocketIsNotBelieved) {
  using platform::instance::Claim;
  if (!qxtest::isRoot()) GTEST_SKIP() << "answering as another user (uid 65534) needs root";
  qxtest::TempDir dir;
  const std::string folder = dir.file("data"), socketPath = folder + "/" + platform::instance::kSocketFile;
  ASSERT_TRUE(std::filesystem::create_directory(folder));
  platform::instance::SingleInstance first;
  std::string error;
  ASSERT_EQ(first.Acquire(folder, error), Claim::kFirst) << error;  // holds, does not listen
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t stranger = fork();
  ASSERT_GE(stranger, 0);
  if (stranger == 0) {
    ::close(ready[0]);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socketPath.c_str());
    const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    // The socket's credentials are those of the listen.
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0 || ::listen(listener, 4) != 0)
      _exit(3);
    (void)!::write(ready[1], "y", 1);
    for (;;) {
      const int peer = ::accept(listener, nullptr, nullptr);
      if (peer < 0) continue;
      char request[16];
      (void)!::read(peer, request, sizeof request);
      (void)!::write(peer, "ok\n", 3);
      ::close(peer);
    }
  }
  ::close(ready[1]);
  struct Ending {
    pid_t stranger;
    int ready;
    ~Ending() {
      ::kill(stranger, SIGKILL);
      ::waitpid(stranger, nullptr, 0);
      ::close(ready);
    }
  } ending{stranger, ready[0]};
  char listening = 0;
  ASSERT_EQ(::read(ready[0], &listening, 1), 1);
  platform::instance::SingleInstance second;
  platform::instance::ClaimOptions brief;
  brief.attempts = 3;
  brief.pause = std::chrono::milliseconds(10);
  EXPECT_EQ(second.Acquire(folder, error, brief), Claim::kHeld) << error;
  EXPECT_NE(error.find("does not answer"), std::string::npos) << error;
}

}  // namespace

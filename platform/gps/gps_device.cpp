/*
 * Supplies positions from an NMEA source (a recorded file, a FIFO or a serial line) or from a gpsd
 * server over TCP. Each source runs its own thread that splits input into lines, parses them, puts
 * the result in a PositionStore and calls onNewLocation. Readers take the latest result with
 * ReadPosition. For a recorded file the thread waits after each sentence until it has been read,
 * and can pace sentences by their fix times scaled by replaySpeed. Close sets stop_, signals the
 * eventfd so poll returns, wakes the store's waiter and joins the thread. The file also parses
 * gpsd TPV JSON lines and picks a device from a setting string.
 */
#include "platform/gps/gps_device.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <map>

#include "platform/gps/nmea.h"
#include "platform/net/tcp_socket.h"

namespace platform::gps {

namespace {

// The longest gap a paced replay waits for between two sentences.
constexpr int64_t kMaxPaceMs = 10000;
// A gpsd line longer than this is dropped (TPV reports are a few hundred
// bytes; SKY reports with many satellites can be a few kilobytes).
constexpr size_t kMaxGpsdLine = 16384;

// Reads errno, so it must be called before anything else can change errno.
std::string Reason(const std::string& what) { return what + ": " + std::strerror(errno); }

// Any rate not listed gives B0, which Open reports as an unsupported serial speed.
speed_t BaudConstant(int baud) {
  switch (baud) {
    case 4800: return B4800;
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    default: return B0;
  }
}

// Adds 1 to the eventfd counter. Nothing reads it back, so every later wait on it returns at once,
// which is what keeps a stopped loop from blocking again.
void Signal(const unique_fd& wake) {
  const uint64_t one = 1;
  if (wake) (void)!::write(wake.get(), &one, sizeof one);
}

// Waits for fd to be readable, or the wake descriptor, up to limitMs (-1:
// no limit). 1 readable, 0 time-out, -1 woken or failed.
int WaitReadable(int fd, int wake, int limitMs) {
  // The wake descriptor comes first, so its POLLIN is seen even when fd is readable too. With a
  // negative fd only wake is polled, which makes a sleep that Close can cut short.
  pollfd fds[2] = {{wake, POLLIN, 0}, {fd, POLLIN, 0}};
  const int count = fd >= 0 ? 2 : 1;
  for (;;) {
    const int r = ::poll(fds, count, limitMs);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 || (fds[0].revents & POLLIN)) return -1;
    if (r == 0) return 0;
    return 1;
  }
}

// Splits what arrives into lines; a line longer than limit is dropped
// whole (up to its end).
class LineSplitter {
 public:
  // Delivers each line without its '\n'; a '\r' before it is kept. For example, with limit 4,
  // "abcdef\nxy\n" drops "abcdef" and delivers "xy".
  explicit LineSplitter(size_t limit) : limit_(limit) {}
  template <typename F>
  void Feed(const char* data, size_t size, F&& onLine) {
    for (size_t i = 0; i < size; ++i) {
      const char c = data[i];
      if (c == '\n') {
        if (!overlong_) onLine(line_);
        line_.clear();
        overlong_ = false;
        continue;
      }
      if (overlong_) continue;
      // A line of exactly limit characters is kept; the next character before '\n' marks the line
      // overlong and discards it.
      if (line_.size() >= limit_) {
        overlong_ = true;
        line_.clear();
        continue;
      }
      line_ += c;
    }
  }
  // What is left without a line end (a replay's last line).
  std::string Rest() const { return overlong_ ? std::string() : line_; }

 private:
  size_t limit_;
  std::string line_;
  bool overlong_ = false;
};

}  // namespace

// Without a fix, the previous position is kept but Read returns false until the next fix.
// consumed_ is cleared so that a replay waits for this report to be read.
void PositionStore::Put(bool fix, const GpsPosition& position) {
  std::lock_guard lock(mutex_);
  have_ = true;
  fix_ = fix;
  if (fix) position_ = position;
  consumed_ = false;
  ++reports_;
}

// Marks the report consumed and wakes the replay thread even when it returns no position.
bool PositionStore::Read(GpsPosition& out) {
  std::lock_guard lock(mutex_);
  consumed_ = true;
  cv_.notify_all();
  if (!have_ || !fix_) return false;
  out = position_;
  return true;
}

void PositionStore::WaitConsumed(const std::atomic<bool>& stop) {
  std::unique_lock lock(mutex_);
  // The predicate is checked again only on notify, so setting stop must be followed by Wake; Close
  // does this.
  cv_.wait(lock, [&] { return consumed_ || stop.load(); });
}

void PositionStore::Wake() {
  std::lock_guard lock(mutex_);
  cv_.notify_all();
}

long PositionStore::Reports() const {
  std::lock_guard lock(mutex_);
  return reports_;
}

NmeaDevice::NmeaDevice(std::string path, NmeaOptions options) : path_(std::move(path)), options_(options) {}

NmeaDevice::~NmeaDevice() { Close(); }

// The file type chooses the mode: a regular file is replayed with blocking reads, while a FIFO or
// serial line is read live through poll on a non-blocking descriptor.
bool NmeaDevice::Open(std::function<void()> onNewLocation, std::string& error) {
  if (thread_.joinable()) return error = "the GPS source is open already", false;
  struct stat st {};
  if (::stat(path_.c_str(), &st) != 0) return error = Reason(path_), false;
  bool replay = false;
  if (S_ISREG(st.st_mode)) {
    fd_.reset(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
    replay = true;
  } else if (S_ISFIFO(st.st_mode)) {
    // Read-write, so that writers may come and go without an end of file.
    fd_.reset(::open(path_.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
  } else if (S_ISCHR(st.st_mode)) {
    fd_.reset(::open(path_.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (fd_) {
      termios tio{};
      const speed_t speed = BaudConstant(options_.baud);
      // Each failure sets error, releases the descriptor and returns false in one comma
      // expression.
      if (speed == B0) return fd_.reset(), error = "unsupported serial speed " + std::to_string(options_.baud), false;
      // tcgetattr fails on a character device that is not a terminal.
      if (::tcgetattr(fd_.get(), &tio) != 0) return error = Reason(path_ + " is no serial line"), fd_.reset(), false;
      ::cfmakeraw(&tio);
      ::cfsetispeed(&tio, speed);
      ::cfsetospeed(&tio, speed);
      // CLOCAL ignores modem control lines, and CREAD enables the receiver.
      tio.c_cflag |= CLOCAL | CREAD;
      if (::tcsetattr(fd_.get(), TCSANOW, &tio) != 0) return error = Reason(path_), fd_.reset(), false;
    }
  } else {
    return error = path_ + " is neither a file, a FIFO nor a serial line", false;
  }
  // Catches an open failure from any of the three branches.
  if (!fd_) return error = Reason(path_), false;
  wake_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake_) return error = Reason("eventfd"), fd_.reset(), false;
  onNew_ = std::move(onNewLocation);
  stop_ = false;
  finished_ = false;
  // The thread starts only after onNew_ and the flags are set, since Loop reads them at once.
  thread_ = std::thread([this, replay] { Loop(replay); });
  return true;
}

void NmeaDevice::Loop(bool replay) {
  FixClock clock;
  LineSplitter lines(kMaxNmeaLine);
  int64_t lastFix = 0;
  auto deliver = [&](const std::string& line) {
    NmeaSentence s;
    if (stop_ || !ParseNmeaSentence(line, s)) return;
    GpsPosition p;
    p.latitude = s.latitude;
    p.longitude = s.longitude;
    // clock.FixTime(s) is used below as time in 100 ns units.
    p.fixTime = clock.FixTime(s);
    if (replay && options_.replaySpeed > 0 && lastFix && p.fixTime > lastFix) {
      // A gap of 10,000 units is 1 ms. For example, fixes 1 s apart (10,000,000 units) at
      // replaySpeed 2 wait 500 ms, and no wait is longer than 10 s.
      const double gapMs = static_cast<double>(p.fixTime - lastFix) / 10000 / options_.replaySpeed;
      WaitReadable(-1, wake_.get(), static_cast<int>(std::min<double>(gapMs, kMaxPaceMs)));
    }
    // A zero fix time is not remembered, so pacing measures from the last sentence that had a
    // time.
    if (p.fixTime) lastFix = p.fixTime;
    if (stop_) return;
    store_.Put(s.fix, p);
    if (onNew_) onNew_();
    // A replay blocks until a reader consumes the report, so a recording is never run faster than
    // it is read.
    if (replay) store_.WaitConsumed(stop_);
  };
  char buffer[4096];
  while (!stop_) {
    // Only live sources poll; a replay reads the file directly and checks stop_ between reads.
    if (!replay && WaitReadable(fd_.get(), wake_.get(), -1) < 0) break;
    const ssize_t n = ::read(fd_.get(), buffer, sizeof buffer);
    // EAGAIN comes from the non-blocking descriptor of a live source when poll woke it with
    // nothing to read.
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) {
      // The end of a recording (a live source has no end: it failed).
      if (replay && n == 0) {
        // The last line of a recording may lack "\n"; it is delivered before finished_ marks a
        // clean end.
        const std::string rest = lines.Rest();
        if (!rest.empty()) deliver(rest);
        finished_ = true;
      }
      break;
    }
    lines.Feed(buffer, static_cast<size_t>(n), deliver);
  }
}

bool NmeaDevice::ReadPosition(GpsPosition& out) { return store_.Read(out); }

void NmeaDevice::Close() {
  stop_ = true;
  Signal(wake_);
  store_.Wake();
  if (thread_.joinable()) thread_.join();
  fd_.reset();
  wake_.reset();
}

GpsdDevice::GpsdDevice(std::string host, uint16_t port, std::chrono::milliseconds connectLimit)
    : host_(std::move(host)), port_(port), connectLimit_(connectLimit) {}

GpsdDevice::~GpsdDevice() { Close(); }

bool GpsdDevice::Open(std::function<void()> onNewLocation, std::string& error) {
  if (thread_.joinable()) return error = "the GPS source is open already", false;
  // A cancel before the open starts fails at once; cancel_ is also passed to connectWithin so it
  // can end a connect in progress.
  if (cancel_) return error = "gpsd: the open was cancelled", false;
  auto address = platform::net::resolveFirst(host_, port_);
  if (!address) return error = "gpsd: cannot resolve " + host_, false;
  fd_.reset(platform::net::openSocket(*address));
  if (!fd_) return error = Reason("gpsd: socket"), false;
  const auto result =
      platform::net::connectWithin(fd_.get(), *address, platform::net::Clock::now() + connectLimit_, &cancel_);
  if (result != platform::net::ConnectResult::connected) {
    fd_.reset();
    if (result == platform::net::ConnectResult::cancelled) return error = "gpsd: the open was cancelled", false;
    return error = "gpsd: cannot connect to " + host_ + ":" + std::to_string(port_), false;
  }
  static const char kWatch[] = "?WATCH={\"enable\":true,\"json\":true};\n";
  // The size leaves out the terminating NUL, and a partial send counts as a failure.
  if (platform::net::sendNoSignal(fd_.get(), kWatch, sizeof kWatch - 1) != static_cast<ssize_t>(sizeof kWatch - 1)) {
    fd_.reset();
    return error = Reason("gpsd: cannot ask for reports"), false;
  }
  wake_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake_) return error = Reason("eventfd"), fd_.reset(), false;
  onNew_ = std::move(onNewLocation);
  stop_ = false;
  thread_ = std::thread([this] { Loop(); });
  return true;
}

void GpsdDevice::Loop() {
  LineSplitter lines(kMaxGpsdLine);
  char buffer[4096];
  while (!stop_) {
    if (WaitReadable(fd_.get(), wake_.get(), -1) < 0) break;
    const ssize_t n = platform::net::receive(fd_.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // Zero means gpsd closed the connection; the thread ends and no further reports arrive.
    if (n <= 0) break;  // gpsd went away: no more reports
    lines.Feed(buffer, static_cast<size_t>(n), [&](const std::string& line) {
      bool fix = false;
      GpsPosition p;
      if (stop_ || !ParseGpsdReport(line, fix, p)) return;
      store_.Put(fix, p);
      if (onNew_) onNew_();
    });
  }
}

bool GpsdDevice::ReadPosition(GpsPosition& out) { return store_.Read(out); }

// Unlike NmeaDevice::Close, no store Wake is needed, since this loop never waits on the store.
void GpsdDevice::Close() {
  stop_ = true;
  Signal(wake_);
  if (thread_.joinable()) thread_.join();
  fd_.reset();
  wake_.reset();
}

namespace {

// The members of one flat JSON object: strings decoded (escapes other
// than \uXXXX kept simple), numbers and literals as written; nested
// values skipped. False for anything that is not one whole object.
class FlatJson {
 public:
  // Keeps a reference to text, so text must outlive the parser; ParseGpsdReport uses it within one
  // expression.
  explicit FlatJson(const std::string& text) : s_(text) {}
  // A repeated key keeps its last value. A nested value is stored as an empty string with isString
  // false.
  bool Parse(std::map<std::string, std::string>& out, std::map<std::string, bool>& isString) {
    Space();
    if (!Eat('{')) return false;
    Space();
    if (Eat('}')) return End();
    for (;;) {
      std::string key, value;
      Space();
      if (!String(key)) return false;
      Space();
      if (!Eat(':')) return false;
      Space();
      bool str = false;
      if (Peek() == '"') {
        if (!String(value)) return false;
        str = true;
      } else if (Peek() == '{' || Peek() == '[') {
        if (!Skip()) return false;
      } else {
        // A bare value runs up to ',', '}', space or tab without checking, so "mode":3 gives "3"
        // and true gives "true".
        const size_t start = i_;
        while (i_ < s_.size() && s_[i_] != ',' && s_[i_] != '}' && s_[i_] != ' ' && s_[i_] != '\t') ++i_;
        value = s_.substr(start, i_ - start);
        if (value.empty()) return false;
      }
      out[key] = value;
      isString[key] = str;
      Space();
      if (Eat(',')) continue;
      if (Eat('}')) return End();
      return false;
    }
  }

 private:
  char Peek() const { return i_ < s_.size() ? s_[i_] : '\0'; }
  bool Eat(char c) {
    if (Peek() != c) return false;
    ++i_;
    return true;
  }
  void Space() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\r')) ++i_;
  }
  // After the closing '}', only spaces, tabs and '\r' may follow.
  bool End() {
    Space();
    return i_ == s_.size();
  }
  bool String(std::string& out) {
    if (!Eat('"')) return false;
    while (i_ < s_.size()) {
      const char c = s_[i_++];
      if (c == '"') return true;
      if (c != '\\') {
        out += c;
        continue;
      }
      if (i_ >= s_.size()) return false;
      const char e = s_[i_++];
      switch (e) {
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        case 'r': out += '\r'; break;
        case 'u':
          if (i_ + 4 > s_.size()) return false;
          i_ += 4;
          out += '?';
          break;
        default: out += e; break;
      }
    }
    return false;
  }
  // A nested object or array, strings inside respected.
  bool Skip() {
    int depth = 0;
    while (i_ < s_.size()) {
      const char c = s_[i_];
      if (c == '"') {
        std::string ignored;
        if (!String(ignored)) return false;
        continue;
      }
      ++i_;
      if (c == '{' || c == '[') ++depth;
      if ((c == '}' || c == ']') && --depth == 0) return true;
    }
    return false;
  }

  const std::string& s_;
  size_t i_ = 0;
};

// The whole text must parse and the value must be finite; from_chars rejects a leading '+' or
// spaces.
bool Number(const std::string& text, double& out) {
  if (text.empty()) return false;
  const auto r = std::from_chars(text.data(), text.data() + text.size(), out);
  return r.ec == std::errc() && r.ptr == text.data() + text.size() && std::isfinite(out);
}

// Returns -1 for an out-of-range position or a non-digit, which the range checks in ParseIsoTime
// then reject.
int Digits(const std::string& s, size_t at, size_t n) {
  if (at + n > s.size()) return -1;
  int v = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return -1;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

}  // namespace

// Accepts YYYY-MM-DDTHH:MM:SS, an optional fraction, and Z. The day is not checked against the
// month's length, and second 60 is allowed.
bool ParseIsoTime(const std::string& t, int64_t& fileTime) {
  if (t.size() < 20 || t[4] != '-' || t[7] != '-' || t[10] != 'T' || t[13] != ':' || t[16] != ':' || t.back() != 'Z')
    return false;
  const int y = Digits(t, 0, 4), mo = Digits(t, 5, 2), d = Digits(t, 8, 2), h = Digits(t, 11, 2),
            mi = Digits(t, 14, 2), s = Digits(t, 17, 2);
  if (y < 1601 || mo < 1 || mo > 12 || d < 1 || d > 31 || h < 0 || h > 23 || mi < 0 || mi > 59 || s < 0 || s > 60)
    return false;
  int ms = 0;
  const size_t fractionEnd = t.size() - 1;
  if (fractionEnd > 19) {
    // A fraction must start with '.' and have at least one digit.
    if (t[19] != '.' || fractionEnd == 20) return false;
    // Only three digits count: ".5" gives 500 ms and ".1234" gives 123, because scale becomes 0
    // after the third digit.
    int scale = 100;
    for (size_t i = 20; i < fractionEnd; ++i) {
      if (t[i] < '0' || t[i] > '9') return false;
      ms += (t[i] - '0') * scale;
      scale /= 10;
    }
  }
  fileTime = FileTimeOf(DaysFromCivil(y, mo, d), ((h * 60 + mi) * 60 + s) * 1000LL + ms);
  return true;
}

bool ParseGpsdReport(const std::string& line, bool& fix, GpsPosition& position) {
  std::map<std::string, std::string> m;
  std::map<std::string, bool> isString;
  if (!FlatJson(line).Parse(m, isString)) return false;
  // operator[] inserts an empty value for a missing key, so a line without "class" fails here, as
  // missing numbers fail Number below.
  if (m["class"] != "TPV" || !isString["class"]) return false;
  double mode = 0;
  if (!Number(m["mode"], mode)) return false;
  // A mode below 2 is gpsd's no-fix report: the call succeeds with fix false and position
  // untouched.
  if (mode < 2) {
    fix = false;
    return true;
  }
  GpsPosition p;
  if (!Number(m["lat"], p.latitude) || !Number(m["lon"], p.longitude)) return false;
  if (std::fabs(p.latitude) > 90 || std::fabs(p.longitude) > 180) return false;
  // The time must be a JSON string; a fix without a valid time is rejected as a whole.
  if (!isString["time"] || !ParseIsoTime(m["time"], p.fixTime)) return false;
  fix = true;
  position = p;
  return true;
}

std::unique_ptr<GpsDevice> MakeGpsDevice(const std::string& setting, const NmeaOptions& options,
                                         std::chrono::milliseconds gpsdConnectLimit) {
  if (setting.empty()) return nullptr;
  if (setting == "gpsd") return std::make_unique<GpsdDevice>(kGpsdHost, kGpsdPort, gpsdConnectLimit);
  if (setting.rfind("gpsd:", 0) == 0) {
    const std::string rest = setting.substr(5);
    // The last colon splits off the port, so "gpsd:[::1]:2947" gives host "::1" once the brackets
    // are removed; "gpsd:HOST" with no colon uses the default port.
    const size_t colon = rest.rfind(':');
    if (colon == std::string::npos) return std::make_unique<GpsdDevice>(rest, kGpsdPort, gpsdConnectLimit);
    int port = 0;
    const auto r = std::from_chars(rest.data() + colon + 1, rest.data() + rest.size(), port);
    // A port that is not a whole number from 1 to 65535 gives nullptr, the same as an empty
    // setting.
    if (r.ec != std::errc() || r.ptr != rest.data() + rest.size() || port <= 0 || port > 65535) return nullptr;
    std::string host = rest.substr(0, colon);
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    return std::make_unique<GpsdDevice>(host, static_cast<uint16_t>(port), gpsdConnectLimit);
  }
  // Any other setting is taken as a path for NmeaDevice; Open checks later whether it exists and
  // what kind of file it is.
  return std::make_unique<NmeaDevice>(setting, options);
}

}  // namespace platform::gps

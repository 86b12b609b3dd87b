// The stand-ins for the phone's devices behind the gadget page and the
// file manager: NMEA sentences and their replay, gpsd's JSON from a
// listener on loopback, the camera command, the address book, what the
// shell may open, and copies that never overwrite.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <thread>

#include "platform/camera/camera_capture.h"
#include "platform/contacts/vcard.h"
#include "platform/fs/atomic_file.h"
#include "platform/gps/gps_device.h"
#include "platform/gps/nmea.h"
#include "platform/process/run_command.h"
#include "platform/shell/open_check.h"
#include "support/test_support.h"
#include "tests/platform/nmea_line.h"

namespace {

using namespace platform;
using namespace std::chrono_literals;

// "$" + body + "*" + checksum.
using screenstest::Nmea;

// Each case gives the expected parse result and the fix, and gives a position only where there is
// a fix. Worked example for the first case: 4807.038 is 48 degrees plus 7.038 minutes, so 48 +
// 7.038/60 = 48.1173. In the same way 01131.000 is 11 + 31/60 = 11.516667. With S and W the signs
// flip.
TEST(Nmea, SentencesAreTrustedOnlyWhenWholeAndInRange) {
  const std::string rmc = Nmea("GPRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W");
  const struct {
    std::string line;
    bool parses;
    bool fix;
    double latitude, longitude;
  } cases[] = {
      {rmc + "\r\n", true, true, 48.1173, 11.516667},
      {Nmea("GPGGA,123519,4807.038,S,01131.000,W,1,08,0.9,545.4,M,46.9,M,,"), true, true, -48.1173, -11.516667},
      {Nmea("GNRMC,000001.50,V,,,,,,,010124,,,N"), true, false, 0, 0},        // no fix
      {Nmea("GPGGA,000001,0000.000,N,00000.000,E,0,00,,,M,,M,,"), true, false, 0, 0},  // quality 0
      {rmc.substr(0, rmc.size() - 1) + "0", false, false, 0, 0},               // a wrong checksum
      {"$GPRMC,123519,A,4807.038,N,01131.0", false, false, 0, 0},             // truncated
      {rmc.substr(0, 30), false, false, 0, 0},                                 // truncated, no checksum
      {Nmea("GPRMC,123519,A,9107.038,N,01131.000,E,022.4,084.4,230394,003.1,W"), false, false, 0, 0},  // 91 N
      {Nmea("GPRMC,123519,A,4867.038,N,01131.000,E,022.4,084.4,230394,003.1,W"), false, false, 0, 0},  // 67 minutes
      {Nmea("GPRMC,123519,A,4807.038,N,18131.000,E,022.4,084.4,230394,003.1,W"), false, false, 0, 0},  // 181 E
      {Nmea("GPRMC,123519,A,48x7.038,N,01131.000,E,022.4,084.4,230394,003.1,W"), false, false, 0, 0},
      {Nmea("GPRMC,123519,A,,,,,022.4,084.4,230394,003.1,W"), false, false, 0, 0},  // a fix without position
      {Nmea("GPGSV,3,1,11,03,03,111,00"), false, false, 0, 0},                      // no position sentence
      {"GPRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W*6A", false, false, 0, 0},
  };
  for (const auto& c : cases) {
    gps::NmeaSentence s;
    EXPECT_EQ(gps::ParseNmeaSentence(c.line, s), c.parses) << c.line;
    // Fields are read only from sentences that parse. A rejected line may leave `s` in any state.
    if (!c.parses) continue;
    EXPECT_EQ(s.fix, c.fix) << c.line;
    // A parsed sentence without a fix, such as status V or GGA quality 0, carries no position
    // worth comparing.
    if (c.fix) {
      EXPECT_NEAR(s.latitude, c.latitude, 1e-5) << c.line;
      EXPECT_NEAR(s.longitude, c.longitude, 1e-5) << c.line;
    }
  }
}

TEST(Nmea, FixTimesComeFromTheSentencesAndPassMidnight) {
  gps::FixClock clock;
  gps::NmeaSentence rmc, gga;
  ASSERT_TRUE(gps::ParseNmeaSentence(Nmea("GPRMC,235959,A,4807.038,N,01131.000,E,0,0,311224,,"), rmc));
  ASSERT_TRUE(gps::ParseNmeaSentence(Nmea("GPGGA,000001.5,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,"), gga));
  // FixTime counts 100-nanosecond ticks from 1601. That is why the expected value adds
  // 11644473600, the seconds from 1601 to 1970, and then multiplies by 10^7.
  const int64_t t1 = clock.FixTime(rmc);
  // 2024-12-31 23:59:59 UTC: 1735689599 s after 1970.
  EXPECT_EQ(t1, (1735689599LL + 11644473600LL) * 10000000LL);
  // GGA carries no date: 1.5 s past midnight is the next day, 2.5 s later.
  EXPECT_EQ(clock.FixTime(gga) - t1, 25000000);
}

class GpsReplay : public ::testing::Test {
 protected:
  qxtest::TempDir dir{"gps"};
  // Writes a track with a junk line and a GSV sentence, neither of which carries a position. Then
  // come `seconds` RMC sentences at 12:00:i with latitude 35 degrees i minutes, so each fix is one
  // second (10,000,000 ticks) later and further north. `seconds` must stay below 60, because
  // minutes of 60 or more are rejected.
  std::string Record(int seconds) {
    std::string text = "garbage line\n" + Nmea("GPGSV,1,1,00") + "\n";
    for (int i = 0; i < seconds; ++i) {
      char body[128];
      // The `%02d` fields fill both the time's seconds and the latitude's minutes from the same
      // counter.
      std::snprintf(body, sizeof body, "GPRMC,1200%02d,A,35%02d.000,N,13945.000,E,0,0,010524,,", i, i);
      text += Nmea(body) + "\r\n";
    }
    const std::string path = dir.file("track.nmea");
    qxtest::writeFile(path, text);
    return path;
  }
};

TEST_F(GpsReplay, AFileDeliversEverySentenceOnceReadInItsOrder) {
  gps::NmeaDevice device(Record(20));
  std::atomic<int> signals{0};
  std::vector<gps::GpsPosition> read;
  std::mutex mutex;
  std::condition_variable cv;
  std::string error;
  ASSERT_TRUE(device.Open(
      [&] {
        // Counting under the mutex that the waiter holds means a signal cannot slip between the
        // predicate check and the wait.
        std::lock_guard lock(mutex);
        ++signals;
        cv.notify_all();
      },
      error))
      << error;
  // The reader waits for each read; read slowly, nothing is lost.
  for (int i = 0; i < 20; ++i) {
    std::unique_lock lock(mutex);
    // Waits for the (i+1)th signal before the (i+1)th read. This holds whether the reader is slow
    // or the replay is.
    ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return signals.load() > i; })) << i;
    lock.unlock();
    gps::GpsPosition p;
    ASSERT_TRUE(device.ReadPosition(p));
    read.push_back(p);
  }
  // Polls for up to 10 s (200 × 50 ms) for the replay to reach the end of the file.
  for (int i = 0; i < 200 && !device.Finished(); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(device.Finished());
  // Exactly 20 signals are expected: the junk line and the GSV sentence raise none.
  EXPECT_EQ(signals.load(), 20);
  ASSERT_EQ(read.size(), 20u);
  for (int i = 1; i < 20; ++i) {
    // One second between sentences is 10,000,000 ticks.
    EXPECT_EQ(read[i].fixTime - read[i - 1].fixTime, 10000000) << i;
    EXPECT_GT(read[i].latitude, read[i - 1].latitude);
  }
  device.Close();
}

TEST_F(GpsReplay, ALiveFifoAndAMissingSource) {
  const std::string fifo = dir.file("gps.fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  gps::NmeaDevice device(fifo);
  std::atomic<int> signals{0};
  std::string error;
  // The signal callback may run on another thread, hence the atomic counter.
  ASSERT_TRUE(device.Open([&] { ++signals; }, error)) << error;
  gps::GpsPosition p;
  EXPECT_FALSE(device.ReadPosition(p));  // nothing yet
  {
    FILE* writer = std::fopen(fifo.c_str(), "w");
    ASSERT_NE(writer, nullptr);
    std::fprintf(writer, "%s\n%s\n", Nmea("GPRMC,120000,A,3500.000,N,13945.000,E,0,0,010524,,").c_str(),
                 Nmea("GPRMC,120001,V,,,,,,,010524,,").c_str());
    std::fclose(writer);
  }
  // Waits up to 30 s (600 × 50 ms). Both sentences signal, the one without a fix included.
  for (int i = 0; i < 600 && signals.load() < 2; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(signals.load(), 2);
  EXPECT_FALSE(device.ReadPosition(p));  // the last sentence has no fix
  device.Close();

  // A source that does not exist fails at Open, and the error names the path.
  gps::NmeaDevice missing(dir.file("none"));
  EXPECT_FALSE(missing.Open([] {}, error));
  EXPECT_NE(error.find("none"), std::string::npos) << error;
}

TEST(Gpsd, ReportsAreReadFromItsJson) {
  const struct {
    std::string line;
    bool parses, fix;
  } cases[] = {
      {R"({"class":"TPV","device":"/dev/ttyUSB0","mode":3,"time":"2024-05-01T12:00:01.250Z","lat":35.5,"lon":139.75,"alt":10})",
       true, true},
      {R"({"class":"TPV","mode":1,"time":"2024-05-01T12:00:01Z"})", true, false},
      {R"({"class":"SKY","satellites":[{"PRN":1}]})", false, false},
      {R"({"class":"TPV","mode":2,"time":"2024-05-01T12:00:01Z","lat":95,"lon":1})", false, false},
      {R"({"class":"TPV","mode":2,"lat":1,"lon":1})", false, false},
      {R"({"class":"TPV","mode":2,"time":"2024-05-01T12:00:01Z","lat":1,"lon":1)", false, false},
      {"not json", false, false},
  };
  // `fix` and `p` are fresh for each case, so one case's output cannot carry into the next.
  for (const auto& c : cases) {
    bool fix = false;
    gps::GpsPosition p;
    // The rejected cases are: a SKY report, latitude 95, a TPV without time, JSON cut short, and
    // text that is not JSON.
    EXPECT_EQ(gps::ParseGpsdReport(c.line, fix, p), c.parses) << c.line;
    if (c.parses) {
      EXPECT_EQ(fix, c.fix) << c.line;
    }
  }
  int64_t t = 0;
  ASSERT_TRUE(gps::ParseIsoTime("2024-05-01T12:00:01.250Z", t));
  // 12:00:01.250 is 12 × 3,600,000 + 1,250 = 43,201,250 ms into the day.
  EXPECT_EQ(t, gps::FileTimeOf(gps::DaysFromCivil(2024, 5, 1), 43201250));
}

TEST(Gpsd, TheDeviceAsksForReportsAndPassesThemOn) {
  // A listener on loopback plays gpsd.
  platform::unique_fd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // Port zero lets the kernel choose a free port. `getsockname` then reads back the chosen port
  // for the device spec.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(listener.get(), 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&a), &len);
  std::string asked;
  // Stands in for gpsd. It reads the device's first request, answers with a VERSION line and one
  // TPV line, then blocks until the device closes. This keeps the connection open while the test
  // reads.
  std::thread gpsd([&] {
    platform::unique_fd c(::accept(listener.get(), nullptr, nullptr));
    char buffer[256];
    const ssize_t n = ::recv(c.get(), buffer, sizeof buffer, 0);
    if (n > 0) asked.assign(buffer, n);
    const std::string reports = std::string(R"({"class":"VERSION","release":"3.22"})") + "\n" +
                                R"({"class":"TPV","mode":3,"time":"2024-05-01T12:00:01.000Z","lat":-33.9,"lon":18.4})" + "\n";
    ::send(c.get(), reports.data(), reports.size(), MSG_NOSIGNAL);
    char end;
    ::recv(c.get(), &end, 1, 0);  // until the device closes
  });
  auto device = gps::MakeGpsDevice("gpsd:127.0.0.1:" + std::to_string(ntohs(a.sin_port)));
  ASSERT_NE(device, nullptr);
  std::atomic<int> signals{0};
  std::string error;
  ASSERT_TRUE(device->Open([&] { ++signals; }, error)) << error;
  // Waits up to 30 s for the TPV report to arrive. The VERSION line alone is not enough.
  for (int i = 0; i < 600 && signals.load() < 1; ++i) std::this_thread::sleep_for(50ms);
  gps::GpsPosition p;
  ASSERT_TRUE(device->ReadPosition(p));
  EXPECT_DOUBLE_EQ(p.latitude, -33.9);
  EXPECT_DOUBLE_EQ(p.longitude, 18.4);
  device->Close();
  // The join comes after Close, because the thread's final recv only returns once the device
  // closes the socket.
  gpsd.join();
  EXPECT_NE(asked.find("?WATCH={\"enable\":true,\"json\":true}"), std::string::npos) << asked;
  EXPECT_EQ(gps::MakeGpsDevice(""), nullptr);
  // An empty spec gives no device, and so does a port outside the 16-bit range.
  EXPECT_EQ(gps::MakeGpsDevice("gpsd:127.0.0.1:99999"), nullptr);
}

TEST(Camera, TheCommandNamesTheCapturedFile) {
  qxtest::TempDir dir{"camera"};
  const std::string shot = dir.file("IMG_0001.jpg");
  qxtest::writeFile(shot, "jpeg");
  const struct {
    std::string script;
    camera::CaptureResult::Status status;
  } cases[] = {
      {"echo \"$1\" > " + dir.file("mode") + "; echo " + shot, camera::CaptureResult::Status::kCaptured},
      {"exit 0", camera::CaptureResult::Status::kCancelled},
      {"echo " + shot + "; exit 3", camera::CaptureResult::Status::kFailed},
      {"echo " + dir.file("missing.jpg"), camera::CaptureResult::Status::kFailed},
      {"echo IMG_0001.jpg", camera::CaptureResult::Status::kFailed},  // not absolute
      {"echo " + dir.path(), camera::CaptureResult::Status::kFailed},  // a folder
  };
  for (const auto& c : cases) {
    // `sh -c` runs the script with "camera" as $0. The first case writes $1, the mode argument
    // passed by Capture, to a file that is checked below.
    const camera::CameraCapture capture({"sh", "-c", c.script, "camera"});
    const camera::CaptureResult r = capture.Capture(camera::CaptureMode::kVideoWithSound);
    // A zero exit with no output counts as cancelled. A path fails if it is relative, missing, or
    // a folder, and any nonzero exit fails even when a good path was printed.
    EXPECT_EQ(r.status, c.status) << c.script << ": " << r.error;
    if (r.status == camera::CaptureResult::Status::kCaptured) {
      EXPECT_EQ(r.hostPath, shot);
    }
    if (r.status == camera::CaptureResult::Status::kFailed) {
      EXPECT_FALSE(r.error.empty());
    }
  }
  EXPECT_EQ(qxtest::readFile(dir.file("mode")), "video\n");
  // A capture built with no command cannot capture anything.
  EXPECT_EQ(camera::CameraCapture().Capture(camera::CaptureMode::kStill).status, camera::CaptureResult::Status::kFailed);
  // Output past the limit is read and dropped; the command is not held up.
  const auto big = process::RunCommandOutput({"sh", "-c", "head -c 300000 /dev/zero; echo done >&2"}, 30s, 10);
  EXPECT_TRUE(big.Succeeded()) << big.error;
  EXPECT_EQ(big.output.size(), 10u);
}

TEST(Contacts, NameAndFirstAddressOfEachWholeCard) {
  const std::string book =
      "BEGIN:VCARD\r\nVERSION:3.0\r\nN:Doe;Jane;;;\r\nFN:Jane Doe\r\nEMAIL;TYPE=work:jane@example.com\r\n"
      "EMAIL:other@example.com\r\nEND:VCARD\r\n"
      "BEGIN:VCARD\nVERSION:2.1\nN:Smith;John\nitem1.EMAIL;INTERNET:jo\n hn@example.org\nEND:VCARD\n"
      "BEGIN:VCARD\nFN:No Mail\nEND:VCARD\n"
      "BEGIN:VCARD\nFN:Broken\nEMAIL:bad\\,address\nEND:VCARD\n"
      "BEGIN:VCARD\nFN:Cut Short\nEMAIL:cut@example.com\n";
  const auto contacts = contacts::ParseVCards(book);
  // Only four cards are returned, because the last card has no END:VCARD and is dropped.
  ASSERT_EQ(contacts.size(), 4u);
  EXPECT_EQ(contacts[0].name, "Jane Doe");
  EXPECT_EQ(contacts[0].email, "jane@example.com");
  // With no FN, the name is built from N's given name followed by the family name. The folded line
  // (newline plus space) joins "jo" and "hn".
  EXPECT_EQ(contacts[1].name, "John Smith");
  EXPECT_EQ(contacts[1].email, "john@example.org");
  EXPECT_EQ(contacts[2].email, "");
  EXPECT_EQ(contacts[3].email, "");  // no "@": no address
  // An address with a carriage return inside it is not taken.
  EXPECT_TRUE(contacts::ParseVCards("BEGIN:VCARD\nFN:x\nEMAIL:a@b\rc\nEND:VCARD\n").at(0).email.empty());
  std::vector<contacts::Contact> out;
  std::string error;
  EXPECT_FALSE(contacts::LoadVCardFile("/nonexistent.vcf", out, error));
}

TEST(OpenCheck, OnlyDocumentsAreOpened) {
  qxtest::TempDir dir{"open"};
  const struct {
    std::string name, content;
    mode_t mode;
    bool openable;
  } cases[] = {
      {"photo.jpg", "jpeg", 0644, true},   {"notes.txt", "text", 0600, true},
      {"run.sh", "echo", 0755, false},     {"script.txt", "#!/bin/sh\nrm -rf ~\n", 0644, false},
      {"app.desktop", "[Desktop Entry]", 0644, false}, {"app.txt", "[Desktop Entry]\nExec=x\n", 0644, false},
      {"APP.DESKTOP", "x", 0644, false},
  };
  for (const auto& c : cases) {
    qxtest::writeFile(dir.file(c.name), c.content);
    ::chmod(dir.file(c.name).c_str(), c.mode);
    std::string why;
    // A file is refused when it has an execute bit, starts with "#!", has a .desktop name in any
    // case, or holds a desktop entry. The name alone does not decide.
    EXPECT_EQ(shell::CheckOpenable(dir.file(c.name), why), c.openable) << c.name << ": " << why;
  }
  std::string why;
  ASSERT_EQ(::symlink(dir.file("photo.jpg").c_str(), dir.file("link.jpg").c_str()), 0);
  // A link is refused even when it points to a file that would be accepted. A folder and a missing
  // path are refused as well.
  EXPECT_FALSE(shell::CheckOpenable(dir.file("link.jpg"), why));
  EXPECT_FALSE(shell::CheckOpenable(dir.path(), why));
  EXPECT_FALSE(shell::CheckOpenable(dir.file("gone"), why));
}

TEST(AtomicCopy, NeverOverAnExistingFileNorHalfWritten) {
  qxtest::TempDir dir{"copy"};
  const std::string big(300000, 'x');
  qxtest::writeFile(dir.file("a"), big);
  qxtest::writeFile(dir.file("b"), "old");
  fs::AtomicWriteOptions o;
  // With noReplace, an existing target is reported as Exists and left untouched, instead of being
  // overwritten.
  o.noReplace = true;
  std::string error;
  EXPECT_EQ(fs::CopyFileAtomically(dir.file("a"), dir.file("c"), o, false, error), fs::WriteResult::Written) << error;
  EXPECT_EQ(qxtest::readFile(dir.file("c")), big);
  EXPECT_EQ(fs::CopyFileAtomically(dir.file("a"), dir.file("b"), o, false, error), fs::WriteResult::Exists);
  EXPECT_EQ(qxtest::readFile(dir.file("b")), "old");
  EXPECT_EQ(fs::CopyFileAtomically(dir.file("none"), dir.file("d"), o, false, error), fs::WriteResult::Failed);
  ASSERT_EQ(::symlink(dir.file("a").c_str(), dir.file("link").c_str()), 0);
  // With the fourth argument true, a source that is a link fails.
  EXPECT_EQ(fs::CopyFileAtomically(dir.file("link"), dir.file("e"), o, true, error), fs::WriteResult::Failed);
  EXPECT_EQ(fs::CopyFileAtomically(dir.path(), dir.file("f"), o, false, error), fs::WriteResult::Failed);
  // Nothing else was left behind (no temporary files).
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  // The failed copies created no d, e or f, and no temporary file was left behind by any call.
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "c", "link"}));
}

}  // namespace

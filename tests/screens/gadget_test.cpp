// The gadget page: the GPS tracker over an NMEA replay (reports follow the
// recording's fix times), the location pages it writes, a gpsd source slow
// to open while the window goes on, the camera with a fixture command and
// every copy-to entry.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "app/screens/gps_tracker.h"
#include "platform/gps/nmea.h"
#include "platform/unique_fd.h"
#include "tests/platform/nmea_line.h"
#include "tests/screens/screens_support.h"

namespace {

using namespace phoneui;
using namespace screenstest;
using namespace std::chrono_literals;
namespace phone = dovemark::phone;
using dovemark::screens::GpsTracker;

std::string Nmea(const std::string& body) { return screenstest::Nmea(body) + "\r\n"; }

// One RMC fix a second from 12:00:00; latitude 35 + second/100 degrees,
// except where a second is given its own position.
std::string Track(int seconds, const std::map<int, std::pair<std::string, std::string>>& special = {}) {
  std::string text = Nmea("GPRMC,115959,V,,,,,,,010524,,,N");  // no fix yet
  text += "$GPRMC,115959,A,3500.000,N,13945.000,E,0,0,010524,,*00\r\n";  // a wrong checksum
  for (int i = 0; i < seconds; ++i) {
    char lat[32];
    std::snprintf(lat, sizeof lat, "35%02d.%03d", (i * 60 / 100), (i * 60 % 100) * 10);
    std::string la = lat, lo = "13945.000";
    if (auto it = special.find(i); it != special.end()) std::tie(la, lo) = it->second;
    char body[160];
    std::snprintf(body, sizeof body, "GPRMC,12%02d%02d,A,%s,N,%s,E,0,0,010524,,", i / 60, i % 60, la.c_str(), lo.c_str());
    text += Nmea(body);
  }
  return text;
}

int64_t FixTimeAt(int second) {
  return platform::gps::FileTimeOf(platform::gps::DaysFromCivil(2024, 5, 1), (12 * 3600 + second) * 1000LL);
}

TEST(GpsTracker, ReportsFollowTheFixTimesNotTheClock) {
  qxtest::TempDir dir{"tracker"};
  // Second 0 lies on the equator (reported); second 11 at 0.0, 0.0 (never).
  qxtest::writeFile(dir.file("track.nmea"),
                    Track(25, {{0, {"0000.000", "13945.000"}}, {11, {"0000.000", "00000.000"}}}));
  platform::gps::NmeaDevice* device = nullptr;
  GpsTracker tracker([&] {
    auto d = std::make_unique<platform::gps::NmeaDevice>(dir.file("track.nmea"));
    device = d.get();
    return d;
  });
  std::vector<std::tuple<int64_t, double, double>> reports;
  tracker.SetInterval(10);
  ASSERT_EQ(tracker.StartGps([&] {
    double la = 0, lo = 0;
    tracker.LastPosition(la, lo);
    reports.emplace_back(tracker.LastFixTime(), la, lo);
  }),
            GpsTracker::StartResult::kStarted);
  EXPECT_EQ(tracker.StartGps([] {}), GpsTracker::StartResult::kAlreadyPolling);
  for (int i = 0; i < 1200 && !device->Finished(); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(device->Finished());
  tracker.StopGps();
  EXPECT_FALSE(tracker.Running());
  ASSERT_EQ(reports.size(), 3u);
  EXPECT_EQ(std::get<0>(reports[0]), FixTimeAt(0));
  EXPECT_EQ(std::get<1>(reports[0]), 0.0);
  EXPECT_DOUBLE_EQ(std::get<2>(reports[0]), 139.75);
  // 11 is more than 10 seconds after 0 but lies at 0.0, 0.0: the 12th.
  EXPECT_EQ(std::get<0>(reports[1]), FixTimeAt(12));
  EXPECT_EQ(std::get<0>(reports[2]), FixTimeAt(23));
  EXPECT_EQ(tracker.Reports(), 3);
}

TEST(GpsTracker, AHalfDoneStartIsRolledBack) {
  qxtest::TempDir dir{"tracker"};
  const std::string fifo = dir.file("gps");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  int starts = 0;
  GpsTracker tracker([&] { return std::make_unique<platform::gps::NmeaDevice>(fifo); },
                     [&](std::thread& thread, std::function<void()> body) {
                       if (++starts == 1) return false;  // no thread the first time
                       thread = std::thread(std::move(body));
                       return true;
                     });
  std::string why;
  EXPECT_EQ(tracker.StartGps([] {}, &why), GpsTracker::StartResult::kFailed);
  EXPECT_FALSE(why.empty());
  EXPECT_FALSE(tracker.Running());
  // Not "already polling": the device was closed again.
  EXPECT_EQ(tracker.StartGps([] {}), GpsTracker::StartResult::kStarted);
  EXPECT_TRUE(tracker.Running());
  tracker.StopGps();
  GpsTracker none([] { return std::unique_ptr<platform::gps::GpsDevice>(); });
  EXPECT_EQ(none.StartGps([] {}), GpsTracker::StartResult::kFailed);
}

// The fixture camera's shell text: a new file named by the mode in the
// folder given first, its path printed.
constexpr const char* kTakeShot = "printf shot > \"$0/IMG_$1.jpg\"; echo \"$0/IMG_$1.jpg\"";

// A picture taken into public_html/photos (the profile's choice 2), and
// the box that follows answered.
std::string PhotoScript(int box) {
  return "wait 102\nexpect enabled 1001 yes\npage 1\nwait 109\nexpect text 1042 public_html/photos\npress 1045\nbox " +
         std::to_string(box) + " ok\npage 0\nwait 102\nmenu 57665\nbox 109 ok\n";
}

class Gadgets : public ::testing::Test {
 protected:
  void SetUp() override {
    qxtest::writeFile(run.root.file("Program Files/Dovemark/location.html.base"), "<p>%1 %2 %3</p>");
    std::filesystem::create_directories(run.root.file("My Documents/public_html/photos"));
  }
  // The fixture camera: a new file named by the mode in the folder it
  // returns, its path printed.
  std::string FixtureCamera() {
    const std::string shots = run.root.file("camera");
    std::filesystem::create_directories(shots);
    run.devices.cameraCommand = {"sh", "-c", kTakeShot, shots};
    return shots;
  }
  PhoneUiRun run;
};

TEST_F(Gadgets, PublishingTheLocationFromAReplay) {
  qxtest::writeFile(run.root.file("track.nmea"), Track(3));
  run.devices.gpsSource = run.root.file("track.nmea");
  run.StoreProfile([](phone::ProfileRecord& p) {
    p[phone::kGpse] = "Y";
    p[phone::kGpss] = "30";
    p[phone::kAlin] = "N";
  });
  const std::string gps = run.root.file("My Documents/public_html/gps.xml");
  const ProgramResult r = run.Run(
      {"wait 102\nexpect enabled 1001 yes\npage 1\nwait 109\nexpect checked 1040 yes\nexpect enabled 1041 yes\nexpect text 1041 30 Seconds\n",
       "check 1040 off\nbox 119 ok\nexpect enabled 1041 no\n"
       "choose 1041 #0\n"  // disabled: refused
       , "check 1040 on\nbox 121 ok\nexpect checked 1040 no\n" + std::string("page 0\nwait 102\nmenu 57665\nbox 109 ok\n")},
      [&](size_t part, const std::string& next) {
        if (part == 0) {
          // The first fix is reported at once and written.
          EXPECT_TRUE(qxtest::waitForFileText(gps, "<lat>35.000000</lat>", 1, kBound));
          return next.substr(0, next.find("choose"));
        }
        run.app->Parts().devices.gpsSource = run.root.file("missing.nmea");
        return next;
      });
  EXPECT_TRUE(r.scriptPassed) << r.failure << "\n" << r.transcript;
  // The failure's box says why, not only that it failed.
  EXPECT_TRUE(Shows(r, "box 121 [Error] GPS initialization failed " + run.root.file("missing.nmea") +
                           ": No such file or directory"))
      << r.transcript;
  EXPECT_EQ(qxtest::readFile(gps),
            "<?xml version=\"1.0\"?>\r\n<coordinate>\r\n<lat>35.000000</lat>\r\n<lng>139.750000</lng>\r\n</coordinate>");
  EXPECT_EQ(qxtest::readFile(run.root.file("My Documents/public_html/location.html")), "<p>35.000000 139.750000 mynode</p>");
  const phone::ProfileRecord stored = StoredProfile(run);
  EXPECT_EQ(stored[phone::kGpse], "N");
  EXPECT_EQ(stored[phone::kGpss], "30");
}

// A gpsd that keeps a connect waiting: its accept queue is full (one
// connection nobody accepts), so the kernel drops the connect's SYNs.
class SlowGpsd {
 public:
  SlowGpsd() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    filler_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ok_ = ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
          ::listen(listener_.get(), 0) == 0 && ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&a), &length) == 0 &&
          ::connect(filler_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    port_ = ntohs(a.sin_port);
  }
  bool ok() const { return ok_; }
  std::string Source() const { return "gpsd:127.0.0.1:" + std::to_string(port_); }
  // A kernel that answers a full queue with a reset refuses at once.
  static bool DropsWhenFull() { return qxtest::readFile("/proc/sys/net/ipv4/tcp_abort_on_overflow") == "0\n"; }

 private:
  platform::unique_fd listener_, filler_;
  uint16_t port_ = 0;
  bool ok_ = false;
};

// Opening a gpsd source resolves and connects beside the window's thread:
// the window takes the person's script meanwhile (each line waits for the
// user-interface thread), a second start while it opens is "GPS already
// polling." and changes nothing (no failure box, the profile keeps what
// it said), and the program's end gives the open up. The first start
// comes from the box or from the page's activation.
TEST(GadgetsSlowGpsd, TheWindowGoesOnWhileAGpsdSourceIsSlowToOpen) {
  if (!SlowGpsd::DropsWhenFull()) GTEST_SKIP() << "tcp_abort_on_overflow is set: a full listener refuses at once";
  const struct {
    const char* what;
    const char* stored;  // gpse
    const char* start;   // the script's first start
  } cases[] = {{"the box", "N", "check 1040 on\n"}, {"the page's activation", "Y", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PhoneUiRun run;
    qxtest::writeFile(run.root.file("Program Files/Dovemark/location.html.base"), "<p>%1 %2 %3</p>");
    SlowGpsd gpsd;
    ASSERT_TRUE(gpsd.ok());
    run.devices.gpsSource = gpsd.Source();
    // Longer than the script's bound for a line: only the end gives it up.
    run.devices.gpsdConnectLimit = std::chrono::minutes(2);
    run.StoreProfile([&](phone::ProfileRecord& p) {
      p[phone::kAlin] = "N";
      p[phone::kGpse] = c.stored;
    });
    int busy = 0;
    size_t boxes = 1;
    const ProgramResult r = run.Run(
        {"wait 102\nexpect enabled 1001 yes\npage 1\nwait 109\n" + std::string(c.start), "box 122 ok\ncancel\n"},
        [&](size_t, const std::string& next) {
          // The open is still under way (nothing but the end ends it) and
          // the user-interface thread runs this.
          EXPECT_TRUE(qxtest::waitUntil(
              [&] { return OnUi(run, [&] { return run.model.WaitCursorCount(); }) > 0; }, kBound));
          OnUi(run, [&] {
            busy = run.model.WaitCursorCount();
            boxes = run.model.PendingBoxes().size();
            return 0;
          });
          // A second start while the source opens: nothing a person can
          // give while the page is busy, so the test hands the click in.
          run.dispatcher.Post([&run = run] {
            for (platform::ui::Window* w : run.model.Windows())
              if (w->DialogId() == 109) {
                run.model.Send(*w, platform::ui::UiEvent{platform::ui::EventKind::kClick, 1040});
                break;
              }
          });
          return next;
        });
    EXPECT_TRUE(r.scriptPassed) << r.failure << "\n" << r.transcript;
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_GT(busy, 0);
    EXPECT_EQ(boxes, 0u);
    EXPECT_TRUE(Shows(r, "box 122 [Error] GPS already polling.")) << r.transcript;
    EXPECT_FALSE(Shows(r, "box 121")) << r.transcript;  // no false "GPS initialization failed"
    EXPECT_FALSE(Shows(r, "box 120")) << r.transcript;
    EXPECT_EQ(StoredProfile(run)[phone::kGpse], c.stored);
    EXPECT_FALSE(std::filesystem::exists(run.root.file("My Documents/public_html/gps.xml")));
  }
}

TEST_F(Gadgets, TheCameraCopiesIntoEachFolderAndNeverOverAFile) {
  FixtureCamera();
  std::filesystem::create_directories(run.root.file("Cards/SD1"));
  run.config.cardRoot = "\\Cards";
  run.StoreProfile([](phone::ProfileRecord& p) {
    p[phone::kCfno] = "2";
    p[phone::kAlin] = "N";
  });
  const ProgramResult r = run.Run(
      "wait 102\nexpect enabled 1001 yes\npage 1\nwait 109\nexpect text 1042 public_html/photos\n"
      "press 1045\nbox 158 ok\n"
      "choose 1042 MyStorage\npress 1045\nbox 158 ok\n"
      "press 1045\nbox 305 ok\n"  // the same name again
      "check 1044 on\nchoose 1042 public_html\npress 1045\nbox 158 ok\n"
      "choose 1042 StorageCard\npress 1045\nbox 303 ok\n"  // no card folder
      "page 0\nwait 102\nmenu 57665\nbox 109 ok\n");
  EXPECT_TRUE(r.scriptPassed) << r.failure << "\n" << r.transcript;
  EXPECT_TRUE(Shows(r, "File IMG_still.jpg has been copied to folder public_html/photos.")) << r.transcript;
  EXPECT_EQ(qxtest::readFile(run.root.file("My Documents/public_html/photos/IMG_still.jpg")), "shot");
  EXPECT_EQ(qxtest::readFile(run.root.file("My Documents/MyStorage/IMG_still.jpg")), "shot");
  EXPECT_EQ(qxtest::readFile(run.root.file("My Documents/public_html/IMG_video.jpg")), "shot");
  // The photo pages list the new picture.
  EXPECT_NE(qxtest::readFile(run.root.file("My Documents/public_html/photos/photos.html")).find("IMG_still.jpg"),
            std::string::npos);
  // Each copy was opened, the refused one not.
  EXPECT_EQ(run.opener.Opened(),
            (std::vector<std::string>{run.root.file("My Documents/public_html/photos/IMG_still.jpg"),
                                      run.root.file("My Documents/MyStorage/IMG_still.jpg"),
                                      run.root.file("My Documents/public_html/IMG_video.jpg")}));
  const phone::ProfileRecord stored = StoredProfile(run);
  EXPECT_EQ(stored[phone::kCmod], "VIDEO");
  EXPECT_EQ(stored[phone::kCfno], "3");
}

// A folder the profile leaves empty is served by nobody: the camera says
// which one is not set and neither captures nor copies (never under the
// device's root).
TEST_F(Gadgets, TheCameraCopiesNothingWhereNothingIsServed) {
  const std::string shots = FixtureCamera();
  run.StoreProfile([](phone::ProfileRecord& p) {
    p[phone::kAlin] = "N";
    p[phone::kMySt] = "";
    p[phone::kPubi] = "";
  });
  const ProgramResult r = run.Run(
      "wait 102\nexpect enabled 1001 yes\npage 1\nwait 109\n"
      "choose 1042 MyStorage\npress 1045\nbox 330 ok\n"
      "choose 1042 public_html\npress 1045\nbox 330 ok\n"
      "choose 1042 public_html/photos\npress 1045\nbox 330 ok\n"
      "page 0\nwait 102\nmenu 57665\nbox 109 ok\n");
  EXPECT_TRUE(r.scriptPassed) << r.failure << "\n" << r.transcript;
  EXPECT_TRUE(Shows(r, "box 330 [Error] No MyStorage folder is set. Choose it in the file manager first."))
      << r.transcript;
  EXPECT_TRUE(Shows(r, "box 330 [Error] No public_html folder is set.")) << r.transcript;
  EXPECT_TRUE(std::filesystem::is_empty(shots));
  EXPECT_FALSE(std::filesystem::exists(run.root.file("photos")));
  for (const auto& e : std::filesystem::recursive_directory_iterator(run.root.path()))
    EXPECT_NE(e.path().filename(), "IMG_still.jpg") << e.path();
  EXPECT_TRUE(run.opener.Opened().empty());
}

TEST_F(Gadgets, APublicFolderWithoutItsSeparatorTakesPhotosInside) {
  FixtureCamera();
  run.StoreProfile([](phone::ProfileRecord& p) {
    p[phone::kCfno] = "2";
    p[phone::kAlin] = "N";
    p[phone::kPubi] = "\\My Documents\\public_html";
  });
  const ProgramResult r = run.Run(PhotoScript(158));
  EXPECT_TRUE(r.scriptPassed) << r.failure << "\n" << r.transcript;
  EXPECT_EQ(qxtest::readFile(run.root.file("My Documents/public_html/photos/IMG_still.jpg")), "shot");
  EXPECT_FALSE(std::filesystem::exists(run.root.file("My Documents/public_htmlphotos")));
}

// The copy goes only into a folder of the device: a photos folder that
// leads out of it, that turns into such a link while the picture is
// taken, or once the copy has judged it (the test hook holds that window:
// the copy then reaches the folder from the device root without
// following the link, never by its path), gets nothing, and the person
// is told why (before the camera starts, where it can be told then).
TEST(GadgetsCamera, CopiesNothingOutOfTheDevice) {
  enum class When { kAlready, kWhileTaken, kOnceJudged };
  const struct {
    const char* what;
    When when;
  } cases[] = {{"a link already", When::kAlready},
               {"a link by the time the picture is taken", When::kWhileTaken},
               {"a link once the copy has judged the folder", When::kOnceJudged}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PhoneUiRun run;
    qxtest::TempDir outside{"outside"};
    const std::string photos = run.root.file("My Documents/public_html/photos");
    const std::string shots = run.root.file("camera");
    std::filesystem::create_directories(shots);
    std::filesystem::create_directories(photos);
    std::string take = kTakeShot;
    int held = 0;
    if (c.when == When::kWhileTaken) {
      take = "rm -r '" + photos + "' && ln -s '" + outside.path() + "' '" + photos + "' && " + take;
    } else if (c.when == When::kAlready) {
      std::filesystem::remove(photos);
      std::filesystem::create_directory_symlink(outside.path(), photos);
    } else {
      run.onApp = [&](dovemark::screens::PhoneApp& app) {
        app.Parts().whileFenceJudged = [&] {
          if (held++ > 0) return;
          std::filesystem::rename(photos, photos + "-moved");
          std::filesystem::create_directory_symlink(outside.path(), photos);
        };
      };
    }
    run.devices.cameraCommand = {"sh", "-c", take, shots};
    run.StoreProfile([](phone::ProfileRecord& p) {
      p[phone::kCfno] = "2";
      p[phone::kAlin] = "N";
    });
    const ProgramResult r = run.Run(PhotoScript(323));
    EXPECT_TRUE(r.scriptPassed) << r.failure << "\n" << r.transcript;
    EXPECT_TRUE(Shows(r, "box 323 [Error] \"public_html/photos\" is not used")) << r.transcript;
    EXPECT_FALSE(std::filesystem::exists(outside.file("IMG_still.jpg")));
    EXPECT_TRUE(run.opener.Opened().empty());
    EXPECT_EQ(std::filesystem::is_empty(shots), c.when == When::kAlready) << "the camera ran";
    EXPECT_EQ(held, c.when == When::kOnceJudged ? 1 : 0);
  }
}

}  // namespace

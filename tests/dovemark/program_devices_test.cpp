// The dovemark program with the gadget page's and file manager's devices
// from its settings: an NMEA recording, a capture command, and the
// headless file picker answered by the script.
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/standin_support/standin_support.h"
#include "tests/platform/nmea_line.h"
#include "tests/support/test_support.h"

namespace {

using namespace std::chrono_literals;

// Each sentence in the recording ends in CR LF, added after whatever screenstest::Nmea makes of
// the body.
std::string Nmea(const std::string& body) { return screenstest::Nmea(body) + "\r\n"; }

TEST(ProgramDevices, GpsCameraAndPickerFromTheSettings) {
  qxtest::TempDir dir{"qxdevices"};
  auto standIn = qxstandintest::startStandIn(qxstandintest::accountApiConfig("owner@example.com", "owner-password"));
  ASSERT_TRUE(standIn);
  const std::string device = dir.file("device");
  std::filesystem::create_directories(device + "/Program Files/Dovemark");
  // The location page is built from this template, so its content is exactly the two numbers the
  // check at the end compares.
  qxtest::writeFile(device + "/Program Files/Dovemark/location.html.base", "%1,%2");
  qxtest::writeFile(device + "/Program Files/Dovemark/index.html.base", "<p>%%NODE</p>");
  // The one fix is at 5130.000 N and 00007.500 W, which is 51 degrees 30 minutes north and 7.5
  // minutes west.
  qxtest::writeFile(dir.file("track.nmea"), Nmea("GPRMC,120000,A,5130.000,N,00007.500,W,0,0,010524,,"));
  qxtest::writeFile(dir.file("shot.jpg"), "a picture");
  // The listener binds to loopback on port 0. The camera command only prints the picture's path,
  // and the gps key names the recording.
  const std::string conf = "deviceRoot = " + device + "\naccountApiBase = " + standIn->accountApiBase() +
                           "\nproductSiteUrl = " + standIn->productSiteUrl() +
                           "\ncaFile = " + qxstandintest::sharedPki().ca.certPath +
                           "\nmyStorageFolder = \\My Documents\\MyStorage\\\npublicFolder = \\My Documents\\public_html\\"
                           "\nacceptLoopback = 1\nbind = 127.0.0.1\nport = 0\ndeviceEvents = 0\ndrainLimitMs = 2000\n"
                           "opener = true\ngps = " + dir.file("track.nmea") +
                           "\ncamera = sh -c \"echo " + dir.file("shot.jpg") + "\"\n";
  qxtest::writeFile(dir.file("dovemark.conf"), conf);
  // The script drives the headless program. "pick shot.jpg" answers the first file picker with the
  // picture, and "pick cancel" dismisses a later one.
  qxtest::writeFile(dir.file("run.script"),
                    "wait 106\npress 1023\nwait 108\nset 1031 Owner\nset 1025 owner@example.com\n"
                    "set 1027 owner-password\npress 1030\nwait 102\nexpect enabled 1001 yes\n"
                    "page 1\nwait 109\ncheck 1040 on\nbox 120 ok\npress 1045\nbox 158 ok\n"
                    "page 0\nwait 102\npress 1002\nwait 154\nmenu 32818\npick shot.jpg\nwait 156\nok\npick cancel\n"
                    "wait 154\nok\nwait 102\nmenu 57665\nbox 109 ok\n");
  qxtest::Child::Options o;
  o.stdoutFile = dir.file("out.txt");
  o.stderrFile = "=";
  qxtest::Child program({DOVEMARK_PATH, "--headless", "--script", dir.file("run.script"), dir.file("dovemark.conf")}, o);
  const int status = program.wait(120s);
  const std::string out = qxtest::readFile(dir.file("out.txt"));
  // A negative status from wait, or any exit other than a normal one with 0, fails the test and
  // prints the output.
  EXPECT_TRUE(status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
  EXPECT_NE(out.find("script passed"), std::string::npos) << out;
  // The picture picked in the file manager's dialog must end up in MyStorage with its content
  // unchanged.
  EXPECT_EQ(qxtest::readFile(device + "/My Documents/MyStorage/shot.jpg"), "a picture");
  // 51 + 30/60 = 51.5 north, and 7.5/60 = 0.125 west, which is negative.
  EXPECT_EQ(qxtest::readFile(device + "/My Documents/public_html/location.html"), "51.500000,-0.125000");
}

}  // namespace

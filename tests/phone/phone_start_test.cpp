// The public subfolders the start-up makes: under the public folder as
// the profile names it, and nowhere when it names none. (The first start
// from the settings runs in the program's start-up: tests/screens.)
#include <gtest/gtest.h>

#include "app/phone/phone_start.h"
#include "tests/support/test_support.h"

namespace {

using namespace dovemark::phone;

TEST(PublicSubfolders, UnderThePublicFolderAndNowhereWithoutOne) {
  qxtest::TempDir root{"qxphone"};
  ASSERT_EQ(qxtest::runCommand({"/bin/mkdir", "-p", root.file("My Documents/public_html")}).exitCode, 0);
  PhoneSettings settings;
  settings.deviceRoot = root.path();
  ProfileRecord record;
  SetProfileDefaults(record, settings.brokerEndpoint);
  SharedProfile profile;
  profile.Set(record);
  CreatePublicSubfolders(settings, profile);
  EXPECT_EQ(qxtest::runCommand({"/bin/ls", root.file("My Documents/public_html")}).output, "Share\nphotos\n");

  // A profile without the public folder makes none, and none in the
  // process's working folder either.
  qxtest::WorkingFolder cwd;
  ASSERT_TRUE(cwd.ok());
  profile.Set(kPubi, "");
  CreatePublicSubfolders(settings, profile);
  EXPECT_EQ(cwd.listing(), "");
  EXPECT_EQ(qxtest::runCommand({"/bin/ls", root.path()}).output, "My Documents\n");
}

}  // namespace

// The settings page's save as steps of the phone core, against the
// stand-in's account API over real HTTPS: which requests go out, in which
// order and with which password, what a refusal keeps, and when the
// profile file is written.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "app/phone/profile_changes.h"
#include "tests/standin_support/standin_support.h"
#include "tests/support/test_support.h"

namespace {

using namespace dovemark::phone;

constexpr const char* kMailAddress = "owner@example.com";
constexpr const char* kOldPassword = "old-password";

class GlobalInitEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { platform::http::GlobalInit(); }
};
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new GlobalInitEnvironment);

class ProfileChangesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    qxstandin::Config c = qxstandintest::baseConfig();
    auto& u = c.api.user(kMailAddress);
    u.password = kOldPassword;
    u.qgid = "alice";
    u.vqhost = "mynode";
    standIn_ = qxstandintest::startStandIn(c);
    ASSERT_TRUE(standIn_);
    AccountEndpoints e;
    e.accountApiBase = standIn_->accountApiBase();
    e.caFile = qxstandintest::sharedPki().ca.certPath;
    e.totalTimeoutMs = 20000;
    client_ = std::make_unique<AccountClient>(e);
    SetProfileDefaults(profile_, "https://broker.example.net/fcgi-bin/broker.fcgi");
    profile_[kMail] = kMailAddress;
    profile_[kPass] = kOldPassword;
    profile_[kVqhost] = "mynode";
    profile_[kName] = "Owner";
  }

  // Runs the save; the saver records what it was given and answers as told.
  ProfileChanges Apply(const ProfileRecord& edited) {
    return ApplyProfileChanges(profile_, edited, *client_, [this](const ProfileRecord& r, std::string& error) {
      saved_.push_back(r);
      if (saveError_.empty()) return true;
      error = saveError_;
      return false;
    });
  }

  // Requests the stand-in took for a page ("chnode", "chpass", "chloc").
  int Requests(const std::string& page) const {
    int n = 0;
    for (const auto& t : standIn_->apiExchanges())
      n += static_cast<int>(t->count(qxstandin::Kind::Command, "/" + page + "."));
    return n;
  }
  qxstandin::ApiUser User() const { return standIn_->config().api.users.at(kMailAddress); }
  void RefuseEverything(const std::string& body) {
    standIn_->update([body](qxstandin::Config& c) {
      qxstandin::ApiFaults refuse;
      refuse.body = body;
      c.api.user(kMailAddress).faults = refuse;
    });
  }

  std::unique_ptr<qxstandin::StandIn> standIn_;
  std::unique_ptr<AccountClient> client_;
  ProfileRecord profile_;
  std::vector<ProfileRecord> saved_;
  std::string saveError_;
};

struct Step {
  ProfileStep step;
  bool ok;
};

void ExpectSteps(const ProfileChanges& r, const std::vector<Step>& steps) {
  ASSERT_EQ(r.outcomes.size(), steps.size());
  for (size_t i = 0; i < steps.size(); ++i) {
    EXPECT_EQ(r.outcomes[i].step, steps[i].step) << i;
    EXPECT_EQ(r.outcomes[i].ok, steps[i].ok) << i << ": " << r.outcomes[i].reason;
  }
}

TEST_F(ProfileChangesTest, NodeNameThenPasswordEachWithTheStoredPassword) {
  ProfileRecord edited = profile_;
  edited[kVqhost] = "newnode";
  edited[kPass] = "new-password";
  edited[kLoca] = "CN";
  const ProfileChanges r = Apply(edited);
  ExpectSteps(r, {{ProfileStep::kNodeName, true},
                  {ProfileStep::kPassword, true},
                  {ProfileStep::kLocation, true},
                  {ProfileStep::kFile, true}});
  // The stand-in takes a change only with the password it holds: the node
  // name went with the old one, the region with the new one.
  EXPECT_EQ(User().vqhost, "newnode");
  EXPECT_EQ(User().password, "new-password");
  EXPECT_EQ(User().location, "CN");
  EXPECT_TRUE(r.taken && r.saved);
  ASSERT_EQ(saved_.size(), 1u);
  EXPECT_EQ(saved_[0][kPass], "new-password");
  EXPECT_EQ(saved_[0][kLoca], "CN");
  EXPECT_EQ(r.profile[kVqhost], "newnode");
}

TEST_F(ProfileChangesTest, ARefusedNodeNameEndsTheSaveWithTheServicesReason) {
  ProfileRecord edited = profile_;
  edited[kVqhost] = "Bad Name!";
  edited[kPass] = "new-password";
  edited[kName] = "Someone Else";
  edited[kAlin] = "N";
  const ProfileChanges r = Apply(edited);
  ExpectSteps(r, {{ProfileStep::kNodeName, false}});
  EXPECT_EQ(r.outcomes[0].reason.substr(0, 3), "err");
  EXPECT_EQ(r.outcomes[0].reason.find('\r'), std::string::npos);
  EXPECT_EQ(Requests("chpass"), 0);
  EXPECT_FALSE(r.taken);
  EXPECT_TRUE(saved_.empty());
  EXPECT_EQ(r.profile.fields, profile_.fields);
}

TEST_F(ProfileChangesTest, ARefusedRegionKeepsTheOldOneAndTheRestIsSaved) {
  RefuseEverything("err-location\r\nnot now");
  ProfileRecord edited = profile_;
  edited[kLoca] = "JP";
  edited[kRedi] = "N";
  edited[kAlin] = "N";
  const ProfileChanges r = Apply(edited);
  ExpectSteps(r, {{ProfileStep::kLocation, false}, {ProfileStep::kFile, true}});
  EXPECT_EQ(r.outcomes[0].reason, "err-location");
  EXPECT_EQ(r.profile[kLoca], profile_[kLoca]);
  EXPECT_EQ(r.profile[kRedi], profile_[kRedi]);
  EXPECT_EQ(r.profile[kAlin], "N");
  ASSERT_EQ(saved_.size(), 1u);
  EXPECT_EQ(saved_[0][kLoca], profile_[kLoca]);
}

TEST_F(ProfileChangesTest, OptionsAloneAskNothingAndNothingChangedDoesNothing) {
  EXPECT_FALSE(HasProfileChanges(profile_, profile_));
  const ProfileChanges none = Apply(profile_);
  EXPECT_TRUE(none.outcomes.empty());
  EXPECT_FALSE(none.taken);

  ProfileRecord edited = profile_;
  edited[kDstn] = "N";
  edited[kWebp] = "Y";
  EXPECT_TRUE(HasProfileChanges(profile_, edited));
  const ProfileChanges r = Apply(edited);
  ExpectSteps(r, {{ProfileStep::kFile, true}});
  for (const char* page : {"chnode", "chpass", "chloc"}) EXPECT_EQ(Requests(page), 0) << page;
  ASSERT_EQ(saved_.size(), 1u);
  EXPECT_EQ(saved_[0][kDstn], "N");
  EXPECT_EQ(saved_[0][kWebp], "Y");
}

TEST_F(ProfileChangesTest, KeysTheProfileLacksCompareAsThePageShowsThem) {
  // A profile file may lack keys: they load empty.
  for (ProfileField f : {kLoca, kRedi, kAdia, kAlin, kAlou, kWebp}) profile_[f].clear();
  profile_[kDstn] = "y";  // anything but "Y" shows as a cleared box
  ProfileRecord page = profile_;
  page[kLoca] = "JP";  // an unknown code shows the first region
  for (ProfileField f : {kRedi, kAdia, kAlin, kAlou, kWebp, kDstn}) page[f] = "N";
  EXPECT_EQ(ProfileAsShown(profile_).fields, page.fields);
  EXPECT_FALSE(HasProfileChanges(profile_, page));
  EXPECT_TRUE(Apply(page).outcomes.empty());

  // One box set: only that field is taken; the others keep their texts.
  ProfileRecord edited = page;
  edited[kAlin] = "Y";
  ASSERT_TRUE(HasProfileChanges(profile_, edited));
  const ProfileChanges r = Apply(edited);
  ExpectSteps(r, {{ProfileStep::kFile, true}});
  EXPECT_EQ(Requests("chloc"), 0);
  EXPECT_EQ(r.profile[kAlin], "Y");
  EXPECT_EQ(r.profile[kLoca], "");
  EXPECT_EQ(r.profile[kDstn], "y");

  // A region chosen on the page is asked for as shown.
  edited = page;
  edited[kLoca] = "US";
  ExpectSteps(Apply(edited), {{ProfileStep::kLocation, true}, {ProfileStep::kFile, true}});
  EXPECT_EQ(User().location, "US");
  EXPECT_EQ(User().redirect, "N");
}

// A restart is asked for only where a change taken works from the next
// start on; a new password, the name and the power options work at once.
TEST_F(ProfileChangesTest, OnlyChangesThatWaitForTheNextStartAskForARestart) {
  const struct {
    const char* what;
    std::vector<std::pair<ProfileField, const char*>> edits;
    bool refuseRegion;
    bool needsRestart;
  } cases[] = {
      {"password", {{kPass, "new-password-1"}}, false, false},
      {"name", {{kName, "Someone Else"}}, false, false},
      {"standby and log-out options", {{kDstn, "N"}, {kAlou, "Y"}}, false, false},
      {"password and name", {{kPass, "new-password-2"}, {kName, "Ann"}}, false, false},
      {"node name", {{kVqhost, "newnode"}}, false, true},
      {"region", {{kLoca, "CN"}}, false, true},
      {"redirect", {{kRedi, "N"}}, false, true},
      {"automatic dial-up", {{kAdia, "Y"}}, false, true},
      {"Auto Login", {{kAlin, "N"}}, false, true},
      {"Public mode with the password", {{kWebp, "Y"}, {kPass, "new-password-3"}}, false, true},
      // The service refuses every request from here on.
      {"a refused region beside the name", {{kLoca, "JP"}, {kName, "Bea"}}, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    profile_[kPass] = User().password;  // a password taken by an earlier case is the stored one
    if (c.refuseRegion) RefuseEverything("err-location\r\nnot now");
    ProfileRecord edited = ProfileAsShown(profile_);
    for (const auto& [field, value] : c.edits) edited[field] = value;
    const ProfileChanges r = Apply(edited);
    ASSERT_FALSE(r.outcomes.empty());
    EXPECT_TRUE(r.outcomes.back().step == ProfileStep::kFile && r.outcomes.back().ok);
    EXPECT_EQ(r.needsRestart, c.needsRestart);
  }
}

TEST_F(ProfileChangesTest, NoReplyIsARefusalThatSaysWhy) {
  standIn_->update([](qxstandin::Config& c) {
    qxstandin::ApiFaults fault;
    fault.status = 503;
    c.api.faults = fault;
    c.api.user(kMailAddress).faults = fault;
  });
  ProfileRecord edited = profile_;
  edited[kPass] = "new-password";
  const ProfileChanges r = Apply(edited);
  ExpectSteps(r, {{ProfileStep::kPassword, false}});
  EXPECT_FALSE(r.outcomes[0].reason.empty());
  EXPECT_EQ(r.profile[kPass], kOldPassword);
  EXPECT_TRUE(saved_.empty());
}

TEST_F(ProfileChangesTest, AFileThatCannotBeWrittenIsTheLastOutcome) {
  saveError_ = "disk full";
  ProfileRecord edited = profile_;
  edited[kName] = "Someone Else";
  const ProfileChanges r = Apply(edited);
  ExpectSteps(r, {{ProfileStep::kFile, false}});
  EXPECT_EQ(r.outcomes[0].reason, "disk full");
  EXPECT_TRUE(r.taken);
  EXPECT_FALSE(r.saved);
  EXPECT_EQ(r.profile[kName], "Someone Else");
}

}  // namespace

#include "tests/screens/phone_ui_fixture.h"

#include <cstdio>
#include <filesystem>
#include <thread>

#include "app/phone/profile_file.h"
#include "platform/fs/device_folders.h"
#include "platform/device/device_identity.h"

namespace phoneui {

using namespace dovemark;
using namespace platform::ui;

// A refused open returns before taking the lock, so it leaves no record; error is written only on
// refusal.
bool RecordingOpener::Open(const std::string& target, std::string& error) {
  if (refuse) {
    error = "no program opens it";
    return false;
  }
  std::lock_guard lock(mutex_);
  opened_.push_back(target);
  return true;
}

std::vector<std::string> RecordingOpener::Opened() const {
  std::lock_guard lock(mutex_);
  return opened_;
}

namespace {
// The constructor casts clock.get() to ManualClock*, which holds only because manual yields a
// ManualClock here.
std::unique_ptr<IClock> MakeClock(bool manual) {
  if (manual) return std::make_unique<ManualClock>();
  return std::make_unique<SteadyClock>();
}
}  // namespace

// dispatcher is built from *clock, so clock must stay declared before manual and dispatcher in the
// class.
PhoneUiRun::PhoneUiRun(const std::function<void(qxstandin::Config&)>& change, bool manualClock,
                       qxstandin::FarEndFactory farEnds)
    : clock(MakeClock(manualClock)),
      manual(manualClock ? static_cast<ManualClock*>(clock.get()) : nullptr),
      dispatcher(*clock) {
  for (const char* v : {"http_proxy", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"}) ::unsetenv(v);
  qxstandin::Config c = qxstandintest::accountApiConfig(kMail, kPassword);
  if (change) change(c);
  standIn = qxstandintest::startStandIn(c, std::move(farEnds));
  for (const char* folder : {"Program Files/Dovemark", "My Documents/public_html", "My Documents/MyStorage"})
    std::filesystem::create_directories(root.file(folder));
  // The start page's template, as an installation has it (without it each
  // log-in says "Can't open file").
  qxtest::writeFile(root.file(std::string("Program Files/Dovemark/") + kIndexTemplate), "<p>%%NODE %%NAME</p>");

  auto& p = config.phone;
  p.deviceRoot = root.path();
  p.identitySecret = root.file("data/secret");
  if (standIn) {
    p.endpoints.accountApiBase = standIn->accountApiBase();
    p.endpoints.mailRelayBase = standIn->mailRelayBase();
    p.endpoints.productSiteUrl = standIn->productSiteUrl();
  }
  p.endpoints.productDownloadUrl = p.endpoints.productSiteUrl + "/winmobile/download.html";
  p.endpoints.caFile = qxstandintest::sharedPki().ca.certPath;
  p.endpoints.connectTimeoutMs = 10000;
  p.endpoints.totalTimeoutMs = 30000;
  config.language = 0x0409;
  config.loginThreadLimit = std::chrono::seconds(60);
  // Made after the endpoints are filled in, since it is given p.endpoints.
  account = std::make_unique<phone::AccountClient>(p.endpoints, &cursor);

  environment.deviceRoot = root.path();
  environment.server.bindAddress = "127.0.0.1";
  // Port 0 lets the system choose a free port; the tests read the chosen ports back through
  // LocalPort() and LocalPort80().
  environment.server.port = 0;
  environment.server.port80 = 0;
  environment.tunnel.caText = qxstandintest::sharedPki().ca.cert;
  environment.drainLimit = std::chrono::seconds(2);
}

PhoneUiRun::~PhoneUiRun() { app.reset(); }

void PhoneUiRun::InstallProgramFiles() {
  // Unpacked as an installation does (installhook-run); what ships takes
  // the place of the start page's stand-in template.
  std::filesystem::remove(root.file(std::string("Program Files/Dovemark/") + kIndexTemplate));
  const auto files = platform::fs::CopyMissingFiles(std::string(QX_SOURCE_DIR) + "/app/res/program",
                                                    platform::fs::PhoneFs(root.path()), "\\Program Files\\Dovemark");
  EXPECT_TRUE(files.listed) << files.error;
  for (const std::string& failure : files.failed) ADD_FAILURE() << "not installed: " << failure;
}

void PhoneUiRun::StoreProfile(const std::function<void(phone::ProfileRecord&)>& change) {
  phone::ProfileRecord r;
  phone::SetProfileDefaults(r, config.phone.brokerEndpoint);
  r[phone::kMail] = kMail;
  r[phone::kPass] = kPassword;
  r[phone::kName] = "Owner";
  if (change) change(r);
  // The profile is saved for the identity derived from the secret file; a failing ASSERT_TRUE
  // returns from this function without saving.
  platform::device::DeviceId id{};
  std::string error;
  ASSERT_TRUE(platform::device::GetDeviceUniqueId(config.phone.identitySecret, phone::kDeviceAppData,
                                                  sizeof phone::kDeviceAppData - 1, id, error))
      << error;
  phone::DeviceIdentity device;
  std::copy(id.begin(), id.end(), device.bytes.begin());
  device.length = id.size();
  ASSERT_TRUE(phone::SaveProfile(r, phone::ProfilePath(config.phone), device, error)) << error;
}

// Returns the rest of the first event text that starts with marker (rfind at 0 is a prefix test),
// or "" when none does.
std::string PhoneUiRun::SignupKey(const std::string& mail) {
  const std::string marker = "mail to " + mail + ": sign-up key ";
  for (const auto& t : standIn->apiExchanges())
    for (const std::string& text : t->texts(qxstandin::Kind::Event))
      if (text.rfind(marker, 0) == 0) return text.substr(marker.size());
  return {};
}

std::string PhoneUiRun::Reports() const {
  std::lock_guard lock(reportLock_);
  return reports_;
}

ProgramResult PhoneUiRun::Run(const std::vector<std::string>& parts,
                              const std::function<std::string(size_t, const std::string&)>& between) {
  ProgramResult result;
  char* data = nullptr;
  size_t size = 0;
  // The transcript grows in a memory buffer; data and size are valid only after the fclose below,
  // and data must then be freed.
  FILE* out = open_memstream(&data, &size);
  Transcript transcript(out);
  // Binding here makes the calling thread the user-interface thread that Invoke and RunFor serve.
  dispatcher.BindToCurrentThread();
  model.SetResponder(&person);
  model.AddObserver(&transcript);

  screens::PhoneAppParts partsOf;
  partsOf.objects = &objects;
  partsOf.ui = &model;
  partsOf.account = account.get();
  partsOf.network = &network;
  partsOf.opener = &opener;
  partsOf.devices = devices;
  if (!partsOf.devices.picker) partsOf.devices.picker = &picker;
  partsOf.makeService = [this](server::IServiceUi& ui) {
    if (onMakeService) onMakeService();
    return std::make_shared<server::CVanqMain>(environment, ui, network, serviceClock, logBuffer);
  };
  partsOf.report = [this](const std::string& line) {
    std::lock_guard lock(reportLock_);
    reports_ += line + "\n";
  };
  std::atomic<int> exitCode{-1};
  // The exit code is only recorded, so the test process keeps running.
  partsOf.exit = [&exitCode](int code) { exitCode = code; };
  app = std::make_unique<screens::PhoneApp>(config, partsOf);
  if (onApp) onApp(*app);
  if (beforeStart) beforeStart();

  std::atomic<bool> done{false};
  std::thread personThread([&] {
    bool passed = true;
    std::string failure;
    {
      ScriptOptions options;
      options.timeout = scriptTimeout;
      options.clock = manual;
      options.screenshot = screenshot;
      options.pick = [this](const std::string& answer, std::string& error) { return picker.Answer(answer, error); };
      ScriptDriver driver(model, transcript, options);
      // Only the first part's text is used as given; each later part's text is what between
      // returns, so between may rewrite it, for example to insert the sign-up key.
      std::string text = parts.empty() ? std::string() : parts[0];
      for (size_t i = 0; i < parts.size() && passed; ++i) {
        Script script;
        std::string error;
        if (!ParseScript(text, "part" + std::to_string(i), script, error)) {
          passed = false;
          failure = error;
          break;
        }
        // The second argument is true only for the last part; the loop stops at the first part
        // that fails.
        passed = driver.Run(script, i + 1 == parts.size());
        failure = driver.Failure();
        if (passed && i + 1 < parts.size()) text = between ? between(i, parts[i + 1]) : parts[i + 1];
      }
    }
    result.scriptPassed = passed;
    result.failure = failure;
    // A script that failed leaves the program where it stopped: end it.
    if (!passed) app->RequestEnd(screens::kExitFailure);
    // done is set before Wake so that the RunFor predicate sees it when the dispatcher wakes.
    done = true;
    dispatcher.Wake();
  });
  // Start-up blocks this thread until the program ends.
  const int code = app->InitInstance();
  app->OrderlyStop(code);
  // The person may still be settling its last line.
  dispatcher.RunFor([&] { return done.load(); }, std::chrono::seconds(120));
  personThread.join();
  result.exitCode = exitCode;
  // The observer is removed before out is closed, since the transcript writes to out.
  model.RemoveObserver(&transcript);
  std::fclose(out);
  result.transcript.assign(data, size);
  std::free(data);
  return result;
}

}  // namespace phoneui

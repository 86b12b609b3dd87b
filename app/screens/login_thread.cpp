#include "app/screens/login_thread.h"

#include "app/phone/login_inputs.h"
#include "app/phone/pages.h"
#include "app/res/string_table.h"
#include "app/screens/main_page.h"
#include "app/screens/phone_app.h"
#include "app/server/service/vanq_main.h"

namespace dovemark::screens {

namespace {
using namespace platform::ui;
}  // namespace

bool LoginThread::Start() {
  return thread_.Start(platform::thread::StackRole::kLogin, [this] {
    Run();
    done_.store(true);
    // The orderly stop may be waiting for this on the user-interface thread.
    app_.Ui().GetDispatcher().Wake();
  });
}

void LoginThread::OnPage(std::function<void(MainPage&)> change) {
  app_.Ui().GetDispatcher().Post([&app = app_, change = std::move(change)] {
    if (MainPage* page = app.Page()) change(*page);
  });
}

int LoginThread::Box(const std::string& text, int textId, int captionId, BoxButtons buttons, BoxIcon icon) {
  BoxRequest box{text, app_.Ui().LoadString(captionId), textId, buttons, icon, 0};
  return app_.Ui().MessageBoxFromThread(box, app_.Stopping());
}

bool LoginThread::Sleep(int64_t ms) { return app_.Ui().Clock().SleepFor(ms, app_.Stopping()); }

void LoginThread::End(int code) {
  app_.Ui().GetDispatcher().Post([&app = app_, code] { app.EndProgram(code); });
}

bool LoginThread::NetworkAndAccount() {
  auto& network = app_.Network();
  int failedTries = 0;
  std::string causeSaid;  // the unanswered log-in's cause said last
  while (!app_.Stopping().IsSet()) {
    if (network.lookupLocalAddress() != 0) {
      OnPage([](MainPage& page) { page.SetNetworkPicture(0); });
      if (network.connectInternet() == 1) {
        if (!Sleep(500)) return false;
        continue;
      }
      if (app_.Stopping().IsSet()) return false;
      const std::string text = app_.Ui().LoadString(res::IDS_NO_INTERNET) + "\r\n" +
                               app_.Ui().LoadString(res::IDS_RETRY);
      if (Box(text, res::IDS_NO_INTERNET, res::IDS_CAPTION_ERROR, BoxButtons::kRetryCancel, BoxIcon::kStop) !=
          kIdRetry) {
        End(kExitNormal);
        return false;
      }
      if (!Sleep(1000)) return false;
      continue;
    }
    OnPage([](MainPage& page) { page.SetNetworkPicture(1); });
    phone::ProfileRecord record = app_.Profile().Copy();
    std::string why;
    const int result = app_.Account().requestQgid(record, &why);
    if (app_.Stopping().IsSet()) return false;  // the request was cancelled by the quit
    // A saved profile names the account already: a log-in that got no
    // answer (a service started before the network is up, an account web
    // API that is down) is tried again on the tunnel's schedule, said once
    // for each cause, in place of ending the program.
    if (result == -3 && app_.ProfileWasLoaded()) {
      const int seconds = server::RetryWaitSeconds(failedTries++);
      if (why != causeSaid) {
        causeSaid = why;
        app_.Report("cannot log in: " + why + "; trying again every " +
                    (seconds == 3 ? "3 s, later 30 s and 300 s" : seconds == 30 ? "30 s, later 300 s" : "300 s"));
      }
      if (!Sleep(int64_t{seconds} * 1000)) return false;
      continue;
    }
    if (result < 0) {
      if (!why.empty()) app_.Log("account request: " + why);
      const int textId = result == -2 ? res::IDS_UNAUTHORIZED : res::IDS_NO_AUTH_SERVER;
      Box(app_.Ui().LoadString(textId), textId, res::IDS_CAPTION_ERROR, BoxButtons::kOk, BoxIcon::kStop);
      End(kExitFailure);
      return false;
    }
    app_.Profile().Update([&](phone::ProfileRecord& p) {
      for (phone::ProfileField f : {phone::kQgid, phone::kTunnelPassword, phone::kBrk, phone::kVqhost}) p[f] = record[f];
    });
    // The account that works now (a sign-up's, too), for the console.
    app_.Report(std::string(app_.ProfileWasLoaded() ? "profile loaded; " : "") + "logged in as " +
                record[phone::kMail] + ", tunnel account " + record[phone::kQgid]);
    return true;
  }
  return false;
}

void LoginThread::Run() {
  // 1. The profile (merged into the record the start-up left).
  phone::ProfileRecord loaded = app_.Profile().Copy();
  std::string why;
  if (app_.LoadProfileFile(loaded, &why)) {
    app_.Profile().Update([&](phone::ProfileRecord& p) {
      for (phone::ProfileField f : phone::kStoredFields) p[f] = loaded[f];
    });
  } else {
    app_.Log("profile: " + why);
    Box(app_.Ui().LoadString(res::IDS_UNAUTHORIZED), res::IDS_UNAUTHORIZED, res::IDS_CAPTION_ERROR, BoxButtons::kOk,
        BoxIcon::kStop);
  }
  // 2. Network and account.
  if (!NetworkAndAccount()) return;
  // 3, 4. Network picture and the login page.
  OnPage([](MainPage& page) { page.SetNetworkPicture(1); });
  const auto [cardRoot, hasCard] = app_.CardState();
  phone::ProfileRecord profile = app_.Profile().Copy();
  phone::BuildLoginPage(app_.PageContextFor(profile, hasCard));
  // 5. The service.
  std::shared_ptr<server::CVanqMain> service =
      app_.Parts().makeService ? app_.Parts().makeService(app_.ServiceSink()) : nullptr;
  if (!service) {
    app_.Log("the service could not be made");
    End(kExitFailure);
    return;
  }
  app_.SetService(service);
  // An orderly stop that began before the service was there found none
  // to ask to quit: the service then ends as soon as it runs.
  if (app_.Stopping().IsSet()) service->RequestQuit();
  // 6, 7, 10. Its data, each as a copy: account, folders, URLs, and the
  // private mode from the profile's public mode.
  const auto& config = app_.Config();
  phone::LoginSettings login;
  login.cardRoot = cardRoot;
  login.nodeDomain = config.nodeDomain;
  login.localAddress = app_.ShownLocalAddress();
  login.localPort = config.localPort;
  login.localUrl = config.localUrl;
  login.globalUrl = config.globalUrl;
  // From the profile as it is now, under its lock: a password the Setting
  // page stores meanwhile is either read here or handed to the service
  // (set above) by the page.
  server::ServiceInputs inputs;
  app_.Profile().Update([&](phone::ProfileRecord& p) {
    inputs = phone::ServiceInputsFor(p, login);
    service->SetInputs(inputs);
  });
  if (app_.Parts().tunnelLinks) app_.Parts().tunnelLinks(inputs.account.brokerUrl, inputs.globalUrl);
  if (inputs.privateMode != 0) app_.Report("Public mode is off: the public website (port 80) is not served");
  // 8, 9, 11. The log-in button, the automatic start, the loading window.
  OnPage([](MainPage& page) { page.EnableLogin(); });
  if (profile.IsOn(phone::kAlin)) service->Start();
  else app_.Report("Auto Login is off: Dovemark serves once \"Log in\" on its main page is pressed");
  app_.Ui().GetDispatcher().Post([&app = app_] { app.CloseLoadingDialog(); });
  // 12, 13. The photo pages, then the service until it ends.
  phone::BuildPhotoPages(app_.PageContextFor(profile, hasCard));
  service->Run();
  // 14, 15. No handler may reach the object once it goes; then the end.
  app_.SetService(nullptr);
  service.reset();
  End(kExitNormal);
}

}  // namespace dovemark::screens

/*
 * Runs the phone application on the calling thread. It builds the user-interface model, a window
 * renderer unless the program is headless or the renderer fails to start, a transcript and an
 * optional script player, and hands the screens their parts, including a factory that builds the
 * service with its notices teed to the console. A signal thread turns SIGINT and SIGTERM into a
 * cancelled account request and an orderly end request. InitInstance runs the application and
 * OrderlyStop follows it, while parts.exit ends the process with _exit after flushing.
 */
#include "app/dovemark/phone_program.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "app/dovemark/console.h"
#include "app/dovemark/first_page.h"
#include "app/dovemark/phone_account.h"
#include "app/dovemark/settings.h"
#include "app/phone/account_client.h"
#include "app/res/resource_ids.h"
#include "app/res/ui_resources.h"
#include "app/screens/file_picker_dlg.h"
#include "app/screens/phone_app.h"
#include "app/server/service/vanq_main.h"
#include "platform/instance/single_instance.h"
#include "platform/netinfo/device_events.h"
#include "platform/netinfo/network_helper.h"
#include "platform/netinfo/wireless_lan_probe.h"
#include "platform/shell/shell_opener.h"
#include "platform/ui/file_picker.h"
#include "platform/thread/thread.h"
#include "platform/ui/fltk/renderer.h"
#include "platform/ui/responders.h"
#include "platform/ui/script.h"
#include "platform/ui/transcript.h"

namespace dovemark::app {

namespace {

using namespace platform::ui;

// What the service tells the user interface goes to the screens and, in
// words, to the console; only the screens answer boxes.
class TeeServiceUi : public server::IServiceUi {
 public:
  TeeServiceUi(server::IServiceUi& screens, Console& console) : screens_(screens), console_(console) {}
  // The console speaks first, then the screens get the same call.
  void OnServiceCommand(int id, int value) override {
    console_.OnServiceCommand(id, value);
    screens_.OnServiceCommand(id, value);
  }
  void OnUploadDone(const std::string& path) override {
    console_.OnUploadDone(path);
    screens_.OnUploadDone(path);
  }
  void OnUploadError(const std::string& text) override {
    console_.OnUploadError(text);
    screens_.OnUploadError(text);
  }
  void ShowMessageBox(int textId, int captionId, std::function<void()> answered) override {
    // The console's box calls its answer at once, so it gets an empty one; only the screens'
    // answer reaches the service, and only once.
    console_.ShowMessageBox(textId, captionId, [] {});
    screens_.ShowMessageBox(textId, captionId, std::move(answered));
  }
  // These reach the screens alone.
  void OnLocalListening(int port) override { screens_.OnLocalListening(port); }
  void BeginWaitCursor() override { screens_.BeginWaitCursor(); }
  void EndWaitCursor() override { screens_.EndWaitCursor(); }
  // The log says it on the console.
  void OnStopWait(int openConnections) override { screens_.OnStopWait(openConnections); }

 private:
  // References only: the tee owns neither the screens nor the console.
  server::IServiceUi& screens_;
  Console& console_;
};

}  // namespace

// Binds each user-interface key to a field of ui, with a range and the error text shown when a
// value is refused.
void AddUiKeys(SettingsTable& t, UiSettings& ui) {
  using T = SettingsTable;
  auto& app = ui.app;
  auto& devices = ui.devices;
  t.Add("screen",
        [&ui](const std::string& v) {
          // "480x640" splits at the first 'x' into 480 and 640, each of which must lie from 100 to
          // 4096. "480", with no 'x', or "50x640" is refused.
          const size_t x = v.find('x');
          long long w = 0, h = 0;
          if (x == std::string::npos || !ParseNumber(v.substr(0, x), 100, 4096, w) ||
              !ParseNumber(v.substr(x + 1), 100, 4096, h))
            return false;
          ui.screen = ScreenSize{static_cast<int>(w), static_cast<int>(h)};
          return true;
        },
        "the phone's screen (the window's size, and which layout and logo)", "screen needs WIDTHxHEIGHT, each 100 to 4096");
  t.Add("opener", T::Arguments(ui.opener), "the shell's \"open\" (the target is added as one more argument)",
        "opener needs an argument list");
  t.Add("language", T::Number(app.language, 1, 0xFFFF),
        "the user's language identifier (default: from the locale)",
        "language needs a language identifier (1033, 1041, 2052, ...)");
  t.Add("cardRoot", T::Text(app.cardRoot), "the phone folder whose sub-folders are storage cards (empty: none)");
  t.Add("idleCommand", T::Arguments(app.idleCommand), "run once a second while \"Disable standby mode\" is on",
        "idleCommand needs an argument list");
  t.Add("pixelBudget", T::Number(app.pixelBudget, 1, 1000LL * 1000 * 1000),
        "the largest picture the viewer and the logo decode, in pixels", "pixelBudget needs a number of pixels");
  t.Add("loginThreadLimitMs", T::Number(app.loginThreadLimit, 1, 3600000),
        "how long the end waits for the log-in thread (and the service's drain)",
        "loginThreadLimitMs needs milliseconds");
  t.Add("gps", T::Text(devices.gpsSource), "an NMEA file, FIFO or serial line, or gpsd / gpsd:HOST:PORT");
  t.Add("gpsBaud", T::Number(devices.nmea.baud, 300, 4000000), "a serial GPS line's speed",
        "gpsBaud needs a serial speed (4800, 9600, ...)");
  // Unlike the other numbers, 0 is accepted here: it means "as fast as read".
  t.Add("gpsReplaySpeed", T::Number(devices.nmea.replaySpeed, 0, 1000),
        "a GPS recording's pace as a whole factor (0: as fast as read)",
        "gpsReplaySpeed needs a whole factor (0: as fast as read)");
  t.Add("camera", T::Arguments(devices.cameraCommand), "the capture command (argument list; the mode is added)",
        "camera needs an argument list");
  t.Add("player", T::Arguments(devices.playerCommand), "the media player (argument list; the playlist is added)",
        "player needs an argument list");
  t.Add("contacts", T::Text(devices.contactsFile), "the contact chooser's address book (a vCard file)");
}

int RunPhoneProgram(Settings& settings, const UiArguments& arguments, Console& console,
                    phone::ProcessObjects& objects, std::chrono::steady_clock::time_point started,
                    platform::instance::SingleInstance& instance) {
  const phone::PhoneSettings phoneSettings = PhoneSettingsFor(settings);

  std::string error;
  Script script;
  // The script is loaded before any window or thread exists, so a bad script ends with status 2
  // and nothing started.
  if (!arguments.script.empty() && !LoadScript(arguments.script, script, error)) {
    console.Print("script: " + error);
    return 2;
  }

  SteadyClock clock;
  Dispatcher dispatcher(clock);
  // Binding comes before the model is built; work posted from other threads, such as the script
  // player's end, then runs on this thread.
  dispatcher.BindToCurrentThread();
  UiModel model(res::ProgramResources(), dispatcher);
  model.SetScreen(settings.ui.screen);

  std::unique_ptr<fltk::Renderer> renderer;
  if (!arguments.headless) {
    renderer = std::make_unique<fltk::Renderer>(
        model, fltk::RendererOptions{"Dovemark", settings.ui.app.pixelBudget, res::IDI_PROGRAM});
    // A renderer that cannot start is dropped; every later test of renderer then takes the
    // windowless path.
    if (!renderer->Start(error)) {
      console.Print(error + ": running without a window");
      renderer.reset();
    }
  }
  // Without a renderer, framesDrawn is empty and the clock reports at the first window the model
  // opens.
  FirstPageClock firstPage(
      dispatcher, started, renderer ? std::function<uint64_t()>([&renderer] { return renderer->FramesDrawn(); }) : nullptr,
      [&console](int64_t ms) { console.Print("first page shown " + std::to_string(ms) + " ms after the start"); });
  model.AddObserver(&firstPage);
  InteractiveResponder person;
  // The same flag goes into config, so the screens know whether anyone can answer.
  const bool interactive = renderer || !arguments.script.empty();
  // Without anyone to answer, every box gets its refusing answer.
  if (interactive) model.SetResponder(&person);
  Transcript transcript(stdout);
  // With a window and no script the window alone shows the screens; a scripted run is always
  // transcribed, even with a window.
  if (!renderer || !arguments.script.empty()) model.AddObserver(&transcript);

  screens::ModelWaitCursor cursor(model);
  phone::AccountClient account(phoneSettings.endpoints, &cursor);
  platform::netinfo::LinuxNetworkHelper network(settings.network);
  platform::netinfo::WirelessLanProbe probe;
  platform::shell::CommandOpener opener(settings.ui.opener);
  server::ServiceClock serviceClock;
  auto& env = settings.environment;

  screens::PhoneAppConfig config = settings.ui.app;
  config.phone = phoneSettings;
  config.nodeDomain = env.server.nodeDomain;
  config.localPort = env.server.port;
  config.localUrl = settings.inputs.localUrl;
  config.globalUrl = settings.inputs.globalUrl;
  if (!env.server.bindAddress.empty() && env.server.bindAddress != "0.0.0.0") config.servedAddress = env.server.bindAddress;
  // The private mode of a new profile is set only when the settings give it; otherwise the
  // application's own default stands.
  if (settings.privateModeGiven) config.newProfilePrivateMode = settings.inputs.privateMode;
  config.interactive = interactive;

  std::unique_ptr<TeeServiceUi> tee;
  std::unique_ptr<platform::netinfo::DeviceEventWatcher> deviceEvents;
  screens::PhoneAppParts parts;
  parts.objects = &objects;
  parts.ui = &model;
  parts.account = &account;
  parts.network = &network;
  parts.opener = &opener;
  parts.devices = settings.ui.devices;
  // The file picker: the program's own screen in the window, else the
  // script's.
  platform::ui::ScriptedFilePicker scriptedPicker;
  screens::WindowFilePicker windowPicker;
  // The window's own picker is used only with a window and no script; a script needs the scripted
  // picker so that its "pick" commands can answer.
  parts.devices.picker = renderer && arguments.script.empty() ? static_cast<platform::ui::IFilePicker*>(&windowPicker)
                                                               : &scriptedPicker;
  // The service reports through a tee around the screens' sheet, and the console is given the
  // service so that its status lines can name the tunnel address.
  parts.makeService = [&](server::IServiceUi& sheet) {
    tee = std::make_unique<TeeServiceUi>(sheet, console);
    auto* service = new server::CVanqMain(env, *tee, network, serviceClock);
    console.SetService(service);
    // The console lets go of the service before it is deleted.
    return std::shared_ptr<server::CVanqMain>(service, [&console](server::CVanqMain* s) {
      console.SetService(nullptr);
      delete s;
    });
  };
  if (settings.deviceEvents) {
    // Device events are started and stopped by the application through these hooks; while a change
    // is handled, the model shows the wait cursor, and a watch that cannot start is reported and
    // then skipped.
    parts.startDeviceEvents = [&] {
      std::string why;
      deviceEvents = platform::netinfo::WatchDeviceEvents(
          network, probe, &why, {[&model] { model.BeginWaitCursor(); }, [&model] { model.EndWaitCursor(); }});
      if (!deviceEvents) console.Print("not following network changes: " + why);
    };
    parts.stopDeviceEvents = [&] {
      if (deviceEvents) deviceEvents->Stop();
    };
  }
  parts.report = [&console](const std::string& line) { console.Print(line); };
  parts.tunnelLinks = [&console](const std::string& brokerUrl, const std::string& globalUrl) {
    console.SetTunnelLinks(brokerUrl, globalUrl);
  };
  // Like main's own end, the exit hook writes the console's stopped line, flushes both streams and
  // ends with _exit, so no destructor runs.
  parts.exit = [&console](int code) {
    console.Stopped();
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(code);
  };
  screens::PhoneApp app(config, parts);

  // A second start asks for the window; without one, it is told so.
  if (!instance.Listen(
          [&model, &renderer] {
            // Returning false tells the second start that this one has no window to raise.
            if (!renderer) return false;
            model.RequestRaise();
            return true;
          },
          error))
    console.Print("not answering second starts: " + error);

  // SIGINT and SIGTERM end the program in order (they are blocked in
  // every thread; this one takes them).
  sigset_t stopSignals;
  // main blocked these in every thread before any thread began, so sigwait here is the only place
  // they arrive. The loop never returns: the thread lasts until the process ends.
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  platform::thread::Thread signals;
  signals.Start(platform::thread::StackRole::kSignals, [&] {
    bool said = false;
    for (;;) {
      int number = 0;
      if (sigwait(&stopSignals, &number) != 0) continue;
      // Once: a person who presses Ctrl-C again while the stop waits for
      // open connections has the stop's own lines to read.
      if (!std::exchange(said, true))
        console.Print(std::string("stopping (") + (number == SIGINT ? "interrupted" : "terminated") + ")");
      // The account request is cancelled first so that a log-in still waiting on the web API stops
      // waiting. A repeated signal repeats both steps but prints nothing new.
      account.Cancel();
      app.RequestEnd(screens::kExitNormal);
    }
  });

  // The script plays the person beside the user-interface thread.
  std::thread player;
  if (!arguments.script.empty()) {
    player = std::thread([&] {
      ScriptOptions options;
      if (renderer)
        options.screenshot = [&](const std::string& path, std::string& why) { return renderer->Screenshot(path, why); };
      options.pick = [&](const std::string& answer, std::string& why) { return scriptedPicker.Answer(answer, why); };
      ScriptDriver driver(model, transcript, options);
      // A failed script ends the application with kExitFailure, whether a window is open or not.
      if (!driver.Run(script)) {
        console.Print("script failed: " + driver.Failure());
        app.RequestEnd(screens::kExitFailure);
        return;
      }
      // From here on only a window's person answers boxes.
      if (!renderer)
        dispatcher.Post([&] {
          // This runs on the user-interface thread through the dispatcher. With the responder
          // gone, each box still pending gets its refusing answer, the last box first; the loop
          // stops if an answer fails, rather than spinning on the same box.
          model.SetResponder(nullptr);
          while (!model.PendingBoxes().empty())
            if (!model.AnswerPendingBox(RefusingAnswer(model.PendingBoxes().back()->buttons))) break;
        });
    });
    player.detach();  // the end of the program ends it
  }

  // InitInstance runs the application on this thread and gives its exit code, and OrderlyStop then
  // stops the service with that code.
  const int code = app.InitInstance();
  app.OrderlyStop(code);
  return code;  // only when the end hook returned
}

}  // namespace dovemark::app

// The log-in thread: reads the profile, waits for a network address (a
// Retry/Cancel prompt while there is none), asks the account web API for
// the tunnel account, writes the login page, makes the service and hands
// it its data, closes the loading window, writes the photo pages and then
// runs the service on itself until the service ends; it then clears the
// service pointer (on the way the handlers read it) before the object
// goes, and ends the program.
//
// Every window change goes to the user-interface thread by post; a box it
// raises waits for its answer on a wait that quitting breaks (the answer
// is then Cancel); its pauses end at once when the program stops. It ends
// the program in three ways: Cancel at the network prompt, a refused or
// unreachable account, or the end of the service.
#pragma once

#include <atomic>
#include <functional>
#include <string>

#include "platform/thread/thread.h"
#include "platform/ui/model.h"

namespace dovemark::screens {

class PhoneApp;
class MainPage;

class LoginThread {
 public:
  explicit LoginThread(PhoneApp& app) : app_(app) {}
  ~LoginThread() { Join(); }
  LoginThread(const LoginThread&) = delete;
  LoginThread& operator=(const LoginThread&) = delete;

  bool Start();
  void Join() { thread_.Join(); }
  bool Done() const { return done_.load(); }

 private:
  void Run();
  // One pass of the network and account loop: true when the account came.
  bool NetworkAndAccount();
  void OnPage(std::function<void(MainPage&)> change);
  int Box(const std::string& text, int textId, int captionId, platform::ui::BoxButtons buttons,
          platform::ui::BoxIcon icon);
  bool Sleep(int64_t ms);
  void End(int code);

  PhoneApp& app_;
  platform::thread::Thread thread_;
  std::atomic<bool> done_{false};
};

}  // namespace dovemark::screens

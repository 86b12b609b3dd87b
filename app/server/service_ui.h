// What the node server tells the user interface. The calls come from
// connection threads: an implementation copies what it needs, hands the
// work to its own thread and returns at once; it never blocks the caller
// (no message box on a connection thread).
#pragma once

#include <functional>
#include <string>

namespace dovemark::server {

enum ServiceUiCommand : int {
  CMD_STATUS = 7777,           // int ServiceStatus
  CMD_CONNECTION_BUSY = 7778,  // int: 1 a connection starts being served, 0 it ended
  CMD_UPLOAD_PROGRESS = 7779,  // int: upload percent, 100 sent as 0
  CMD_UPLOAD_DONE = 7780,      // text: the storage path of a stored upload
};

enum ServiceStatus : int { kStatusStopped = 0, kStatusConnecting = 1, kStatusRunning = 2 };

class IServiceUi {
 public:
  virtual ~IServiceUi() = default;
  // CMD_STATUS, CMD_CONNECTION_BUSY, CMD_UPLOAD_PROGRESS.
  virtual void OnServiceCommand(int id, int value) = 0;
  // CMD_UPLOAD_DONE.
  virtual void OnUploadDone(const std::string& storagePath) = 0;
  // An upload that failed; the user is told without stopping the server.
  virtual void OnUploadError(const std::string& text) = 0;

  // A message box owned by the main window: the text and caption are
  // string ids, the only button is OK. answered runs (on any thread) once
  // the user has closed it; a sink that shows nothing runs it at once.
  // The caller never waits for it longer than the service lives.
  virtual void ShowMessageBox(int textId, int captionId, std::function<void()> answered) {
    (void)textId;
    (void)captionId;
    answered();
  }
  // The local listener listens, on port: the one it was given, or the one
  // the system chose where it was given 0 (known only from now on).
  virtual void OnLocalListening(int port) { (void)port; }
  // Around a blocking network call (connect, dial-up): the window takes no
  // input meanwhile.
  virtual void BeginWaitCursor() {}
  virtual void EndWaitCursor() {}
  // The service is ending and waits for open connections to end (the
  // service's thread): called when the wait starts and again each time
  // fewer are left, never with 0. The program's window is gone by then;
  // the person is told what the end waits for.
  virtual void OnStopWait(int openConnections) { (void)openConnections; }
};

// For callers that show nothing.
class NullServiceUi : public IServiceUi {
 public:
  void OnServiceCommand(int, int) override {}
  void OnUploadDone(const std::string&) override {}
  void OnUploadError(const std::string&) override {}
};

}  // namespace dovemark::server

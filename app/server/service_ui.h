// What the node server tells the user interface. The calls come from
// connection threads: an implementation copies what it needs, hands the
// work to its own thread and returns at once; it never blocks the caller
// (no message box on a connection thread).
#pragma once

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
};

// For callers that show nothing.
class NullServiceUi : public IServiceUi {
 public:
  void OnServiceCommand(int, int) override {}
  void OnUploadDone(const std::string&) override {}
  void OnUploadError(const std::string&) override {}
};

}  // namespace dovemark::server

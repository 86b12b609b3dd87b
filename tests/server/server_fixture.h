// A node server on 127.0.0.1 (free ports) over a fresh device folder, the
// account used by the tests, a user interface that records what it is
// told, and curl as the client.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/server/local_service.h"
#include "support/test_support.h"

namespace servertest {

// "pa>>w?d" makes a Basic token holding both "+" and "/".
inline const std::string kUser = "owner@example.com";
inline const std::string kPassword = "pa>>w?d";
inline const std::string kToken = "b3duZXJAZXhhbXBsZS5jb206cGE+Pnc/ZA==";

class RecordingUi : public dovemark::server::IServiceUi {
 public:
  void OnServiceCommand(int id, int value) override {
    std::lock_guard<std::mutex> g(lock);
    commands.emplace_back(id, value);
    if (id == dovemark::server::CMD_UPLOAD_PROGRESS) uploads.push_back("progress " + std::to_string(value));
  }
  void OnUploadDone(const std::string& path) override {
    std::lock_guard<std::mutex> g(lock);
    done.push_back(path);
    uploads.push_back("done " + path);
  }
  void OnUploadError(const std::string& text) override {
    std::lock_guard<std::mutex> g(lock);
    errors.push_back(text);
  }
  std::mutex lock;
  std::vector<std::pair<int, int>> commands;
  std::vector<std::string> done, errors;
  // Upload progress and stored uploads, in the order they came.
  std::vector<std::string> uploads;
};

struct Reply {
  int status = 0;
  std::string headers;
  std::string body;
  std::string curlOutput;
  std::string Header(const std::string& name) const;
};

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Starts the server; tests may change settings_ or account_ first.
  void StartServer();

  std::string Url(const std::string& path) const;
  std::string Url80(const std::string& path) const;
  // Host path of a file under MyStorage / public_html.
  std::string Storage(const std::string& name) const;
  std::string Public(const std::string& name) const;

  // curl with the given arguments (before the URL), the body to a file.
  Reply Curl(const std::vector<std::string>& args, const std::string& url, int limitSeconds = 30);
  Reply Get(const std::string& path, bool auth = true);

  std::unique_ptr<qxtest::TempDir> dir_;
  std::string root_;
  dovemark::server::ServerAccount account_;
  dovemark::server::ServerSettings settings_;
  RecordingUi ui_;
  dovemark::server::LogBuffer log_;
  std::unique_ptr<dovemark::server::LocalService> service_;
  // Handed to the connections' fence before the server starts (never
  // while its threads run): called once a folder has been judged and
  // before it is reached.
  std::function<void()> fenceHook_;
  int curlCount_ = 0;
};

// A folder that refuses to have its files removed or new ones made, for
// as long as this lives: as root, a read-only bind mount over it (which
// even root cannot write: "Read-only file system"); otherwise mode 0555
// ("Permission denied"), which binds every other user.
class ReadOnlyFolder {
 public:
  explicit ReadOnlyFolder(const std::string& path);
  ~ReadOnlyFolder();
  ReadOnlyFolder(const ReadOnlyFolder&) = delete;
  ReadOnlyFolder& operator=(const ReadOnlyFolder&) = delete;
  // Empty when the folder refuses, else why not.
  const std::string& Error() const { return error_; }
  // The file system's reason for a refused change, as strerror gives it.
  const std::string& Reason() const { return reason_; }

 private:
  const std::string path_;
  bool mounted_ = false;
  bool shut_ = false;
  std::string error_, reason_;
};

// Writes a file with the given bytes, creating its folders.
void MakeFile(const std::string& path, const std::string& bytes);
std::string Sha256OfFile(const std::string& path);

}  // namespace servertest

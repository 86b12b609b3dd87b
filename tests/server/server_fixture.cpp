#include "server_fixture.h"

#include <openssl/evp.h>
#include <strings.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace servertest {

namespace {
// Every test binary of the server runs in a fixed time zone.
struct FixedZone {
  // As a static object this runs before main, so every test reads times in UTC.
  FixedZone() {
    ::setenv("TZ", "UTC0", 1);
    ::tzset();
  }
} fixedZone;
}  // namespace

// Every matching line overwrites the earlier one, so the last wins: after "100 Continue" and a
// final reply in one file, the final reply's value is returned. No match gives an empty string.
// Names compare without case, and only leading blanks of the value are stripped.
std::string Reply::Header(const std::string& name) const {
  std::istringstream in(headers);
  std::string line, found;
  while (std::getline(in, line)) {
    // curl's -D file keeps the CR of each CR LF, which would otherwise end the value.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    if (::strcasecmp(line.substr(0, colon).c_str(), name.c_str()) == 0) {
      found = line.substr(colon + 1);
      while (!found.empty() && found[0] == ' ') found.erase(0, 1);
    }
  }
  return found;
}

void MakeFile(const std::string& path, const std::string& bytes) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

std::string Sha256OfFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // An unreadable file hashes to an empty string, so two missing files compare equal.
  if (!in) return "";
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  char buffer[65536];
  // The last read fails with a partial or zero gcount, and that count still reaches the digest, so
  // no tail byte is lost.
  while (in) {
    in.read(buffer, sizeof buffer);
    EVP_DigestUpdate(ctx, buffer, static_cast<size_t>(in.gcount()));
  }
  // SHA-256 yields 32 bytes, which become 64 hex characters.
  unsigned char md[32];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, md, &len);
  EVP_MD_CTX_free(ctx);
  std::string hex;
  char b[3];
  for (unsigned i = 0; i < len; ++i) {
    std::snprintf(b, sizeof b, "%02x", md[i]);
    hex += b;
  }
  return hex;
}

ReadOnlyFolder::ReadOnlyFolder(const std::string& path) : path_(path) {
  // File modes do not bind root, so only a non-root user can rely on 0555, and root needs a
  // read-only mount instead.
  if (::geteuid() != 0) {
    if (::chmod(path.c_str(), 0555) != 0) {
      error_ = std::string("chmod: ") + std::strerror(errno);
      return;
    }
    shut_ = true;
    reason_ = std::strerror(EACCES);
    return;
  }
  // Linux ignores MS_RDONLY on the first bind, so the bind and the read-only remount are two
  // steps. mounted_ is set between them, so the destructor unmounts even when the remount fails.
  if (::mount(path.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    error_ = std::string("bind mount: ") + std::strerror(errno);
    return;
  }
  mounted_ = true;
  if (::mount(nullptr, path.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
    error_ = std::string("read-only remount: ") + std::strerror(errno);
  reason_ = std::strerror(EROFS);
}

ReadOnlyFolder::~ReadOnlyFolder() {
  // MNT_DETACH unmounts even while the server still holds something open in the folder.
  if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
  if (shut_) ::chmod(path_.c_str(), 0755);
}

void ServerTest::SetUp() {
  dir_ = std::make_unique<qxtest::TempDir>("server");
  root_ = dir_->path() + "/device";
  account_.mailAddress = kUser;
  account_.password = kPassword;
  account_.nodeHost = "mynode";
  account_.localUrl = "http://127.0.0.1/";
  account_.globalUrl = "http://mynode.quexway.example.net/mynode/";
  account_.myStorageFolder = "\\My Documents\\MyStorage\\";
  account_.publicFolder = "\\My Documents\\public_html\\";
  account_.cardFolder = "";
  settings_.bindAddress = "127.0.0.1";
  // Port 0 lets the system choose a free port, which Url reads back through Port().
  settings_.port = 0;
  settings_.port80 = -1;
  settings_.readTimeoutMs = 3000;
  settings_.acceptWaitMs = 100;
  for (const char* f : {"My Documents/MyStorage", "My Documents/public_html", "Program Files/Dovemark/.auth"})
    std::filesystem::create_directories(root_ + "/" + f);
  for (const char* f : {"filemanager.js", "filemanager.css"})
    std::filesystem::copy_file(std::string(QX_SOURCE_DIR) + "/app/res/auth/" + f,
                               root_ + "/Program Files/Dovemark/.auth/" + f);
}

void ServerTest::TearDown() {
  if (service_) {
    EXPECT_TRUE(service_->Stop(15000)) << "connections still live at the stop";
  }
  service_.reset();
}

void ServerTest::StartServer() {
  service_ = std::make_unique<dovemark::server::LocalService>(account_, settings_, root_,
                                                              "\\Program Files\\Dovemark\\", ui_, log_);
  // Set before Start, so no connection thread reads the hook while it changes.
  if (fenceHook_) service_->Context().fence.SetJudgedHookForTests(fenceHook_);
  std::string error;
  ASSERT_TRUE(service_->Start(&error)) << error;
}

std::string ServerTest::Url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(service_->Port()) + path;
}

std::string ServerTest::Url80(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(service_->Port80()) + path;
}

std::string ServerTest::Storage(const std::string& name) const { return root_ + "/My Documents/MyStorage/" + name; }
std::string ServerTest::Public(const std::string& name) const { return root_ + "/My Documents/public_html/" + name; }

Reply ServerTest::Curl(const std::vector<std::string>& args, const std::string& url, int limitSeconds) {
  // Each call gets its own "hN"/"bN" files, so one reply never mixes with an earlier one's.
  std::string n = std::to_string(++curlCount_);
  std::string headerFile = dir_->file("h" + n), bodyFile = dir_->file("b" + n);
  std::vector<std::string> argv = {"curl", "-sS", "--max-time", std::to_string(limitSeconds), "-D", headerFile,
                                   "-o", bodyFile, "-w", "%{http_code}"};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back(url);
  // The command's limit runs 5 s past curl's --max-time, so curl ends and reports its own time-out
  // first.
  qxtest::CommandResult r = qxtest::runCommand(argv, std::chrono::seconds(limitSeconds + 5));
  Reply reply;
  reply.curlOutput = r.output;
  // The -w format prints the status as the last three characters; a failed transfer prints "000",
  // which gives 0.
  reply.status = std::atoi(r.output.substr(r.output.size() >= 3 ? r.output.size() - 3 : 0).c_str());
  reply.headers = qxtest::readFile(headerFile);
  reply.body = qxtest::readFile(bodyFile);
  return reply;
}

Reply ServerTest::Get(const std::string& path, bool auth) {
  // Keeps curl from collapsing "../" and "./", so traversal targets reach the server as written.
  std::vector<std::string> args = {"--path-as-is"};
  if (auth) {
    args.push_back("-u");
    args.push_back(kUser + ":" + kPassword);
  }
  return Curl(args, Url(path));
}

}  // namespace servertest

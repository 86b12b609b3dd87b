// The served folders the path fuzz targets map into: a device root made
// once per process in a temporary folder (removed at exit), with the
// private folder "MyStorage", the public "public_html" and ".auth", a
// folder beside them that is never served, and links that lead inside a
// folder, out of it, into the other served folder, to "/" and in a loop.
//
//   <root>/Store/            MyStorage: sub/f.txt, in.txt -> sub/f.txt,
//                            out -> ../Other, up.txt -> ../Other/secret.txt,
//                            abs -> /, loop -> loop, empty/
//   <root>/Public/           public_html: index.html, pics/a.jpg,
//                            escape -> ../Store
//   <root>/Other/secret.txt  not served
//   <root>/Program Files/Dovemark/.auth/login.html
#pragma once

#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "app/server/path_mapping.h"
#include "app/server/server_setup.h"
#include "app/server/server_state.h"
#include "platform/fs/phone_fs.h"
#include "support/fuzz_support.h"

namespace qxfuzz {

class ServedTree {
 public:
  static const ServedTree& Get() {
    static const ServedTree tree;  // its folder is removed at exit
    return tree;
  }

  const platform::fs::PhoneFs& Fs() const { return fs_; }
  const dovemark::server::ServerState& State() const { return state_; }
  const std::string& Root() const { return root_; }

  // True when path (canonical) is folder or lies below it.
  static bool Inside(const std::string& path, const std::string& folder) {
    return path == folder ||
           (path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 && path[folder.size()] == '/');
  }

  // The host path a mapping gave must stay inside its served folder: the
  // file itself (mustExist) or its parent folder, resolved here on its own.
  void CheckInside(const dovemark::server::MappedPath& mapped, const std::string& hostPath, bool mustExist) const {
    namespace fs = std::filesystem;
    std::error_code error;
    const std::string folder = fs::canonical(fs_.HostPath(mapped.folderPath), error).string();
    QX_FUZZ_CHECK(!error && Inside(folder, root_));
    if (mustExist) {
      const std::string real = fs::canonical(hostPath, error).string();
      QX_FUZZ_CHECK(!error && real == hostPath);
      QX_FUZZ_CHECK(Inside(real, folder));
    } else {
      const size_t slash = hostPath.rfind('/');
      QX_FUZZ_CHECK(slash != std::string::npos);
      const std::string parent = fs::canonical(hostPath.substr(0, slash), error).string();
      QX_FUZZ_CHECK(!error && parent == hostPath.substr(0, slash));
      QX_FUZZ_CHECK(Inside(parent, folder));
      QX_FUZZ_CHECK(dovemark::server::IsSafeFileName(hostPath.substr(slash + 1)));
    }
  }

 private:
  ServedTree() : root_(MakeRoot()), fs_(root_) {
    namespace fs = std::filesystem;
    for (const char* folder : {"Store/sub", "Store/empty", "Public/pics", "Other", "Program Files/Dovemark/.auth"})
      fs::create_directories(root_ + "/" + folder);
    for (const char* file : {"Store/sub/f.txt", "Public/index.html", "Public/pics/a.jpg", "Other/secret.txt",
                             "Program Files/Dovemark/.auth/login.html"})
      std::ofstream(root_ + "/" + file) << "x";
    fs::create_symlink("sub/f.txt", root_ + "/Store/in.txt");
    fs::create_symlink("../Other", root_ + "/Store/out");
    fs::create_symlink("../Other/secret.txt", root_ + "/Store/up.txt");
    fs::create_symlink("/", root_ + "/Store/abs");
    fs::create_symlink("loop", root_ + "/Store/loop");
    fs::create_symlink("../Store", root_ + "/Public/escape");
    dovemark::server::ServerAccount account;
    account.nodeHost = "node1";
    account.mailAddress = "user@example.org";
    account.password = "pw";
    account.myStorageFolder = "\\Store";
    account.publicFolder = "\\Public\\";
    dovemark::server::FillServerState(state_, account);
  }

  static std::string MakeRoot() {
    char pattern[] = "/tmp/qx-fuzz-tree-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) std::abort();
    static std::string made;
    made = std::filesystem::canonical(pattern).string();
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(made, ignored);
    });
    return made;
  }

  std::string root_;
  platform::fs::PhoneFs fs_;
  dovemark::server::ServerState state_;
};

}  // namespace qxfuzz

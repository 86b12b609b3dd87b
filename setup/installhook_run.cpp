// installhook-run: the cabinet installer's part on Linux. It unpacks the
// program's files (the page templates and pictures) into the install
// folder on the device, keeping every file that is there already (an
// owner's edited template survives a reinstall), then loads the hook
// library with dlopen, looks its four entry points up by name and calls
// them as the installer does at the end of an installation (or around an
// uninstallation), with the phone's root mapped to a folder of the host.
//
//   installhook-run --device-root DIR [--library PATH] [--program-files DIR]
//                   [--install-folder PHONEPATH] [--answer yes|no]
//                   [--files-only | --uninstall]
//
// The install folder is reached from the device root through real
// folders only: a link on its way (a "Program Files" leading out of the
// device) is refused, and nothing is made or copied.
//
// Installed, the hook lies in the program's own plug-in folder
// (lib/dovemark/) and the program's files in its share folder, both
// found from this program's own folder, wherever the installation was
// put; run from the build tree, the hook is beside it and the files are
// the sources'. A file that cannot be copied is named on stderr, the
// hook gets the count, and the run ends with status 1.
//
// What the hook tells the person is printed ("message (Info): ..."). Its
// Yes/No question is printed too; --answer gives the answer,
// otherwise it is read from standard input ("y" or "yes" is Yes, anything
// else No). The hook takes the user's language from the locale (LANG,
// LC_MESSAGES, LC_ALL).
#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <string>

#include "platform/fs/device_folders.h"
#include "platform/fs/phone_fs.h"
#include "platform/installer/shipped_files.h"
#include "platform/text/utf.h"
#include "setup/installhook.h"

namespace {

void usage(std::ostream& out) {
  out << "usage: installhook-run --device-root DIR [--library PATH] [--program-files DIR]\n"
         "                       [--install-folder PHONEPATH] [--answer yes|no] [--files-only | --uninstall]\n"
         "Installs the program on a device as the cabinet installer does: copies the program's\n"
         "files into the install folder (a file there already is kept), then runs the installer\n"
         "hook's entry points. What the hook tells the person installing is printed as\n"
         "\"message (Info): ...\", its question as \"question (Info): ...\".\n"
         "  --device-root DIR          the folder that stands for the phone's \"\\\" (made when the\n"
         "                             folder above it exists)\n"
         "  --library PATH             the hook (default: libinstallhook.so in this installation's\n"
         "                             plug-in folder, lib/dovemark/; in the build tree, beside it)\n"
         "  --program-files DIR        the program's files (default: share/dovemark/program of this\n"
         "                             installation; in the build tree, app/res/program)\n"
         "  --install-folder PHONEPATH the program's folder (default \\Program Files\\Dovemark)\n"
         "  --answer yes|no            the answer to the hook's question (default: read stdin)\n"
         "  --files-only               copy the missing files only, run no entry point (a device\n"
         "                             installed before)\n"
         "  --uninstall                call Uninstall_Init and Uninstall_Exit instead, copy nothing\n";
}

struct Prompter {
  std::string answer;  // "", "yes" or "no"
};

int AskYesNo(void* context, const char* text, const char* caption) {
  auto* p = static_cast<Prompter*>(context);
  std::cout << "question (" << caption << "): " << text << std::endl;
  std::string reply = p->answer;
  if (reply.empty()) {
    std::cout << "[yes/no] " << std::flush;
    if (!std::getline(std::cin, reply)) reply = "no";
  }
  bool yes = reply == "y" || reply == "yes" || reply == "Y" || reply == "Yes";
  std::cout << "answer: " << (yes ? "yes" : "no") << std::endl;
  return yes ? 1 : 0;
}

void Tell(void*, const char* text, const char* caption) {
  std::cout << "message (" << caption << "): " << text << std::endl;
}

template <typename Fn>
Fn Lookup(void* library, const char* name) {
  return reinterpret_cast<Fn>(::dlsym(library, name));
}

// Unpacks the program's files into the install folder; the count of
// files that could not be copied, or -1 when nothing could be unpacked.
int UnpackProgramFiles(const std::string& deviceRoot, const std::string& folder, const std::string& from) {
  platform::fs::PhoneFs fs(deviceRoot);
  std::string error;
  // The program folder holds the profile and the logs: made its owner's
  // alone. One there already is left as it is: the program's start shuts
  // it, and says so.
  if (!platform::fs::MakeDeviceFolders(fs, {{folder, true, false, "--install-folder"}}, error)) {
    std::cerr << "installhook-run: " << error << "\n";
    return -1;
  }
  const std::string to = fs.HostPath(folder);
  const platform::fs::CopiedFiles files = platform::fs::CopyMissingFiles(from, fs, folder);
  if (!files.targetReached) {
    std::cerr << "installhook-run: " << files.error << "\n";
    return -1;
  }
  if (!files.listed) {
    std::cerr << "installhook-run: no program files to install: " << files.error
              << " (--program-files names their folder)\n";
    return -1;
  }
  for (const std::string& name : files.copied) std::cout << "copied " << name << "\n";
  for (const std::string& name : files.kept) std::cout << "kept " << name << " (there already)\n";
  std::cout << std::flush;
  for (const std::string& failure : files.failed) std::cerr << "installhook-run: not copied: " << failure << "\n";
  if (!files.failed.empty())
    std::cerr << "installhook-run: " << files.failed.size() << " of the program's files could not be copied into "
              << to << "\n";
  return static_cast<int>(files.failed.size());
}

}  // namespace

int main(int argc, char** argv) {
  const platform::installer::ShippedFiles installed = platform::installer::FindShippedFiles(QX_INSTALLHOOK_BUILD_DIR);
  std::string deviceRoot, library = installed.hookLibrary, programFiles = installed.programFiles,
                          folder = platform::installer::kDefaultInstallFolder;
  Prompter prompter;
  bool uninstall = false, filesOnly = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    bool more = i + 1 < argc;
    if (a == "--help" || a == "-h") {
      usage(std::cout);
      return 0;
    } else if (a == "--device-root" && more) {
      deviceRoot = argv[++i];
    } else if (a == "--library" && more) {
      library = argv[++i];
    } else if (a == "--program-files" && more) {
      programFiles = argv[++i];
    } else if (a == "--install-folder" && more) {
      folder = argv[++i];
    } else if (a == "--answer" && more && (std::string(argv[i + 1]) == "yes" || std::string(argv[i + 1]) == "no")) {
      prompter.answer = argv[++i];
    } else if (a == "--uninstall") {
      uninstall = true;
    } else if (a == "--files-only") {
      filesOnly = true;
    } else {
      const bool known = a == "--device-root" || a == "--library" || a == "--program-files" ||
                         a == "--install-folder" || a == "--answer";
      std::cerr << "installhook-run: " << (known ? a + (a == "--answer" ? " needs yes or no" : " needs a value")
                                                 : "unknown argument " + a)
                << "\n";
      usage(std::cerr);
      return 2;
    }
  }
  if (deviceRoot.empty()) {
    std::cerr << "installhook-run: --device-root is required\n";
    return 2;
  }
  if (uninstall && filesOnly) {
    std::cerr << "installhook-run: --files-only and --uninstall exclude each other\n";
    return 2;
  }
  if (filesOnly) return UnpackProgramFiles(deviceRoot, folder, programFiles) == 0 ? 0 : 1;

  void* hook = ::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!hook) {
    std::cerr << "installhook-run: " << ::dlerror() << "\n";
    return 1;
  }
  auto installInit = Lookup<InstallInitFn>(hook, "Install_Init");
  auto installExit = Lookup<InstallExitFn>(hook, "Install_Exit");
  auto uninstallInit = Lookup<UninstallInitFn>(hook, "Uninstall_Init");
  auto uninstallExit = Lookup<UninstallExitFn>(hook, "Uninstall_Exit");
  if (!installInit || !installExit || !uninstallInit || !uninstallExit) {
    std::cerr << "installhook-run: " << library << " lacks an entry point\n";
    ::dlclose(hook);
    return 1;
  }
  // The files first, as the cabinet is unpacked before the hook's end
  // steps; the hook is told how many failed.
  const int failedFiles = uninstall ? 0 : UnpackProgramFiles(deviceRoot, folder, programFiles);
  if (failedFiles < 0) {
    ::dlclose(hook);
    return 1;
  }
  platform::installer::InstallerWindow window;
  window.deviceRoot = deviceRoot.c_str();
  window.askYesNo = AskYesNo;
  window.context = &prompter;
  window.tell = Tell;
  std::u16string wideFolder = platform::text::Utf8ToUtf16(folder);
  // Each result is printed after its call: the hook may ask a question meanwhile.
  auto report = [](const char* name, int result) { std::cout << name << ": " << result << std::endl; };
  if (uninstall) {
    report("Uninstall_Init", uninstallInit(&window, wideFolder.c_str()));
    report("Uninstall_Exit", uninstallExit(&window));
  } else {
    report("Install_Init", installInit(&window, 1, 0, wideFolder.c_str()));
    const auto failed = static_cast<uint16_t>(std::min(failedFiles, 0xFFFF));
    report("Install_Exit", installExit(&window, wideFolder.c_str(), 0, failed, 0, 0, 0));
  }
  ::dlclose(hook);
  return failedFiles == 0 ? 0 : 1;
}

// installhook-run: the cabinet installer's part on Linux. Loads the hook
// library with dlopen, looks its four entry points up by name and calls
// them as the installer does around an installation (or uninstallation),
// with the phone's root mapped to a folder of the host.
//
//   installhook-run --device-root DIR [--library PATH]
//                   [--install-folder PHONEPATH] [--answer yes|no] [--uninstall]
//
// The hook's Yes/No question is printed; --answer gives the answer,
// otherwise it is read from standard input ("y" or "yes" is Yes, anything
// else No). The hook takes the user's language from the locale (LANG,
// LC_MESSAGES, LC_ALL).
#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

#include <iostream>
#include <string>

#include "platform/text/utf.h"
#include "setup/installhook.h"

namespace {

void usage(std::ostream& out) {
  out << "usage: installhook-run --device-root DIR [--library PATH] [--install-folder PHONEPATH]\n"
         "                       [--answer yes|no] [--uninstall]\n"
         "Runs the installer hook's entry points as the cabinet installer does.\n"
         "  --device-root DIR          the folder that stands for the phone's \"\\\"\n"
         "  --library PATH             the hook (default: libinstallhook.so beside this program)\n"
         "  --install-folder PHONEPATH the program's folder (default \\Program Files\\Dovemark)\n"
         "  --answer yes|no            the answer to the hook's question (default: read stdin)\n"
         "  --uninstall                call Uninstall_Init and Uninstall_Exit instead\n";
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

std::string BesideThisProgram(const std::string& name) {
  char self[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return name;
  std::string path(self, static_cast<size_t>(n));
  return path.substr(0, path.rfind('/') + 1) + name;
}

template <typename Fn>
Fn Lookup(void* library, const char* name) {
  return reinterpret_cast<Fn>(::dlsym(library, name));
}

}  // namespace

int main(int argc, char** argv) {
  std::string deviceRoot, library = BesideThisProgram("libinstallhook.so"), folder = "\\Program Files\\Dovemark";
  Prompter prompter;
  bool uninstall = false;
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
    } else if (a == "--install-folder" && more) {
      folder = argv[++i];
    } else if (a == "--answer" && more && (std::string(argv[i + 1]) == "yes" || std::string(argv[i + 1]) == "no")) {
      prompter.answer = argv[++i];
    } else if (a == "--uninstall") {
      uninstall = true;
    } else {
      const bool known = a == "--device-root" || a == "--library" || a == "--install-folder" || a == "--answer";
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
  platform::installer::InstallerWindow window;
  window.deviceRoot = deviceRoot.c_str();
  window.askYesNo = AskYesNo;
  window.context = &prompter;
  std::u16string wideFolder = platform::text::Utf8ToUtf16(folder);
  // Each result is printed after its call: the hook may ask a question meanwhile.
  auto report = [](const char* name, int result) { std::cout << name << ": " << result << std::endl; };
  if (uninstall) {
    report("Uninstall_Init", uninstallInit(&window, wideFolder.c_str()));
    report("Uninstall_Exit", uninstallExit(&window));
  } else {
    report("Install_Init", installInit(&window, 1, 0, wideFolder.c_str()));
    report("Install_Exit", installExit(&window, wideFolder.c_str(), 0, 0, 0, 0, 0));
  }
  ::dlclose(hook);
  return 0;
}

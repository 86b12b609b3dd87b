// A program linked against libQXStack.so that connects the tunnel and
// returns from main while connected: the library's unload must end the
// session (the stand-in sees the disconnect frame) without a crash. With
// "busy", threads are still blocked in the library when main returns: in
// Accept on listeners, and in a selector's Select without a time-out.
//   sdk_exit_connected BROKER_URI CA_PEM_FILE [busy]
#include <chrono>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include "lib/sdk/include/Quexway.h"

using namespace Kstn::QX::Sdk;

namespace {
// The busy threads' sockets and selector, still in use when the process
// ends: kept reachable (plain static storage, which no exit handler
// takes down), never freed.
void* volatile inUse[8];
int inUseCount = 0;
void keep(void* p) { inUse[inUseCount++] = p; }
}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && !(argc == 4 && std::string(argv[3]) == "busy")) {
    std::cerr << "usage: sdk_exit_connected BROKER_URI CA_PEM_FILE [busy]\n";
    return 2;
  }
  std::ifstream in(argv[2]);
  std::stringstream ca;
  ca << in.rdbuf();
  IQuexwaySdk* sdk = QuexwayCreator::CreateSingletonSdk();
  if (!sdk->Initialise(QX_MODE_PPP) || !sdk->SetBrokerURI(argv[1]) || !sdk->SetAccount("alice") ||
      !sdk->SetPassword("secret") || !sdk->SetSessionSSL(1) || !sdk->SetBrokerCACert(ca.str().c_str()) ||
      !sdk->SetSessionCACert(ca.str().c_str())) {
    std::cerr << "setup failed: " << sdk->GetLastError() << "\n";
    return 1;
  }
  if (!sdk->Connect()) {
    std::cerr << "connect failed: " << sdk->GetLastError() << "\n";
    return 1;
  }
  std::cout << "connected " << sdk->GetTunnelAddress() << std::endl;
  if (argc == 4) {
    // Never joined: the process ends under them.
    for (uint16_t port = 8080; port < 8084; ++port) {
      IQuexwaySocket* listener = sdk->CreateSocket(QX_SOCKET_STREAM, port);
      if (!listener || listener->Listen(4) < 0) return 1;
      keep(listener);
      std::thread([listener] {
        while (IQuexwaySocket* s = listener->Accept(nullptr, nullptr)) s->Close();
      }).detach();
    }
    IQuexwaySelector* selector = QuexwayCreator::CreateSelector();
    IQuexwaySocket* watched = sdk->CreateSocket(QX_SOCKET_STREAM, 8090);
    keep(selector);
    keep(watched);
    if (!selector || !watched || watched->Listen(4) < 0 || !selector->AddSocket(watched, QX_EVENT_READ)) return 1;
    std::thread([selector] {
      int events = 0;
      while (selector->Select(&events, -1) || selector->GetLastError() == 0) {
      }
    }).detach();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::cout << "busy" << std::endl;
  }
  return 0;
}

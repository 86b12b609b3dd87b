// A program linked against libQXStack.so that connects the tunnel and
// returns from main while connected: the library's unload must end the
// session (the stand-in sees the disconnect frame) without a crash.
//   sdk_exit_connected BROKER_URI CA_PEM_FILE
#include <fstream>
#include <iostream>
#include <sstream>

#include "lib/sdk/include/Quexway.h"

using namespace Kstn::QX::Sdk;

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: sdk_exit_connected BROKER_URI CA_PEM_FILE\n";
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
  return 0;
}

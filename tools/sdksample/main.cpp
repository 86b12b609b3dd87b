// sdksample: a small server on the tunnel, written only against the SDK's
// public headers. It connects the tunnel, listens on port 8080 (backlog
// 16) and serves each connection on a thread of its own: a request that
// starts with "GET " gets a fixed page (or, for /bytes/N, N bytes of a
// repeating pattern), anything else is echoed back. The accept loop waits
// on a selector. When the tunnel is lost it connects again.
//
//   sdksample --broker URI --account NAME --password PASS [--ca FILE]
//             [--session-ssl 0|1] [--port 8080] [--time-limit SECONDS]
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include "lib/sdk/include/Quexway.h"

using namespace Kstn::QX;
using namespace Kstn::QX::Sdk;

namespace {

// Set by the SDK's disconnect handler and read by the accept loop; cleared before every connect
// attempt.
std::atomic<bool> lost{false};

int OnLost(void*) {
  lost = true;
  return 0;
}

// Body returned for every GET path that does not start with /bytes/.
const char kPage[] =
    "<!DOCTYPE html>\n<html><head><title>sdksample</title></head>"
    "<body><h1>Hello through the tunnel</h1></body></html>\n";

// Sends at most 16384 bytes per call and advances by what Send reports taking. With 40000 bytes
// taken whole each time, that is 16384, 16384 and then 7232. Zero or less means the connection
// failed.
bool SendAll(IQuexwaySocket* s, const char* data, size_t size) {
  while (size > 0) {
    const int n = s->Send(data, static_cast<int>(size > 16384 ? 16384 : size), 0);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Runs on a detached thread and owns s: it closes and deletes the socket once the peer closes or a
// send fails.
void Serve(IQuexwaySocket* s) {
  char buffer[8192];
  std::string request;
  for (;;) {
    const int n = s->Recv(buffer, sizeof buffer, 0);
    if (n <= 0) break;
    request.append(buffer, static_cast<size_t>(n));
    // Once at least 4 bytes are buffered and they do not begin with "GET ", the whole buffer is
    // echoed and emptied. Fewer than 4 bytes wait for more data, since "GE" may still become a
    // GET.
    if (request.rfind("GET ", 0) != 0 && request.size() >= 4) {
      // Echo.
      if (!SendAll(s, request.data(), request.size())) break;
      request.clear();
      continue;
    }
    const size_t end = request.find("\r\n\r\n");
    // A GET is answered only after the blank line that ends its header has arrived.
    if (end == std::string::npos) continue;
    // The path is the text between "GET " and the next space, so "GET /bytes/5 HTTP/1.1" gives
    // "/bytes/5".
    const std::string path = request.substr(4, request.find(' ', 4) - 4);
    // Removes only the request just handled; bytes of a following request stay buffered for the
    // next round.
    request.erase(0, end + 4);
    std::string body;
    std::string type = "text/html";
    if (path.rfind("/bytes/", 0) == 0) {
      // Byte i is 'a' + i % 26, so /bytes/28 gives "abcdefghijklmnopqrstuvwxyzab". Digits that
      // fail to parse give 0 and an empty body.
      const size_t count = std::strtoull(path.c_str() + 7, nullptr, 10);
      body.resize(count);
      for (size_t i = 0; i < count; ++i) body[i] = static_cast<char>('a' + i % 26);
      type = "application/octet-stream";
    } else {
      body = kPage;
    }
    // Content-Length lets the client send its next request on the same connection.
    std::ostringstream head;
    head << "HTTP/1.1 200 OK\r\nContent-Type: " << type << "\r\nContent-Length: " << body.size()
         << "\r\nConnection: keep-alive\r\n\r\n";
    const std::string h = head.str();
    if (!SendAll(s, h.data(), h.size()) || !SendAll(s, body.data(), body.size())) break;
  }
  s->Close();
  delete s;
}

const char kUsage[] =
    "usage: sdksample --broker URI --account NAME --password PASS [--ca FILE]\n"
    "                 [--session-ssl 0|1] [--port 8080] [--time-limit SECONDS]\n"
    "A small server on the tunnel, written against the SDK's public headers alone.\n";

int Fail(const char* what, int code) {
  std::cerr << "sdksample: " << what << " (code " << code << ")\n";
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  std::string broker, account, password, caFile;
  int sessionSsl = 1, port = 8080, timeLimit = 0;
  // Options are read in key/value pairs, so --help is recognised only where a key is expected.
  for (int i = 1; i < argc; i += 2) {
    const std::string key = argv[i];
    if (key == "--help" || key == "-h") {
      std::cout << kUsage;
      return 0;
    }
    if (i + 1 >= argc) {
      std::cerr << "sdksample: missing value for " << key << "\n" << kUsage;
      return 2;
    }
    // atoi turns a non-number into 0. A time limit of 0 or less means the loop has no deadline.
    const std::string value = argv[i + 1];
    if (key == "--broker") broker = value;
    else if (key == "--account") account = value;
    else if (key == "--password") password = value;
    else if (key == "--ca") caFile = value;
    else if (key == "--session-ssl") sessionSsl = std::atoi(value.c_str());
    else if (key == "--port") port = std::atoi(value.c_str());
    else if (key == "--time-limit") timeLimit = std::atoi(value.c_str());
    else {
      std::cerr << "sdksample: unknown option " << key << "\n" << kUsage;
      return 2;
    }
  }
  IQuexwaySdk* sdk = QuexwayCreator::CreateSingletonSdk();
  if (!sdk->Initialise(QX_MODE_PPP)) return Fail("Initialise", sdk->GetLastError());
  std::string ca;
  // The CA file is read whole. Without --ca, empty strings go to both CA setters.
  if (!caFile.empty()) {
    std::ifstream in(caFile);
    std::stringstream text;
    text << in.rdbuf();
    ca = text.str();
  }
  if (!sdk->SetBrokerURI(broker.c_str()) || !sdk->SetAccount(account.c_str()) ||
      !sdk->SetPassword(password.c_str()) || !sdk->SetSessionSSL(sessionSsl) ||
      !sdk->SetBrokerCACert(ca.c_str()) || !sdk->SetSessionCACert(ca.c_str()))
    return Fail("settings", sdk->GetLastError());
  // With --time-limit 60, the loop ends about 60 s after this point. The deadline is checked
  // before each connect and on each selector round.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(timeLimit);
  auto expired = [&] { return timeLimit > 0 && std::chrono::steady_clock::now() >= end; };
  while (!expired()) {
    lost = false;
    // A failed connect is retried every second until the deadline.
    if (!sdk->Connect()) {
      std::cerr << "sdksample: Connect failed (code " << sdk->GetLastError() << "), retrying\n";
      std::this_thread::sleep_for(std::chrono::seconds(1));
      continue;
    }
    // Installed after each successful connect, so a loss of this tunnel sets lost.
    sdk->SetDisconnectHandler(&OnLost, nullptr);
    IQuexwaySocket* listener = sdk->CreateSocket(QX_SOCKET_STREAM, static_cast<uint16_t>(port));
    // A failure to create or listen ends the program with status 1 rather than retrying.
    if (listener == nullptr) return Fail("CreateSocket", sdk->GetLastError());
    if (listener->Listen(16) != 0) return Fail("Listen", listener->GetLastError());
    IQuexwaySelector* selector = QuexwayCreator::CreateSelector();
    if (selector == nullptr || !selector->AddSocket(listener, QX_EVENT_READ)) return Fail("selector", 0);
    // An IPv6 address in brackets, and the prefix the session gave it.
    const std::string address = sdk->GetTunnelAddress();
    // An address containing a colon is bracketed so the port that follows stays readable.
    std::cout << "listening " << (address.find(':') != std::string::npos ? "[" + address + "]" : address) << ":"
              << port << " prefix " << sdk->GetPrefixLength() << std::endl;
    while (!lost && !expired()) {
      int events = 0;
      // Waiting at most 500 ms lets the loop notice lost or the deadline within half a second.
      IQuexwaySocket* ready = selector->Select(&events, 500);
      if (ready == nullptr) {
        const int code = selector->GetLastError();
        // A disconnect reported by the selector leaves the loop without waiting for the handler's
        // flag.
        if (code == QX_ERROR_DISCONN) break;
        continue;  // a time-out, or nothing to report
      }
      // Each accepted connection gets a detached thread; an Accept that returns null is passed
      // over.
      if (IQuexwaySocket* connection = ready->Accept(nullptr, nullptr)) std::thread(Serve, connection).detach();
    }
    delete selector;
    listener->Close();
    delete listener;
    // Also printed when the deadline, not a loss, ended the inner loop.
    std::cout << "tunnel lost" << std::endl;
  }
  // Reached only when a positive time limit has passed.
  sdk->Disconnect();
  return 0;
}

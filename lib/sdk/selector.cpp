// QuexwaySelector: one stack event queue watching SDK sockets for reading
// and writing, plus tun0's link events, so that a lost tunnel ends a wait.
//
// Select: prune entries whose socket left the SDK's table -> not connected?
//   -> open the link watch on first use -> check the state again (a link
//   down posted before the watch existed would otherwise be missed) ->
//   wait for one event -> map it.
#include "lib/sdk/include/IQuexwaySelector.h"

#include <map>
#include <new>

#include "lib/sdk/error_base.h"
#include "lib/sdk/quexway_sdk.h"
#include "lib/sdk/quexway_socket.h"
#include "lib/sdk/stack_calls.h"
#include "lib/stack/api/stack_api.h"

namespace Kstn::QX::Sdk {

namespace net = Kstn::System::Net;

namespace {

constexpr int16_t kFilterRead = -1, kFilterWrite = -2, kFilterLink = -3;
constexpr uint16_t kAdd = 1, kDelete = 2;
constexpr uint32_t kLinkDown = 2;

class QuexwaySelector final : public IQuexwaySelector, public Kstn::QX::QuexwayErrorBase {
 public:
  explicit QuexwaySelector(QuexwaySdk& sdk) : sdk_(sdk) {
    StackCall call;
    net::call_context context = net::process_context();
    if (!call || net::stack_create_event_queue(&context, nullptr) != 0) throw std::bad_alloc();
    queue_ = static_cast<int>(context.result);
  }

  ~QuexwaySelector() override {
    StackCall call;
    if (!call) return;  // the stack and its queues are gone
    int ignored = 0;
    net::stack_close(queue_, &ignored);
    if (linkEvents_ != -1) net::stack_close(linkEvents_, &ignored);
  }

  int GetLastError() override { return GetLastErrorCode(); }

  int AddSocket(IQuexwaySocket* socket, int events) override {
    ClearLastError();
    QuexwaySocket* s = Checked(socket, events);
    if (s == nullptr) return 0;
    const int descriptor = s->Descriptor();
    if ((events & QX_EVENT_READ) && !Change(descriptor, kFilterRead, kAdd)) return 0;
    if ((events & QX_EVENT_WRITE) && !Change(descriptor, kFilterWrite, kAdd)) return 0;
    auto it = entries_.find(descriptor);
    const int bits = events & (QX_EVENT_READ | QX_EVENT_WRITE);
    if (it == entries_.end() || it->second.socket != socket) entries_[descriptor] = {socket, bits};
    else it->second.events |= bits;
    return 1;
  }

  int RemoveSocket(IQuexwaySocket* socket, int events) override {
    ClearLastError();
    QuexwaySocket* s = Checked(socket, events);
    if (s == nullptr) return 0;
    const int descriptor = s->Descriptor();
    if ((events & QX_EVENT_READ) && !Change(descriptor, kFilterRead, kDelete)) return 0;
    if ((events & QX_EVENT_WRITE) && !Change(descriptor, kFilterWrite, kDelete)) return 0;
    auto it = entries_.find(descriptor);
    if (it != entries_.end()) {
      it->second.events &= ~events;
      if ((it->second.events & (QX_EVENT_READ | QX_EVENT_WRITE)) == 0) entries_.erase(it);
    }
    return 1;
  }

  IQuexwaySocket* Select(int* events, int timeoutMs) override {
    ClearLastError();
    StackCall call;
    if (!call) return Fail(QX_ERROR_DISCONN);
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (sdk_.HoldsSocket(it->first, it->second.socket)) ++it;
      else it = entries_.erase(it);
    }
    if (sdk_.GetState() != QX_STATE_CONNECTED) return Fail(QX_ERROR_DISCONN);
    if (linkEvents_ == -1) {
      int error = 0;
      const int descriptor = net::stack_open_link_events(&error);
      if (descriptor < 0) return Fail(QX_ERROR_OUTOFRESOURCE);
      net::stack_event change{static_cast<uint32_t>(descriptor), kFilterLink, kAdd, kLinkDown, 0, 0};
      if (net::stack_update_event_queue(queue_, &change, 1, nullptr, 0, nullptr, &error) < 0) {
        net::stack_close(descriptor, &error);
        return Fail(QX_ERROR_OUTOFRESOURCE);
      }
      linkEvents_ = descriptor;
      // A link-down posted before the watch existed is not delivered to it.
      if (sdk_.GetState() != QX_STATE_CONNECTED) return Fail(QX_ERROR_DISCONN);
    }
    int ident = -1, readable = 0, writable = 0, error = 0;
    uint32_t filterFlags = 0;
    const int n = net::stack_wait_event(queue_, &ident, timeoutMs, &readable, &writable, &error, &filterFlags);
    if (n < 0) return Fail(QX_ERROR_UNKNOWN);
    if (n == 0) return Fail(QX_ERROR_TIMEOUT);
    if (ident == linkEvents_) {
      net::stack_close(linkEvents_, &error);
      linkEvents_ = -1;
      return Fail(QX_ERROR_DISCONN);
    }
    auto it = ident < 0 ? entries_.end() : entries_.find(ident);
    if (it == entries_.end() || it->second.socket == nullptr) return nullptr;  // nothing: call again
    if (events != nullptr) *events = readable ? QX_EVENT_READ : QX_EVENT_WRITE;
    auto* s = static_cast<QuexwaySocket*>(it->second.socket);
    // The event carries the socket's error only once the socket can send
    // or receive no more; it fires as soon as the error is recorded, so a
    // refused connect may come without it: the error is then read from the
    // socket (and stays pending there).
    const uint32_t socketError = filterFlags != 0 ? filterFlags : static_cast<uint32_t>(s->PendingError());
    if (socketError != 0)
      s->SetLastError(socketError == 60   ? QX_ERROR_TIMEOUT
                      : socketError == 61 ? QX_ERROR_CONREFUSED
                                          : QX_ERROR_UNKNOWN);
    return it->second.socket;
  }

 private:
  struct Entry {
    IQuexwaySocket* socket;
    int events;
  };

  IQuexwaySocket* Fail(int code) {
    SetLastError(code);
    return nullptr;
  }

  QuexwaySocket* Checked(IQuexwaySocket* socket, int events) {
    auto* s = dynamic_cast<QuexwaySocket*>(socket);
    if (s == nullptr || (events & (QX_EVENT_READ | QX_EVENT_WRITE)) == 0) {
      SetLastError(QX_ERROR_INPUT_VALUE);
      return nullptr;
    }
    return s;
  }

  bool Change(int descriptor, int16_t filter, uint16_t flags) {
    StackCall call;
    if (!call) {
      SetLastError(QX_ERROR_DISCONN);
      return false;
    }
    net::stack_event change{static_cast<uint32_t>(descriptor), filter, flags, 0, 0, 0};
    int error = 0;
    if (descriptor < 0 || net::stack_update_event_queue(queue_, &change, 1, nullptr, 0, nullptr, &error) < 0) {
      SetLastError(QX_ERROR_INVALIDSOCKET);
      return false;
    }
    return true;
  }

  QuexwaySdk& sdk_;
  int queue_ = -1;
  int linkEvents_ = -1;
  std::map<int, Entry> entries_;
};

}  // namespace

IQuexwaySelector* NewSelector(QuexwaySdk& sdk) { return new QuexwaySelector(sdk); }

}  // namespace Kstn::QX::Sdk

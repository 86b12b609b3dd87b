// SDK sockets: creation (QuexwaySdk::CreateSocket) and binding, the BSD-style operations, and their
// error-number -> QuexwayErrorCode tables.
#include "lib/sdk/quexway_socket.h"

#include <sched.h>
#include <sys/socket.h>

#include <cstring>
#include <functional>
#include <new>

#include "lib/client/client.h"
#include "lib/sdk/quexway_sdk.h"
#include "lib/sdk/stack_calls.h"
#include "lib/stack/api/stack_api.h"
#include "lib/stack/kern/byte_order.h"
#include "lib/stack/kern/lock.h"
#include "lib/stack/kern/stack_errno.h"
#include "lib/stack/net/protocol_switch.h"
#include "lib/stack/socket/socket.h"

namespace Kstn::QX::Sdk {

namespace net = Kstn::System::Net;

namespace {

// Platform address -> stack record of `minimum` bytes (zero-filled); the
// family comes from the tunnel, not from the caller's address.
void ToStack(const sockaddr* in, int family, uint8_t* out, int minimum) {
  // Zero-filling first means every byte the chosen layout does not copy stays 0: bytes 8 to 15 of
  // an IPv4 record, and bytes 4 to 7 and 24 to 27 of an IPv6 record.
  std::memset(out, 0, static_cast<size_t>(minimum));
  // The stack's record opens with a length byte and a family byte, where the platform's address
  // has one 16-bit family field. The length is the tunnel family's minimum, 16 or 28.
  out[0] = static_cast<uint8_t>(minimum);
  out[1] = static_cast<uint8_t>(family);
  const auto* bytes = reinterpret_cast<const uint8_t*>(in);
  // The port sits at offset 2 in both layouts and is copied as it is, so it stays in network
  // order.
  std::memcpy(out + 2, bytes + 2, 2);  // port
  // For IPv4 the four address bytes at offset 4 are copied. Otherwise the 16 address bytes at
  // offset 8 are copied; the platform's flow information at 4 to 7 and the scope after the address
  // are not carried over.
  if (family == 2) std::memcpy(out + 4, bytes + 4, 4);
  else std::memcpy(out + 8, bytes + 8, 16);
}

// Whether the address's family field names the other family than the
// tunnel's: its bytes would be read in the wrong layout (an IPv6 address's
// flow information taken for an IPv4 address).
bool OtherFamily(const sockaddr* address, int family) {
  // The first two bytes are read as a host-order 16-bit family. Only the other known family is
  // refused: a field that is neither AF_INET nor AF_INET6 gives false and is read in the tunnel's
  // layout. Example: a tunnel family of 2 with an AF_INET6 address gives true.
  uint16_t field;
  std::memcpy(&field, address, 2);
  return field == (family == 2 ? AF_INET6 : AF_INET);
}

// Stack record -> platform address. *length is the caller's room on entry
// and what was written on return (16 or 28). A record without an address
// (the stack gives none on a stream's receive path) or of a family the
// room cannot hold writes nothing and gives false.
bool FromStack(const uint8_t* in, int inLength, sockaddr* out, int* length) {
  // A record shorter than two bytes, or one whose length byte is 0, counts as having no address
  // (family 0). Family 2 needs 16 bytes, 23 needs 28, and any other family fails.
  const int family = inLength >= 2 && in[0] != 0 ? in[1] : 0;
  const int size = family == 2 ? 16 : family == 23 ? 28 : 0;
  // Example: an IPv6 record with *length 16 fails here, and neither the output nor *length is
  // touched.
  if (size == 0 || *length < size) return false;
  auto* bytes = reinterpret_cast<uint8_t*>(out);
  const uint16_t platformFamily = family == 2 ? AF_INET : AF_INET6;
  // The family is written as a host-order 16-bit value in the platform's field.
  std::memcpy(bytes, &platformFamily, 2);
  // IPv4: port and address (the 8 trailing bytes are left alone); IPv6:
  // port, flow information, address and scope.
  std::memcpy(bytes + 2, in + 2, family == 2 ? 6 : 26);
  *length = size;
  return true;
}

void Yield() { ::sched_yield(); }

// Maps the stack's error number after a failed receive to an SDK code. Any number not listed
// becomes QX_ERROR_UNKNOWN.
int ReceiveCode(int error) {
  switch (error) {
    case 9: case 54: case 60: case 61: return QX_ERROR_SOCKETCLOSED;
    case 35: return QX_ERROR_WOULDBLOCK;
    case 57: return QX_ERROR_NO_CONNECT;
    default: return QX_ERROR_UNKNOWN;
  }
}

// Shared by SendTo and Send. It adds codes for an oversized message, exhausted resources and an
// already connected socket, which the receive table lacks.
int SendCode(int error) {
  switch (error) {
    case 9: case 32: case 54: case 60: return QX_ERROR_SOCKETCLOSED;
    case 35: return QX_ERROR_WOULDBLOCK;
    case 39: case 57: return QX_ERROR_NO_CONNECT;
    case 40: return QX_ERROR_SIZE_OVER;
    case 55: return QX_ERROR_OUTOFRESOURCE;
    case 56: return QX_ERROR_ISCONN;
    default: return QX_ERROR_UNKNOWN;
  }
}

}  // namespace

// family_ is read from the session address here, and the session is read again below. A mismatch
// between the two reads throws instead of binding with the wrong family.
QuexwaySocket::QuexwaySocket(QuexwaySdk& sdk, int kind, uint16_t port)
    : sdk_(sdk), kind_(kind), family_(sdk.CurrentSessionAddress().family) {
  // The StackCall lives for the whole constructor, so Quiesce waits until the socket is created
  // and bound.
  StackCall call;
  Kstn::QX::Protocol::CQXClient* client = sdk.Client();
  const QuexwaySdk::SessionAddress session = sdk.CurrentSessionAddress();
  // A refused stack call, a missing client, a client that is not established, or a family other
  // than 2 or 23 all throw QX_ERROR_DISCONN.
  if (!call || client == nullptr || client->GetState() != Kstn::QX::Protocol::CLIENT_STATE_ESTABLISHED ||
      (family_ != 2 && family_ != 23) || session.family != family_)
    throw QuexwaySocketException{"qx disconnect.", QX_ERROR_DISCONN};
  // The local record is laid out like ToStack's output, but it is built from the tunnel's own
  // address text and the caller's port. 28 bytes is room for either family.
  uint8_t local[28] = {};
  const int minimum = MinimumLength();
  local[0] = static_cast<uint8_t>(minimum);
  local[1] = static_cast<uint8_t>(family_);
  const uint16_t portNetwork = net::host_to_be16(port);
  std::memcpy(local + 2, &portNetwork, 2);
  // The address bytes land at offset 4 or 8, matching ToStack. Unparsable session text throws
  // before any descriptor exists, so nothing is left open.
  if (!ParseAddressText(session.text, family_, family_ == 2 ? local + 4 : local + 8))
    throw QuexwaySocketException{"qx disconnect.", QX_ERROR_DISCONN};

  net::call_context context = net::process_context();
  // QX_SOCKET_STREAM selects the first pair of type and protocol numbers. Every other kind gets
  // the second pair.
  net::socket_args args{family_, kind == QX_SOCKET_STREAM ? 1 : 2, kind == QX_SOCKET_STREAM ? 6 : 17};
  // Any failure to create the socket is reported as not enough memory, whatever the stack's
  // reason.
  if (net::stack_socket(&context, &args) != 0)
    throw QuexwaySocketException{"socket create error.", QX_ERROR_NOTENOUGH_MEMORY};
  const int descriptor = static_cast<int>(context.result);
  int error = 0;
  const int one = 1;
  // Neither the result nor the error is checked: bind runs either way.
  net::stack_set_reuseaddr(descriptor, 0xffff, 4, &one, sizeof one, &error);
  // A throwing constructor never runs the destructor, so the descriptor must be closed here or it
  // would stay open.
  if (net::stack_bind(descriptor, local, minimum, &error) != 0) {
    int ignored = 0;
    net::stack_close(descriptor, &ignored);
    if (error == 48) throw QuexwaySocketException{"bind error(duplicate port).", QX_ERROR_DUP_PORT};
    if (error == 49) throw QuexwaySocketException{"bind error(not enough port).", QX_ERROR_NOTENOUGH_PORT};
    throw QuexwaySocketException{"bind error(other).", QX_ERROR_UNKNOWN};
  }
  // descriptor_ is only set once bind has succeeded. Registration is left to CreateSocket, unlike
  // the accepted-socket constructor.
  descriptor_ = descriptor;
}

QuexwaySocket::QuexwaySocket(QuexwaySdk& sdk, int kind, int family, int descriptor)
    : sdk_(sdk), kind_(kind), family_(family), descriptor_(descriptor) {
  // The accepted descriptor is registered at once. If this constructor throws, Accept's catch
  // closes the descriptor.
  sdk_.RegisterSocket(descriptor, this);
}

// Close unregisters only when it is the call that closed the descriptor. A socket already closed
// through CloseFromTable finds -1 and does nothing.
QuexwaySocket::~QuexwaySocket() { Close(); }

int QuexwaySocket::Fail(int code) {
  SetLastError(code);
  return -1;
}

int QuexwaySocket::Connect(const sockaddr* address, int length) {
  // Each operation clears the last error first, so GetLastError reports only this call's outcome.
  ClearLastError();
  StackCall call;
  if (!call) return Fail(QX_ERROR_SOCKETCLOSED);
  // The length must reach the tunnel family's minimum (16 or 28), not the address's own size. An
  // address of the other family is refused before ToStack can misread it.
  if (address == nullptr || length < MinimumLength() || OtherFamily(address, family_))
    return Fail(QX_ERROR_INPUT_VALUE);
  uint8_t record[28];
  ToStack(address, family_, record, MinimumLength());
  net::socket_address* copy = net::socket_address_copy(record, MinimumLength());
  // A failed copy maps to QX_ERROR_UNKNOWN without calling connect.
  if (copy == nullptr) return Fail(QX_ERROR_UNKNOWN);
  net::call_context context = net::process_context();
  const int error = net::stack_connect(&context, descriptor_.load(), copy);
  switch (error) {
    case 0: return 0;
    case 9: case 22: return Fail(QX_ERROR_SOCKETCLOSED);
    case 36: return Fail(QX_ERROR_WOULDBLOCK);
    case 45: return Fail(QX_ERROR_INVALIDSOCKET);
    case 56: return Fail(QX_ERROR_ISCONN);
    case 60: return Fail(QX_ERROR_TIMEOUT);
    case 61: case 64: return Fail(QX_ERROR_CONREFUSED);
    default: return Fail(QX_ERROR_UNKNOWN);
  }
}

int QuexwaySocket::Listen(int backlog) {
  ClearLastError();
  StackCall call;
  if (!call) return Fail(QX_ERROR_SOCKETCLOSED);
  // A negative backlog or one above 128 becomes 128, while 0 is kept. Example: -1 and 500 both
  // give 128, and the cast below always fits.
  if (backlog < 0 || backlog > 128) backlog = 128;
  net::call_context context = net::process_context();
  net::open_file* file = nullptr;
  // The open file is held until file_release, which keeps the socket valid while its protocol and
  // queue limit are used.
  int error = net::socket_from_descriptor(context.process->table, descriptor_.load(), &file);
  if (error == 0) {
    auto* so = static_cast<net::socket*>(file->data);
    error = so->protocol->requests->listen(so, &context);
    if (error == 0) {
      // The test hook runs after the protocol has started listening but before the limit is
      // written, the window the existing lock comment is about.
      if (const std::function<void()>& hook = sdk_.InsideListenForTests()) hook();
      // TCP input reads the limit as soon as the socket listens: under the
      // socket lock for a SYN, under accept_lock for a new connection.
      net::stack_lock_guard accept(&net::accept_lock);
      net::stack_lock_guard locked(net::socket_lock_of(so));
      so->queue_limit = static_cast<uint16_t>(backlog);
    }
    // The file is released whether or not listen succeeded, but only when the lookup found it.
    net::file_release(file, &context);
  }
  switch (error) {
    case 0: return 0;
    case 9: return Fail(QX_ERROR_SOCKETCLOSED);
    case 22: return Fail(QX_ERROR_INVALIDSOCKET);
    case 45: return Fail(QX_ERROR_NOTSUPPORTED);
    default: return Fail(QX_ERROR_UNKNOWN);
  }
}

IQuexwaySocket* QuexwaySocket::Accept(sockaddr* address, int* length) {
  ClearLastError();
  StackCall call;
  if (!call) {
    Fail(QX_ERROR_SOCKETCLOSED);
    return nullptr;
  }
  // The peer is reported only when both pointers are given. If either is null, the address is
  // skipped without an error.
  const bool wantPeer = address != nullptr && length != nullptr;
  // The buffer size is checked before stack_accept, so a buffer that is too small fails without
  // accepting anything.
  if (wantPeer && *length < MinimumLength()) {
    Fail(QX_ERROR_INPUT_VALUE);
    return nullptr;
  }
  uint8_t peer[28] = {};
  int peerLength = MinimumLength();
  net::call_context context = net::process_context();
  net::accept_args args{descriptor_.load(), peer, &peerLength};
  const int error = net::stack_accept(&context, &args);
  switch (error) {
    case 0: break;
    case 9: Fail(QX_ERROR_SOCKETCLOSED); return nullptr;
    // On a stream socket this number means an invalid socket, and on a datagram socket that
    // accepting is not supported.
    case 22: Fail(IsStream() ? QX_ERROR_INVALIDSOCKET : QX_ERROR_NOTSUPPORTED); return nullptr;
    case 35: Fail(QX_ERROR_WOULDBLOCK); return nullptr;
    default: Fail(QX_ERROR_UNKNOWN); return nullptr;
  }
  const int accepted = static_cast<int>(context.result);
  // A peer record FromStack cannot convert sets *length to 0. The accept still succeeds and the
  // connection is returned.
  if (wantPeer && !FromStack(peer, peerLength, address, length)) *length = 0;
  try {
    // The accepted socket takes the listener's kind and family.
    return new QuexwaySocket(sdk_, kind_, family_, accepted);
  } catch (...) {
    // Nobody would ever use the connection: close it rather than leak it.
    int ignored = 0;
    // The same shutdown and close as ShutCloseDescriptor, but without the yield and with no table
    // entry to remove.
    net::stack_shutdown(accepted, 2, &ignored);
    net::stack_close(accepted, &ignored);
    return nullptr;
  }
}

int QuexwaySocket::GetSockName(sockaddr* address, int* length) {
  return Name(address, length, net::stack_getsockname,
              [](int error) -> int { return error == 9 || error == 54 ? QX_ERROR_SOCKETCLOSED : QX_ERROR_UNKNOWN; });
}

int QuexwaySocket::GetPeerName(sockaddr* address, int* length) {
  return Name(address, length, net::stack_getpeername, [](int error) -> int {
    return error == 9 ? QX_ERROR_SOCKETCLOSED : error == 57 ? QX_ERROR_NO_CONNECT : QX_ERROR_UNKNOWN;
  });
}

// call receives the descriptor, the record, the record's length (in and out) and an error
// out-parameter, and returns nonzero on failure. code turns that error into the SDK's code.
int QuexwaySocket::Name(sockaddr* address, int* length, int (*call)(int, void*, int*, int*), int (*code)(int)) {
  ClearLastError();
  StackCall inside;
  if (!inside) return Fail(QX_ERROR_SOCKETCLOSED);
  // *length must already hold the tunnel family's full size. On success it holds the number of
  // bytes written.
  if (address == nullptr || length == nullptr || *length < MinimumLength()) return Fail(QX_ERROR_INPUT_VALUE);
  uint8_t record[28] = {};
  int recordLength = MinimumLength();
  int error = 0;
  if (call(descriptor_.load(), record, &recordLength, &error) != 0) return Fail(code(error));
  // A record with no address, or of a size the buffer cannot hold, fails with QX_ERROR_UNKNOWN and
  // leaves *length as it was.
  if (!FromStack(record, recordLength, address, length)) return Fail(QX_ERROR_UNKNOWN);
  return 0;
}

int QuexwaySocket::RecvFrom(void* buffer, int length, int flags, sockaddr* source, int* sourceLength) {
  ClearLastError();
  StackCall call;
  if (!call) return Fail(QX_ERROR_SOCKETCLOSED);
  const bool wantSource = source != nullptr && sourceLength != nullptr;
  // The source is optional: a null source or a null sourceLength just skips it. The length is
  // passed to the stack unchecked.
  if (buffer == nullptr || (wantSource && *sourceLength < MinimumLength())) return Fail(QX_ERROR_INPUT_VALUE);
  uint8_t record[28] = {};
  int recordLength = MinimumLength();
  net::call_context context = net::process_context();
  net::recvfrom_args args{descriptor_.load(), buffer, length, flags, record, &recordLength};
  const int error = net::stack_recvfrom(&context, &args);
  if (error != 0) return Fail(ReceiveCode(error));
  const int count = static_cast<int>(context.result);
  // A negative count that comes without an error still fails.
  if (count < 0) return Fail(QX_ERROR_UNKNOWN);
  // An empty datagram has a source too (and an answer may be due). A
  // stream has none: its receive path leaves the record empty, and the
  // caller learns that from a length of 0.
  if (wantSource && (count > 0 || recordLength > 0) && !FromStack(record, recordLength, source, sourceLength))
    *sourceLength = 0;
  // The count is returned even when the source could not be converted.
  return count;
}

int QuexwaySocket::SendTo(const void* buffer, int length, int flags, const sockaddr* destination,
                          int destinationLength) {
  ClearLastError();
  StackCall call;
  if (!call) return Fail(QX_ERROR_SOCKETCLOSED);
  if (buffer == nullptr) return Fail(QX_ERROR_INPUT_VALUE);
  uint8_t record[28];
  const void* to = nullptr;
  int toLength = 0;
  // A stream socket ignores the destination. A datagram socket with a null destination sends with
  // no address, passing a null pointer and length 0.
  if (!IsStream() && destination != nullptr) {
    if (destinationLength < MinimumLength() || OtherFamily(destination, family_)) return Fail(QX_ERROR_INPUT_VALUE);
    ToStack(destination, family_, record, MinimumLength());
    to = record;
    toLength = MinimumLength();
  }
  int error = 0;
  const int sent = net::stack_sendto(descriptor_.load(), buffer, length, flags, to, toLength, &error);
  // A negative result that comes with error 0 maps to QX_ERROR_UNKNOWN.
  if (sent < 0) return Fail(error != 0 ? SendCode(error) : QX_ERROR_UNKNOWN);
  return sent;
}

int QuexwaySocket::Recv(void* buffer, int length, int flags) {
  return RecvFrom(buffer, length, flags, nullptr, nullptr);
}

// Unlike SendTo, this goes straight to the socket send path with one segment covering the whole
// buffer and no destination.
int QuexwaySocket::Send(const void* buffer, int length, int flags) {
  ClearLastError();
  StackCall call;
  if (!call) return Fail(QX_ERROR_SOCKETCLOSED);
  if (buffer == nullptr) return Fail(QX_ERROR_INPUT_VALUE);
  net::io_segment segment{const_cast<void*>(buffer), static_cast<size_t>(length)};
  net::message_record message{nullptr, 0, &segment, 1, nullptr, 0, 0};
  net::call_context context = net::process_context();
  const int error = net::socket_send_path(&context, descriptor_.load(), &message, flags);
  if (error != 0) return Fail(SendCode(error));
  if (context.result < 0) return Fail(QX_ERROR_UNKNOWN);
  return static_cast<int>(context.result);
}

// Read and Write are the flag-free forms: Read goes through RecvFrom, Write through Send.
int QuexwaySocket::Read(void* buffer, int length) { return RecvFrom(buffer, length, 0, nullptr, nullptr); }

int QuexwaySocket::Write(const void* buffer, int length) { return Send(buffer, length, 0); }

int QuexwaySocket::ShutCloseDescriptor() {
  StackCall call;
  // exchange makes the close happen once. Whichever caller swaps first, the owner's Close or the
  // table's CloseFromTable on another thread, gets the descriptor; the rest get -1.
  const int descriptor = descriptor_.exchange(-1);
  // When the stack refuses calls, the descriptor is still cleared and returned without being
  // closed in the stack, so Close still unregisters it.
  if (descriptor == -1 || !call) return descriptor;
  int ignored = 0;
  net::stack_shutdown(descriptor, 2, &ignored);
  // The processor is handed to other ready threads, such as ones the shutdown woke, before the
  // descriptor is closed.
  Yield();
  net::stack_close(descriptor, &ignored);
  return descriptor;
}

void QuexwaySocket::Close() {
  const int descriptor = ShutCloseDescriptor();
  // Only the call that actually closed the descriptor unregisters it. CloseFromTable skips this
  // step.
  if (descriptor != -1) sdk_.UnregisterSocket(descriptor, this);
}

void QuexwaySocket::CloseFromTable() { ShutCloseDescriptor(); }

// Shutdown leaves descriptor_ as it is and sets no last error, whatever the stack reports.
void QuexwaySocket::Shutdown(int how) {
  StackCall call;
  const int descriptor = descriptor_.load();
  if (descriptor == -1 || !call) return;
  int ignored = 0;
  net::stack_shutdown(descriptor, how, &ignored);
}

int QuexwaySocket::PendingError() {
  StackCall call;
  // A refused call or a failed descriptor lookup returns 0, which cannot be told apart from having
  // no pending error.
  if (!call) return 0;
  net::call_context context = net::process_context();
  net::open_file* file = nullptr;
  if (net::socket_from_descriptor(context.process->table, descriptor_.load(), &file) != 0) return 0;
  const int error = static_cast<net::socket*>(file->data)->error.load();
  net::file_release(file, &context);
  return error;
}

void QuexwaySocket::SetNonBlocking(bool on) {
  StackCall call;
  const int descriptor = descriptor_.load();
  if (descriptor == -1 || !call) return;
  net::call_context context = net::process_context();
  // The flag changes only if the stack accepted the change, so IsNonBlocking reflects the last
  // successful setting.
  if (net::stack_fcntl(&context, descriptor, 4, on ? 4 : 0) == 0) nonBlocking_ = on;
}

IQuexwaySocket* QuexwaySdk::CreateSocket(int kind, uint16_t port) {
  ClearLastError();
  // The state is checked before anything is built, so a disconnected SDK creates no descriptor.
  if (GetState() != QX_STATE_CONNECTED) {
    SetLastError(QX_ERROR_DISCONN);
    return nullptr;
  }
  try {
    auto* socket = new QuexwaySocket(*this, kind, port);
    // The socket is registered under the descriptor bound in its constructor.
    RegisterSocket(socket->Descriptor(), socket);
    return socket;
  } catch (const QuexwaySocketException& e) {
    SetLastError(e.code);
  } catch (...) {
    // Any other exception, such as a failed allocation of the object, is reported as not enough
    // memory.
    SetLastError(QX_ERROR_NOTENOUGH_MEMORY);
  }
  return nullptr;
}

}  // namespace Kstn::QX::Sdk

// Named constants of the SDK interface: states, modes, socket kinds,
// selector events and the flags of the name functions.
#pragma once

namespace Kstn::QX::Sdk {

// IQuexwaySdk::GetState.
enum QuexwaySdkState : int {
  QX_STATE_UNINITIALISED = 0,  // loaded; Initialise not run
  QX_STATE_INITIALISING = 1,   // Initialise running, or one that failed part-way
  QX_STATE_INITIALISED = 2,    // client and stack ready, no tunnel
  QX_STATE_CONNECTING = 3,     // Connect running
  QX_STATE_CONNECTED = 4,      // tunnel up; sockets and selectors work
};

// IQuexwaySdk::Initialise. Any value other than QX_MODE_PPP is hub mode.
enum QuexwaySdkMode : int {
  QX_MODE_PPP = 0,
  QX_MODE_HUB = 1,
};

// IQuexwaySdk::CreateSocket. Any non-zero kind makes a datagram socket.
enum QuexwaySocketKind : int {
  QX_SOCKET_STREAM = 0,
  QX_SOCKET_DGRAM = 1,
};

// IQuexwaySelector event bits.
enum QuexwayEvent : int {
  QX_EVENT_READ = 1,   // readable, or a connection waits on a listening socket
  QX_EVENT_WRITE = 2,  // writable
};

// Flags of IQuexwaySdk::GetAddrInfo (hints) and GetNameInfo. Socket
// addresses and address-information records at this interface are the
// platform's (AF_INET, AF_INET6, struct addrinfo).
enum QuexwayNameFlag : int {
  QX_AI_NUMERICHOST = 4,   // the node must be an address literal
  QX_AI_NUMERICSERV = 16,  // the service must be a number
  QX_NI_NUMERICHOST = 2,   // write the address as text, no lookup
  QX_NI_NUMERICSERV = 8,   // write the port as a number
};

// Called on the tunnel client's receiver thread when the tunnel is lost,
// after every SDK socket has been closed and while GetState still answers
// QX_STATE_CONNECTED. A non-zero result unregisters the handler.
typedef int (*DisconnectHandler)(void* context);

}  // namespace Kstn::QX::Sdk

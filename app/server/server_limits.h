// Limits and tunables of the node server, each with its unit. Tests change
// the run-time ones through ServerSettings, never by editing these.
#pragma once

#include <cstddef>
#include <cstdint>

namespace dovemark::server {

// Connections.
constexpr int kMaxLiveConnections = 16;          // connections served at once
constexpr int kAcceptWaitMs = 2000;              // one accept wait of a listener loop
constexpr int kConnectionThreadIdleMs = 30000;   // an idle connection thread ends after this
constexpr int kAcceptFailurePauseMs = 100;       // pause after an accept failure that was no time-out
constexpr int kTunnelListenBacklog = 128;        // the SDK's largest: a burst (a browser, a page of images) must not lose SYNs
constexpr int kLocalListenBacklog = 128;         // SOMAXCONN on the phone
constexpr int kDefaultReadTimeoutMs = 30000;     // every read of a request (setting)
constexpr int kDefaultHeadTimeoutMs = 20000;     // the whole head of a request (setting)...
constexpr size_t kHeadBytesPerExtraSecond = 500; // ...one second more for every this many bytes of it...
constexpr int kHeadTimeoutMaxFactor = 2;         // ...up to this many times the setting
// The range of the read and head time-out settings wherever they are read
// (the program's settings, the driver's configuration): an hour is more
// than any client needs, and far inside every wait's arithmetic.
constexpr int kMinRequestTimeoutMs = 1;
constexpr int kMaxRequestTimeoutMs = 3600000;

// Request reading.
constexpr size_t kRequestBufferBytes = 131072;   // the head and a form body must fit
constexpr size_t kReadChunkBytes = 65536;        // one read asks for at most this
// The longest path a served file or folder can have on this machine: the
// system refuses a longer one (PATH_MAX, with its NUL), so nothing past it
// is ever listed, stored or served.
constexpr size_t kMaxHostPathBytes = 4096;
// The longest request target the server takes; a longer one gets 414.
// Every target its own pages make must fit: a file's link in a listing,
// the upload and delete forms' own address, the upload's progress poll.
// Each is the node prefix, the folder's name and the path below the
// folder, escaped. That path is part of a host path, so shorter than
// kMaxHostPathBytes, and escaping makes a byte at most three ("%E3"): at
// most 12285 bytes. The node prefix, the folder's name, a ";sessid="
// credential (kMaxCredentialChars, escaped: 765 bytes), a query and the
// poll's ".progb?t=..." take far less than the 4 KiB left.
constexpr size_t kMaxTargetBytes = 3 * kMaxHostPathBytes + 4096;  // 16 KiB
constexpr size_t kMaxCredentialChars = 255;      // longer credentials authorise nobody
static_assert(kMaxTargetBytes < kRequestBufferBytes / 4, "a head with the longest target fits the request buffer");
constexpr size_t kMaxBoundaryBytes = 70;         // RFC 2046
constexpr size_t kMaxPartHeaderBytes = 16384;    // header block of one multipart part
constexpr int64_t kMaxDrainBytes = 8 * 1024 * 1024;  // body bytes read and dropped before closing
constexpr int kDrainTimeMs = 5000;               // ...within this time
// A refusal sent before the request was read whole (408, 431, a 400 of
// its head or framing, 411, 501, 505): the sending side is ended and what
// the client still sends is read and dropped, so that the close meets no
// unread bytes (which would reset the connection, and the reset can
// overtake the reply), until the client closes, at most this many bytes...
constexpr int64_t kLingerBytes = 256 * 1024;
constexpr int kLingerMs = 2000;                  // ...and at most this long (setting lingerMs)
// That reading, and the drain of a body after its reply, go on outside
// the kMaxLiveConnections slots: a refused client that neither closes
// nor stops sending gives its slot back with the reply. At most this
// many connections read on so at once; past it a connection closes right
// after its reply (its client may then see a reset).
constexpr int kMaxLingeringConnections = 32;

// Replies.
constexpr size_t kFileChunkBytes = 16384;        // one piece of a file download
constexpr uint64_t kUploadSpareBytes = 4194304;  // free space kept beyond an upload (4 MiB)

// Logs.
constexpr size_t kMaxLogMessageChars = 511;      // a formatted message is cut here
constexpr int kUploadProgressSlots = 8;

}  // namespace dovemark::server

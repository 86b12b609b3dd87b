// Limits and time-outs of the node-service stand-in, with their units.
// Tests change behaviour through the configuration, not through these.
#pragma once

#include <cstddef>

namespace qxstandin::limits {

// Longest command line the session server accepts before it calls the
// line a violation and drops the session (bytes). The client's longest
// command is the UA or USER line with a 256-character account.
inline constexpr std::size_t kMaxCommandLine = 2048;

// Largest HTTP header block and body the broker reads (bytes).
inline constexpr std::size_t kMaxBrokerHeader = 16 * 1024;
inline constexpr std::size_t kMaxBrokerBody = 64 * 1024;

// How long a broker client may take to send its whole request (ms).
inline constexpr int kBrokerRequestTimeoutMs = 10000;

// How long a TLS handshake may take before the connection is dropped (ms).
inline constexpr int kTlsHandshakeTimeoutMs = 10000;

// How long a blocked write may wait for the peer to read (ms).
inline constexpr int kWriteTimeoutMs = 10000;

// Largest frame payload: the header's length field has 12 bits (bytes).
inline constexpr std::size_t kMaxFramePayload = 4095;

// How long the server waits for the client's disconnect frame after it
// sent its own (ms).
inline constexpr int kDisconnectAnswerMs = 5000;

// Entries kept per transcript; later ones are counted but not stored.
inline constexpr std::size_t kMaxTranscriptEntries = 20000;

// Read size of the session and broker readers (bytes).
inline constexpr std::size_t kReadChunk = 16 * 1024;

}  // namespace qxstandin::limits

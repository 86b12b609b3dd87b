// The plain TCP transport and the HTTP proxy CONNECT exchange (Basic and
// Digest proxy authentication), the transport factory and SocketSet.
//
// connect -> tcpConnect (resolve, socket, no-delay, connect within
// Timings::tcpConnect) -> proxyConnect when a proxy is set: CONNECT, read
// the status line and reply header within Timings::proxyExchange; on a 407
// answer the challenge on a new connection, once.
#include "lib/client/transport.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "lib/client/ssl_socket.h"
#include "lib/client/timings.h"
#include "lib/client/util.h"
#include "platform/net/tcp_socket.h"

namespace Kstn::System::Net {

namespace net = platform::net;

namespace {

// A host name that could carry extra lines or words into the CONNECT
// request (CR, LF, blanks, other control characters) is no host name.
bool isCleanHostName(const std::string& host) {
  if (host.empty()) return false;
  for (unsigned char c : host)
    if (c <= 0x20 || c == 0x7f) return false;
  return true;
}

bool endsWith(const std::string& text, const char* suffix) {
  const std::size_t n = std::strlen(suffix);
  return text.size() >= n && text.compare(text.size() - n, n, suffix) == 0;
}

const char kReadTimeoutOrError[] = "CNonSSLSocket::proxyConnect : Proxy Read Timeout or Error";
const char kCannotAnalyze[] = "CNonSSLSocket::proxyConnect : Not able to analyze a proxy response";
const char kReturnError[] = "CNonSSLSocket::proxyConnect : Return error status code from proxy";

// The quoted value after `key` (which ends with its opening quote) in the
// challenge. Throws `noKey` when the key is absent (or returns nullopt when
// noKey is null), `noEnd` when the closing quote is missing.
std::optional<std::string> quotedValue(const std::string& challenge, const char* key,
                                       const char* noKey, const char* noEnd) {
  const std::size_t at = challenge.find(key);
  if (at == std::string::npos) {
    if (noKey != nullptr) throw CProxyConnectionException(noKey);
    return std::nullopt;
  }
  const std::size_t start = at + std::strlen(key);
  const std::size_t end = challenge.find('"', start);
  if (end == std::string::npos) throw CProxyConnectionException(noEnd);
  return challenge.substr(start, end - start);
}

// A client nonce of 16 hexadecimal characters from the CSPRNG, not from the
// calendar time: a time-based one is guessable, and repeats when the clock
// steps back.
std::string makeClientNonce(std::uint32_t counter) {
  unsigned char random[16];
  Kstn::Util::randomBytes(random, sizeof random);
  std::string seed(reinterpret_cast<const char*>(random), sizeof random);
  return Kstn::Util::md5Hex(seed + std::to_string(counter)).substr(0, 16);
}

}  // namespace

// ---- CSocketInterface: the defaults of the optional operations ----

CSocketInterface::~CSocketInterface() = default;
bool CSocketInterface::SetCipher(const std::string&) { return true; }
bool CSocketInterface::SetCACertString(const std::string&) { return true; }
bool CSocketInterface::SetClientCertString(const std::string&) { return true; }
bool CSocketInterface::SetClientKeyString(const std::string&) { return true; }
void CSocketInterface::SetSkipVerify(bool) {}
void CSocketInterface::SetReservedFlag(bool) {}
void CSocketInterface::SetIgnoreValidity(bool) {}
void CSocketInterface::CleanupThreadState() {}
void CSocketInterface::Shutdown() {}

// ---- CNonSSLSocket ----

CNonSSLSocket::CNonSSLSocket() = default;

CNonSSLSocket::~CNonSSLSocket() { close(); }

void CNonSSLSocket::SetDestination(const std::string& host, std::uint16_t port) {
  host_ = host;
  port_ = port;
}

void CNonSSLSocket::SetProxy(const std::string& host, std::uint16_t port, const std::string& user,
                             const std::string& password) {
  proxyHost_ = host;
  proxyPort_ = port;
  proxyUser_ = user;
  proxyPassword_ = password;
}

void CNonSSLSocket::connect() {
  if (host_.empty() || port_ == 0)
    throw CNonSSLSocketException("CNonSSLSocket::connect : Host or Port is not set");
  close();
  tcpConnect();
  if (!proxyHost_.empty()) {
    try {
      proxyConnect();
    } catch (...) {
      close();  // never leave a half-made tunnel behind
      throw;
    }
  }
}

bool CNonSSLSocket::adoptDescriptor(int fd) {
  std::lock_guard<std::mutex> guard(descriptorLock_);
  if (shutDown_.load()) {
    net::closeSocket(fd);
    return false;
  }
  socket_.store(fd);
  return true;
}

void CNonSSLSocket::tcpConnect() {
  const bool viaProxy = !proxyHost_.empty();
  const std::string& name = viaProxy ? proxyHost_ : host_;
  const std::uint16_t port = viaProxy ? proxyPort_ : port_;
  // The destination travels inside the CONNECT line, so it is checked even
  // when only the proxy's name is resolved.
  std::optional<net::ResolvedAddress> address;
  if (isCleanHostName(host_) && isCleanHostName(name)) address = net::resolveFirst(name, port);
  if (!address) throw CNonSSLSocketException("CNonSSLSocket::tcpConnect : getaddrinfo failed");

  platform::unique_fd owned(net::openSocket(*address));
  if (!owned) throw CNonSSLSocketException("CNonSSLSocket::tcpConnect : socket open error");
  if (!net::setNoDelay(owned.get()))
    throw CNonSSLSocketException("CNonSSLSocket::tcpConnect : setsockopt(TCP_NODELAY) error");
  net::setReuseAddress(owned.get());
  const int fd = owned.get();
  if (!adoptDescriptor(owned.release()))
    throw CNonSSLSocketException("CNonSSLSocket::tcpConnect : connect() error");

  const auto limit = Kstn::QX::currentTimings().tcpConnect;
  const auto result = net::connectWithin(fd, *address, net::Clock::now() + limit, &shutDown_);
  if (result != net::ConnectResult::connected) {
    close();
    throw CNonSSLSocketException("CNonSSLSocket::tcpConnect : connect() error");
  }
}

void CNonSSLSocket::proxyConnect() {
  const std::string target = host_ + ":" + std::to_string(port_);
  std::string request = "CONNECT " + target + " HTTP/1.1\r\nHost: " + host_ +
                        "\r\nContent-Length: 0\r\nProxy-Connection: close\r\n\r\n";
  for (int attempt = 1; attempt <= proxyAttempts_; ++attempt) {
    int status = 0;
    const std::string header = proxyExchange(request, status);
    if (status == 200) return;
    if (status == 407 && attempt == 1 && attempt < proxyAttempts_) {
      if (proxyUser_.empty()) throw CProxyAuthException(kReturnError, 407);
      const std::string authLine = GenerateAuthLine(header, target, "CONNECT");
      close();
      request = "CONNECT " + target + " HTTP/1.1\r\nHost: " + host_ + "\r\nContent-Length: 0\r\n" +
                authLine + "Proxy-Connection: close\r\n\r\n";
      tcpConnect();
      continue;
    }
    throw CProxyReturnCodeException(kReturnError, status);
  }
  throw CProxyReturnCodeException(kReturnError, 407);
}

namespace {

// Waits for bytes until the deadline, then receives (or, with peek, looks
// at) up to `size` of them. Throws the proxy read failure on
// time-out, close, error or shut-down.
std::size_t proxyRead(int fd, char* buffer, std::size_t size, bool peek,
                      net::Clock::time_point deadline, const std::atomic<bool>& shutDown) {
  for (;;) {
    if (shutDown.load()) throw CNonSSLSocketException(kReadTimeoutOrError);
    const int ready = net::waitReady(fd, POLLIN, net::remaining(deadline));
    if (ready <= 0) throw CNonSSLSocketException(kReadTimeoutOrError);
    const ssize_t n = net::receive(fd, buffer, size, peek);
    if (n > 0) return static_cast<std::size_t>(n);
    if (n < 0 && (net::wouldBlock(errno) || errno == EINTR)) continue;
    throw CNonSSLSocketException(kReadTimeoutOrError);
  }
}

// Appends up to `room` of the bytes that have arrived to the reply header,
// but never a byte past its end (CR LF CR LF): the proxy may already have
// sent the first tunnel bytes, and those stay in the socket.
void readHeaderPart(int fd, std::string& header, std::size_t room, net::Clock::time_point deadline,
                    const std::atomic<bool>& shutDown) {
  char chunk[1024];
  const std::size_t seen = proxyRead(fd, chunk, std::min(room, sizeof chunk), true, deadline, shutDown);
  // Where the header ends, counting bytes already in it.
  const std::size_t keep = std::min<std::size_t>(header.size(), 3);
  const std::string window = header.substr(header.size() - keep) + std::string(chunk, seen);
  const std::size_t end = window.find("\r\n\r\n");
  const std::size_t take = end == std::string::npos ? seen : end + 4 - keep;
  const std::size_t n = proxyRead(fd, chunk, take, false, deadline, shutDown);
  header.append(chunk, n);
}

}  // namespace

std::string CNonSSLSocket::proxyExchange(const std::string& request, int& status) {
  const auto deadline = net::Clock::now() + Kstn::QX::currentTimings().proxyExchange;
  const int fd = socket_.load();
  if (fd < 0) throw CNonSSLSocketException(kReadTimeoutOrError);
  sendAll(request.data(), request.size(), "CNonSSLSocket::send : Send Error occurred");

  // The beginning of the status line: 12 bytes, or a whole short line.
  std::string reply;
  while (reply.size() < 12 && !endsWith(reply, "\r\n"))
    readHeaderPart(fd, reply, 12 - reply.size(), deadline, shutDown_);
  const std::size_t space = reply.find(' ');
  if (space == std::string::npos) throw CProxyConnectionException(kCannotAnalyze);
  status = std::atoi(reply.c_str() + space + 1);
  if (status != 200 && status != 407) return reply;

  while (reply.find("\r\n\r\n") == std::string::npos) {
    if (reply.size() >= kMaxProxyReplyHeader) throw CProxyConnectionException(kCannotAnalyze);
    readHeaderPart(fd, reply, kMaxProxyReplyHeader - reply.size(), deadline, shutDown_);
  }
  return reply;
}

namespace {

// The value of every Proxy-Authenticate line of a reply header, in order:
// the name matched without regard to case (RFC 9110), the blanks after the
// colon dropped. The status line is no header line.
std::vector<std::string> proxyChallenges(const std::string& header) {
  std::vector<std::string> challenges;
  static const std::string kName = "Proxy-Authenticate";
  std::size_t lineEnd = header.find("\r\n");
  while (lineEnd != std::string::npos) {
    const std::size_t start = lineEnd + 2;
    lineEnd = header.find("\r\n", start);
    const std::string line =
        header.substr(start, lineEnd == std::string::npos ? std::string::npos : lineEnd - start);
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos || !Kstn::Util::equalsNoCase(line.substr(0, colon), kName)) continue;
    const std::size_t value = line.find_first_not_of(" \t", colon + 1);
    challenges.push_back(value == std::string::npos ? std::string() : line.substr(value));
  }
  return challenges;
}

// A challenge's scheme is its first word; any other word (a realm that
// reads "Basic area") says nothing about the scheme.
bool hasScheme(const std::string& challenge, const char* scheme) {
  return Kstn::Util::equalsNoCase(challenge.substr(0, challenge.find_first_of(" \t,")), scheme);
}

}  // namespace

std::string CNonSSLSocket::GenerateAuthLine(const std::string& replyHeader, const std::string& target,
                                            const std::string& method) {
  std::string line = "Proxy-Authorization: ";
  const std::vector<std::string> challenges = proxyChallenges(replyHeader);
  if (challenges.empty())
    throw CProxyConnectionException("CNonSSLSocket::GenerateAuthLine : Not able to analyze a proxy response");
  // Basic wins when the proxy offers both schemes.
  const auto offered = [&](const char* scheme) {
    return std::find_if(challenges.begin(), challenges.end(),
                        [&](const std::string& c) { return hasScheme(c, scheme); });
  };
  if (offered("Basic") != challenges.end()) {
    line += "Basic " + Kstn::Util::encodeBase64(proxyUser_ + ":" + proxyPassword_) + "\r\n";
  } else if (const auto digest = offered("Digest"); digest != challenges.end()) {
    line += GenerateDigestLine(*digest, target, method);
  } else {
    throw CProxyAuthException("CNonSSLSocket::GenerateAuthLine : Can't handle the authorization method");
  }
  return line;
}

std::string CNonSSLSocket::GenerateDigestLine(const std::string& challenge, const std::string& target,
                                              const std::string& method) {
  using Kstn::Util::md5Hex;
#define QX_DIGEST_MSG(what) \
  "CNonSSLSocket::GenerateDigestLine : Not able to analyze a proxy response (not exist " what ")"
  const std::string realm = *quotedValue(challenge, "realm=\"", QX_DIGEST_MSG("realm"), QX_DIGEST_MSG("realm end"));
  const std::string nonce = *quotedValue(challenge, "nonce=\"", QX_DIGEST_MSG("nonce"), QX_DIGEST_MSG("nonce end"));
  const auto opaque = quotedValue(challenge, "opaque=\"", nullptr, QX_DIGEST_MSG("opaque end"));
  const bool hasQop = quotedValue(challenge, "qop=\"", nullptr, QX_DIGEST_MSG("qop end")).has_value();
#undef QX_DIGEST_MSG
  const bool hasAlgorithm = challenge.find("algorithm=") != std::string::npos;

  char nc[9];
  std::snprintf(nc, sizeof nc, "%08x", nonceCount_);
  const std::string cnonce = makeClientNonce(++cnonceCounter_);
  const std::string ha1 = md5Hex(proxyUser_ + ":" + realm + ":" + proxyPassword_);
  const std::string ha2 = md5Hex(method + ":" + target);
  const std::string response =
      hasQop ? md5Hex(ha1 + ":" + nonce + ":" + nc + ":" + cnonce + ":auth:" + ha2)
             : md5Hex(ha1 + ":" + nonce + ":" + ha2);

  std::string line = "Digest username=\"" + proxyUser_ + "\", realm=\"" + realm + "\", nonce=\"" +
                     nonce + "\", uri=\"" + target + "\"";
  if (hasAlgorithm) line += ", algorithm=MD5";
  line += ", response=\"" + response + "\"";
  if (opaque) line += ", opaque=\"" + *opaque + "\"";
  if (hasQop) line += ", qop=auth, nc=" + std::string(nc) + ", cnonce=\"" + cnonce + "\"";
  line += "\r\n";
  return line;
}

void CNonSSLSocket::sendAll(const char* data, std::size_t length, const char* errorMessage) {
  const int fd = socket_.load();
  const auto slice = Kstn::QX::currentTimings().sendWaitSlice;
  std::size_t sent = 0;
  while (sent < length) {
    const ssize_t n = net::sendNoSignal(fd, data + sent, length - sent);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && net::wouldBlock(errno) && !shutDown_.load()) {
      // Wait for room instead of spinning; look at the shut-down state at
      // least once a slice.
      if (net::waitReady(fd, POLLOUT, slice) < 0) break;
      continue;
    }
    break;
  }
  if (sent < length) throw CNonSSLSocketException(errorMessage);
}

void CNonSSLSocket::close() {
  std::lock_guard<std::mutex> guard(descriptorLock_);
  net::closeSocket(socket_.exchange(-1));
}

int CNonSSLSocket::recv(void* buffer, int length) {
  const int fd = socket_.load();
  if (fd < 0 || length <= 0) return -1;
  const ssize_t n = net::receive(fd, buffer, static_cast<std::size_t>(length));
  if (n > 0) return static_cast<int>(n);
  if (n == 0) throw CTcpClosedException("CNonSSLSocket::recv : It was closed");
  if (net::wouldBlock(errno)) return -1;
  throw CNonSSLSocketException("CNonSSLSocket::recv : Recv Error occurred");
}

int CNonSSLSocket::send(const void* buffer, int length) {
  if (socket_.load() < 0) return -1;
  if (length <= 0) return 0;
  sendAll(static_cast<const char*>(buffer), static_cast<std::size_t>(length),
          "CNonSSLSocket::send : Send Error occurred");
  return length;
}

int CNonSSLSocket::GetDescriptor() const { return socket_.load(); }

void CNonSSLSocket::SetNonBlocking() {
  const int fd = socket_.load();
  if (fd >= 0) net::setNonBlocking(fd, true);
}

void CNonSSLSocket::Shutdown() {
  std::lock_guard<std::mutex> guard(descriptorLock_);
  shutDown_.store(true);
  net::shutdownSocket(socket_.load());
}

// ---- factory ----

std::unique_ptr<CSocketInterface> createTransport(bool useTls) {
  if (useTls) return std::make_unique<CSSLSocket>();
  return std::make_unique<CNonSSLSocket>();
}

// ---- SocketSet ----

void SocketSet::add(CSocketInterface* transport, int interest) {
  entries_.push_back(Entry{transport, interest});
}

std::optional<SocketSet::Ready> SocketSet::wait(int seconds) {
  return waitFor(seconds < 0 ? 0 : seconds * 1000);
}

std::optional<SocketSet::Ready> SocketSet::waitFor(int milliseconds) {
  // Bytes already decrypted by a TLS transport do not show on its socket.
  for (const Entry& e : entries_) {
    if (!(e.interest & kReadable)) continue;
    if (auto* tls = dynamic_cast<CSSLSocket*>(e.transport); tls != nullptr && tls->HasPendingData())
      return Ready{e.transport, kReadable};
  }
  std::vector<pollfd> fds;
  std::vector<std::size_t> slot(entries_.size(), SIZE_MAX);
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    const int fd = entries_[i].transport->GetDescriptor();
    if (fd < 0) continue;
    short events = 0;
    if (entries_[i].interest & kReadable) events |= POLLIN;
    if (entries_[i].interest & kWritable) events |= POLLOUT;
    std::size_t j = 0;
    while (j < fds.size() && fds[j].fd != fd) ++j;
    if (j == fds.size()) fds.push_back(pollfd{fd, 0, 0});
    fds[j].events |= events;
    slot[i] = j;
  }
  if (fds.empty()) return std::nullopt;
  const int n = net::pollMany(fds.data(), fds.size(), std::chrono::milliseconds(milliseconds < 0 ? 0 : milliseconds));
  if (n <= 0) return std::nullopt;
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (slot[i] == SIZE_MAX) continue;
    const short revents = fds[slot[i]].revents;
    // An error or hang-up counts as readable: the next recv reports it.
    if ((entries_[i].interest & kReadable) && (revents & (POLLIN | POLLHUP | POLLERR)))
      return Ready{entries_[i].transport, kReadable};
    if ((entries_[i].interest & kWritable) && (revents & (POLLOUT | POLLHUP | POLLERR)))
      return Ready{entries_[i].transport, kWritable};
  }
  return std::nullopt;
}

}  // namespace Kstn::System::Net

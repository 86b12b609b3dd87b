// CQXClient: construction, settings and the result getters.
#include "lib/client/client.h"

#include <boost/thread/thread.hpp>
#include <chrono>
#include <cstring>

#include "lib/client/broker_client.h"
#include "lib/client/exceptions.h"
#include "lib/client/ssl_socket.h"
#include "lib/client/timings.h"

namespace Kstn::QX::Protocol {

namespace {

// The clock is steady, so these milliseconds never go back when the wall clock changes. They feed
// the keep-alive and receive timestamps.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Loads a PEM text into a scratch TLS transport (which throws when the text
// is refused) and stores it only then; an empty text clears the setting.
template <typename Load>
void StorePem(std::string& field, const std::string& pem, Load load) {
  // The scratch transport only checks the text and is discarded. If its load throws, `field` keeps
  // its old value. An empty text skips the check and clears the setting.
  if (!pem.empty()) {
    Kstn::System::Net::CSSLSocket scratch;
    load(scratch, pem);
  }
  field = pem;
}

// Unlike the PEM settings, an empty cipher list is refused. The field changes only if SetCipher
// returns without throwing.
void StoreCipher(std::string& field, const std::string& list) {
  if (list.empty()) throw CInputValueException("Cipher is empty.");
  Kstn::System::Net::CSSLSocket scratch;
  scratch.SetCipher(list);
  field = list;
}

}  // namespace

// Both timestamps start at construction. The keep-alive interval defaults to the current timings
// until SetKeepAliveInterval changes it.
CQXClient::CQXClient()
    : lastKeepAliveSent_(NowMs()),
      lastReceive_(NowMs()),
      frames_(new TunnelFrame[kFrameCount]),
      receiveFrame_(new TunnelFrame),
      receiveBuffer_(new uint8_t[kReceiveReadBytes]),
      sendBuffer_(new uint8_t[kSendWriteBytes]) {
  settings_.keepAliveInterval = static_cast<uint32_t>(Kstn::QX::currentTimings().keepAliveInterval.count());
  // frames_ owns the buffers, and the pool holds only pointers into it.
  for (size_t i = 0; i < kFrameCount; ++i) framePool_.Push(&frames_[i]);
}

// The order matters: disconnect first, then the joins, then the send queue is drained. Last,
// Pop(false) is called until it returns null, which empties the pool of pointers into frames_.
CQXClient::~CQXClient() {
  disconnect();
  // A receiver that ended the session from its own sink call is joined here.
  if (receiverThread_ && receiverThread_->joinable()) receiverThread_->join();
  if (senderThread_ && senderThread_->joinable()) senderThread_->join();
  DrainSendQueue();
  while (framePool_.Pop(false) != nullptr) {
  }
}

void CQXClient::SetBrokerURI(const std::string& uri) { settings_.brokerURI = uri; }

// The account must be non-empty, no longer than kMaxAccount, and free of CR and LF.
void CQXClient::SetAccount(const std::string& account) {
  // A line break would end the USER command early and start another.
  if (account.empty() || account.size() > SettingLimits::kMaxAccount ||
      account.find_first_of("\r\n") != std::string::npos)
    throw CInputValueException("Account size error.");
  settings_.account = account;
}

void CQXClient::SetPassword(const std::string& password) {
  if (password.empty() || password.size() > SettingLimits::kMaxPassword)
    throw CInputValueException("Password size error.");
  settings_.password = password;
}

void CQXClient::SetSessionSSL(bool on) { settings_.sessionSSL = on; }

// Only the length is checked, so an empty proxy host is accepted.
void CQXClient::SetProxyHost(const std::string& host) {
  if (host.size() > SettingLimits::kMaxProxyText) throw CInputValueException("Proxy host size error.");
  settings_.proxyHost = host;
}

void CQXClient::SetProxyPort(uint16_t port) { settings_.proxyPort = port; }

void CQXClient::SetProxyUser(const std::string& user) {
  // The Digest line carries the user as it is: a line break would end the
  // header early and start another in the CONNECT request.
  if (user.size() > SettingLimits::kMaxProxyText || user.find_first_of("\r\n") != std::string::npos)
    throw CInputValueException("Proxy user size error.");
  settings_.proxyUser = user;
}

void CQXClient::SetProxyPassword(const std::string& password) {
  if (password.size() > SettingLimits::kMaxProxyText) throw CInputValueException("Proxy pass size error.");
  settings_.proxyPassword = password;
}

void CQXClient::SetBrokerCipher(const std::string& list) { StoreCipher(settings_.brokerCipher, list); }
void CQXClient::SetSessionCipher(const std::string& list) { StoreCipher(settings_.sessionCipher, list); }

// Each of the six PEM setters passes StorePem the loader that matches its kind of text.
void CQXClient::SetBrokerCACert(const std::string& pem) {
  StorePem(settings_.brokerCACert, pem, [](auto& s, const std::string& t) { s.SetCACertString(t); });
}
void CQXClient::SetBrokerClientCert(const std::string& pem) {
  StorePem(settings_.brokerClientCert, pem, [](auto& s, const std::string& t) { s.SetClientCertString(t); });
}
void CQXClient::SetBrokerClientKey(const std::string& pem) {
  StorePem(settings_.brokerClientKey, pem, [](auto& s, const std::string& t) { s.SetClientKeyString(t); });
}
void CQXClient::SetSessionCACert(const std::string& pem) {
  StorePem(settings_.sessionCACert, pem, [](auto& s, const std::string& t) { s.SetCACertString(t); });
}
void CQXClient::SetSessionClientCert(const std::string& pem) {
  StorePem(settings_.sessionClientCert, pem, [](auto& s, const std::string& t) { s.SetClientCertString(t); });
}
void CQXClient::SetSessionClientKey(const std::string& pem) {
  StorePem(settings_.sessionClientKey, pem, [](auto& s, const std::string& t) { s.SetClientKeyString(t); });
}

void CQXClient::SetBrokerSkipVerify(bool on) { settings_.brokerSkipVerify = on; }
void CQXClient::SetBrokerReservedFlag(bool on) { settings_.brokerReservedFlag = on; }
void CQXClient::SetBrokerIgnoreValidity(bool on) { settings_.brokerIgnoreValidity = on; }
void CQXClient::SetSessionSkipVerify(bool on) { settings_.sessionSkipVerify = on; }
void CQXClient::SetSessionReservedFlag(bool on) { settings_.sessionReservedFlag = on; }
void CQXClient::SetSessionIgnoreValidity(bool on) { settings_.sessionIgnoreValidity = on; }
// No range check is made here; the value simply replaces the default taken at construction.
void CQXClient::SetKeepAliveInterval(uint32_t milliseconds) { settings_.keepAliveInterval = milliseconds; }

// The text must be exactly kAntiOverlapLength bytes long.
void CQXClient::SetAntiOverlapString(const std::string& text) {
  if (text.size() != SettingLimits::kAntiOverlapLength)
    throw CInputValueException("Anti Overlap String size error.");
  settings_.antiOverlapString = text;
}

// All 16 bytes are copied, so out16 must have room for 16. The same pointer is returned.
uint8_t* CQXClient::GetIPv6Address(uint8_t* out16) const {
  std::memcpy(out16, ipv6Address_.data(), ipv6Address_.size());
  return out16;
}

// The copy is taken under sessionDataMutex_, so a Reset on another thread cannot clear the fields
// halfway through it.
CQXClient::SessionData CQXClient::GetSessionData() const {
  std::lock_guard<std::mutex> lock(sessionDataMutex_);
  return {addressFamily_, tunnelAddress_, prefixLength_, hwAddrText_, routes_, dnsServers_};
}

// A null function also clears the context and batchEnd. SetFrameBatchEnd must therefore be called
// after any SetFrameSink.
void CQXClient::SetFrameSink(FrameSinkFunction function, void* context) {
  sink_.function = function;
  sink_.context = function != nullptr ? context : nullptr;
  if (function == nullptr) sink_.batchEnd = nullptr;
}

// The state is set before the throw, so GetState() reports the error even while the exception is
// still unwinding.
void CQXClient::Fail(const char* message, int code) {
  state_ = CLIENT_STATE_ERROR;
  throw CQXServerMessageProtocolException(message, code);
}

// A Length error throws with code -1. A Status error carries the server's status code.
std::vector<std::string> CQXClient::ParseReply(const std::string& reply) {
  ParsedReply parsed = Kstn::QX::Protocol::ParseReply(reply);
  if (parsed.error == ParsedReply::Length) Fail("Response Length Error");
  if (parsed.error == ParsedReply::Status) Fail("QX Server Response Error", parsed.status);
  return std::move(parsed.lines);
}

}  // namespace Kstn::QX::Protocol

// connect: broker lookup, the server ports in turn, and the control
// handshake of text commands and replies on the session connection.
//
//   banner -> UA -> USER -> PASS -> [SESSION on the second connection]
//          -> configuration (HWADDR / IPADDR / ROUTE / DNSADDR) -> LINK
//
// A reply is gathered over as many reads as it takes (ReplyGatherer), up to
// its "." line or a complete line that is all the command needs, since the
// server may send any reply in either form; the wait for it restarts
// whenever bytes arrive. A disconnect from another thread sets
// ownDisconnect_ and shuts the transports down; connect notices within one
// wait slice and fails with CQXConnectingDisconnect.
#include <boost/thread/thread.hpp>
#include <algorithm>
#include <chrono>

#include "lib/client/broker_client.h"
#include "lib/client/client.h"
#include "lib/client/exceptions.h"
#include "lib/client/timings.h"
#include "lib/client/util.h"

namespace Kstn::QX::Protocol {

using Kstn::System::Net::CNonSSLSocketException;
using Kstn::System::Net::CProxyReturnCodeException;
using Kstn::System::Net::CSocketInterface;
using Kstn::System::Net::CTcpClosedException;
using Kstn::System::Net::SocketSet;
using Clock = std::chrono::steady_clock;

namespace {

// Milliseconds on the steady clock since its own epoch, so only differences between two values
// mean anything. It feeds lastReceive_.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
}

// The same message is used both where a disconnect is noticed directly and where another failure
// is turned into CQXConnectingDisconnect.
const char kOwnDisconnect[] = "CQXClient::connect own disconnect";

}  // namespace

// Marks connect as running for disconnect, and clears the mark (waking a
// waiting disconnect) on every way out.
class ConnectRun {
 public:
  // The flags are set under clientMutex_, so a disconnect from an earlier run cannot carry over
  // into this connect.
  explicit ConnectRun(CQXClient& client) : client_(client) {
    std::lock_guard<std::mutex> lock(client_.clientMutex_);
    client_.connectRunning_ = true;
    client_.ownDisconnect_ = false;
  }
  // The flag is cleared under the lock, but notify_all runs after the lock is released, so a woken
  // waiter can take clientMutex_ at once.
  ~ConnectRun() {
    {
      std::lock_guard<std::mutex> lock(client_.clientMutex_);
      client_.connectRunning_ = false;
    }
    client_.clientCondition_.notify_all();
  }

 private:
  CQXClient& client_;
};

// The order matters: disconnect() runs first, and only then does ConnectRun clear ownDisconnect_
// and mark the run. sessionStarted_ stays 0 through the broker lookup and is raised only by
// ConnectSteps.
void CQXClient::connect(bool brokerOnly) {
  // A session that is still held (a lost one) ends first, exactly as
  // disconnect would end it.
  disconnect();
  ConnectRun run(*this);
  sessionStarted_ = 0;
  try {
    ConnectSteps(brokerOnly);
  } catch (const CQXConnectingDisconnect&) {
    throw;
  } catch (...) {
    // A transport shut down by disconnect fails with its own exception.
    if (ownDisconnect_) throw CQXConnectingDisconnect(kOwnDisconnect);
    throw;
  }
}

void CQXClient::CheckOwnDisconnect() {
  if (ownDisconnect_) throw CQXConnectingDisconnect(kOwnDisconnect);
}

void CQXClient::ConnectSteps(bool brokerOnly) {
  // The slice is clamped to at least 1 ms. For example, a waitSlice of 500 µs truncates to 0 and
  // becomes 1.
  waitSliceMs_ = std::max<int64_t>(
      1, std::chrono::duration_cast<std::chrono::milliseconds>(Kstn::QX::currentTimings().waitSlice).count());
  LookUpBroker();
  if (brokerOnly) return;

  // This moves the last good port to the front and keeps the others in order. With ports {a,b,c}
  // and last good c, rotate(begin, it, it+1) gives {c,a,b}. A port no longer offered by the broker
  // is simply not found.
  if (lastGoodPort_ != 0) {
    auto it = std::find(serverPorts_.begin(), serverPorts_.end(), lastGoodPort_);
    if (it != serverPorts_.end()) std::rotate(serverPorts_.begin(), it, it + 1);
  }
  CheckOwnDisconnect();
  sessionStarted_ = 1;

  bool tcpFailure = false;
  bool established = false;
  // Each port is tried once. Only the proxy and socket exceptions move on to the next port; any
  // other exception leaves the loop at once and passes to connect.
  for (const uint16_t port : serverPorts_) {
    try {
      OpenSessionTransport(serverAddress_, port, controlTransport_);
      {
        std::lock_guard<std::mutex> lock(transportMutex_);
        // Other threads read sessionTransport_, so it is set under transportMutex_ and always
        // starts on the control connection.
        sessionTransport_ = controlTransport_.get();
      }
      RunHandshake();
      // lastGoodPort_ is recorded only after the whole handshake has succeeded, not merely after
      // the socket opened.
      lastGoodPort_ = port;
      established = true;
      break;
    } catch (const CProxyReturnCodeException&) {
      // The check comes before the teardown, so a failure caused by disconnect ends connect
      // instead of trying the next port.
      CheckOwnDisconnect();
      TearDownAttempt();
    } catch (const CNonSSLSocketException&) {
      CheckOwnDisconnect();
      TearDownAttempt();
      // tcpFailure is sticky. If any port failed at the socket level, the final exception is the
      // socket one, even if later ports failed at the proxy.
      tcpFailure = true;
    }
  }
  if (!established) {
    // With an empty port list the loop never runs and tcpFailure stays false, so the proxy
    // exception is thrown.
    if (tcpFailure) throw CNonSSLSocketException("tcp session error occerred(retry out)");
    throw CProxyReturnCodeException("proxy return code error occerred(retry out)");
  }
  StartWorkers();
}

void CQXClient::LookUpBroker() {
  std::string host, path;
  uint16_t port = 0;
  bool useTls = false;
  // AnalyzeURI fills host, port, useTls and path from the broker URI.
  CBrokerClient::AnalyzeURI(settings_.brokerURI, host, port, useTls, path);
  std::unique_ptr<CBrokerClient> broker =
      CreateBrokerClient(host, port, useTls, path, settings_.account, settings_.password);
  CSocketInterface& transport = broker->Transport();
  transport.SetProxy(settings_.proxyHost, settings_.proxyPort, settings_.proxyUser, settings_.proxyPassword);
  // An empty setting leaves the transport's default in place.
  if (!settings_.brokerCipher.empty()) transport.SetCipher(settings_.brokerCipher);
  if (!settings_.brokerCACert.empty()) transport.SetCACertString(settings_.brokerCACert);
  if (!settings_.brokerClientCert.empty()) transport.SetClientCertString(settings_.brokerClientCert);
  if (!settings_.brokerClientKey.empty()) transport.SetClientKeyString(settings_.brokerClientKey);
  transport.SetSkipVerify(settings_.brokerSkipVerify);
  transport.SetReservedFlag(settings_.brokerReservedFlag);
  transport.SetIgnoreValidity(settings_.brokerIgnoreValidity);

  // Published so that disconnect can end the request; withdrawn before
  // the broker client goes.
  struct Published {
    CQXClient& client;
    ~Published() {
      std::lock_guard<std::mutex> lock(client.transportMutex_);
      client.brokerTransport_.reset();
    }
  } published{*this};
  {
    std::lock_guard<std::mutex> lock(transportMutex_);
    brokerTransport_ = broker->SharedTransport();
    // If disconnect came before the transport was published, it is shut down here, so Request
    // fails promptly instead of the disconnect being missed.
    if (ownDisconnect_) brokerTransport_->Shutdown();
  }
  broker->Request();
  // Both values are read only after Request has returned.
  serverAddress_ = broker->GetServerAddress();
  serverPorts_ = broker->GetServerPorts();
}

// Storing the transport and checking the flag happen under one lock, so a concurrent disconnect
// either finds the transport in its slot or has already set the flag that shuts it down here.
void CQXClient::InstallTransport(std::unique_ptr<CSocketInterface>& slot, std::unique_ptr<CSocketInterface> transport) {
  std::lock_guard<std::mutex> lock(transportMutex_);
  slot = std::move(transport);
  if (ownDisconnect_) slot->Shutdown();
}

// The transport is moved out under the lock, and sessionTransport_ is repointed if it pointed at
// the one released. Releasing controlTransport_ itself leaves sessionTransport_ null. close and
// the cleanup run outside the lock, and an empty slot skips them.
void CQXClient::ReleaseSlot(std::unique_ptr<CSocketInterface>& slot) {
  std::unique_ptr<CSocketInterface> gone;
  {
    std::lock_guard<std::mutex> lock(transportMutex_);
    gone = std::move(slot);
    if (sessionTransport_ == gone.get()) sessionTransport_ = controlTransport_.get();
  }
  if (gone) {
    gone->close();
    gone->CleanupThreadState();
  }
}

void CQXClient::OpenSessionTransport(const std::string& host, uint16_t port,
                                     std::unique_ptr<CSocketInterface>& slot) {
  // settings_.sessionSSL chooses the kind of transport.
  std::unique_ptr<CSocketInterface> transport = Kstn::System::Net::createTransport(settings_.sessionSSL);
  transport->SetProxy(settings_.proxyHost, settings_.proxyPort, settings_.proxyUser, settings_.proxyPassword);
  if (!settings_.sessionCipher.empty()) transport->SetCipher(settings_.sessionCipher);
  if (!settings_.sessionCACert.empty()) transport->SetCACertString(settings_.sessionCACert);
  if (!settings_.sessionClientCert.empty()) transport->SetClientCertString(settings_.sessionClientCert);
  if (!settings_.sessionClientKey.empty()) transport->SetClientKeyString(settings_.sessionClientKey);
  transport->SetSkipVerify(settings_.sessionSkipVerify);
  transport->SetReservedFlag(settings_.sessionReservedFlag);
  transport->SetIgnoreValidity(settings_.sessionIgnoreValidity);
  transport->SetDestination(host, port);
  // A raw pointer is kept because ownership moves into the slot. It stays valid until the slot is
  // released.
  CSocketInterface* opened = transport.get();
  InstallTransport(slot, std::move(transport));
  // connect runs after installation, so a disconnect can shut down a connect in progress. On
  // failure the slot is emptied before the exception passes on.
  try {
    opened->connect();
    opened->SetNonBlocking();
  } catch (...) {
    ReleaseSlot(slot);
    throw;
  }
}

// RunHandshake notices this switch in CLIENT_STATE_SESSION_SENT and starts watching the second
// connection.
void CQXClient::UseSecondTransport() {
  std::lock_guard<std::mutex> lock(transportMutex_);
  sessionTransport_ = secondTransport_.get();
}

// The second slot is released before the control slot, so sessionTransport_ falls back to control
// first and then to null.
void CQXClient::TearDownAttempt() {
  Reset();
  ReleaseSlot(secondTransport_);
  ReleaseSlot(controlTransport_);
}

ReplyShape CQXClient::ExpectedReplyShape() const {
  // The banner check comes first and ignores step_. LINK is matched only while configuring; the
  // other steps are matched in any state.
  if (state_ == CLIENT_STATE_WAIT_BANNER) return ReplyShape::Line;
  if (state_ == CLIENT_STATE_CONFIGURING && step_ == STEP_LINK) return ReplyShape::ReplyBeforeFrames;
  // PASS carries lines only where a second connection follows (the PPP
  // client says so).
  if (step_ == STEP_UA || step_ == STEP_PASS || step_ == STEP_SESSION) return ReplyShape::ReplyWithoutValue;
  return ReplyShape::Reply;
}

// Returns true only when a reply was taken and dispatched. A reply longer than the gatherer allows
// goes to Fail with a length error.
bool CQXClient::TryDispatch(ReplyGatherer& replies, bool quietElapsed) {
  std::string reply;
  switch (replies.Take(ExpectedReplyShape(), quietElapsed, reply)) {
    case ReplyGatherer::Next::None:
      return false;
    case ReplyGatherer::Next::TooLong:
      Fail("Response Length Error");
    case ReplyGatherer::Next::Reply:
      break;
  }
  DispatchReply(reply);
  return true;
}

void CQXClient::RunHandshake() {
  const Kstn::QX::Timings timings = Kstn::QX::currentTimings();
  SocketSet watch;
  // A copy of the watched transport is kept so that a switch of sessionTransport_ by a handler can
  // be detected.
  CSocketInterface* watched = sessionTransport_;
  watch.add(watched);
  ReplyGatherer replies;
  auto lastData = Clock::now();
  char buffer[kMaxReplyLength];

  while (state_ != CLIENT_STATE_ESTABLISHED) {
    CheckOwnDisconnect();
    if (state_ == CLIENT_STATE_SESSION_SENT && watched != sessionTransport_) {
      // Replies now come on the second connection; anything left over
      // belongs to the first.
      watch = SocketSet();
      watched = sessionTransport_;
      watch.add(watched);
      replies.Clear();
    }
    int n = -1;
    try {
      // The transport is non-blocking, so a result of n <= 0 means nothing was available now, and
      // the loop goes on to timing.
      n = sessionTransport_->recv(buffer, sizeof buffer);
    } catch (const CTcpClosedException&) {
      // Nothing more can come: a reply that waited only for the quiet
      // period is whole (a server may close right after LINK).
      if (TryDispatch(replies, true)) {
        // Bytes that arrived after the LINK reply are frames. They are kept in frameBacklog_ for
        // the workers, whose read position StartWorkers resets.
        if (state_ == CLIENT_STATE_ESTABLISHED) frameBacklog_ = replies.TakeRest();
        continue;
      }
      throw;
    }
    if (n > 0) {
      replies.Append(buffer, static_cast<size_t>(n));
      // lastReceive_ is kept for other code; lastData drives the timing in this loop.
      lastReceive_ = NowMs();
      lastData = Clock::now();
      // Several replies may have come in one read; stop when the replies
      // move to the second connection.
      while (state_ != CLIENT_STATE_ESTABLISHED && watched == sessionTransport_ && TryDispatch(replies, false)) {
      }
      if (state_ == CLIENT_STATE_ESTABLISHED) frameBacklog_ = replies.TakeRest();
      continue;
    }
    const auto silent = Clock::now() - lastData;
    // After replyQuiet of silence with bytes pending, a reply that needs only a complete line may
    // be taken.
    if (!replies.Empty() && silent >= timings.replyQuiet) {
      if (TryDispatch(replies, true)) {
        if (state_ == CLIENT_STATE_ESTABLISHED) frameBacklog_ = replies.TakeRest();
        continue;
      }
    }
    // Silence is measured from the last data, not from the start, so every arrival restarts the
    // serverReply wait.
    if (silent >= timings.serverReply) throw CQXServerTimeoutException("CQXClient::connect: Recv Timeout");
    // For example, with waitSlice 100 ms, serverReply 10 s and 9.95 s silent, the slice is 50 ms.
    // With bytes pending, replyQuiet 200 ms and 30 ms silent, it is capped at 170 ms. disconnect
    // is thus seen within one slice.
    auto slice = std::min<Clock::duration>(timings.waitSlice, timings.serverReply - silent);
    if (!replies.Empty() && silent < timings.replyQuiet)
      slice = std::min<Clock::duration>(slice, timings.replyQuiet - silent);
    // Clamped so that waitFor never gets 0; for example, 0.4 ms truncates to 0 and becomes 1.
    const auto ms = std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::milliseconds>(slice).count());
    watch.waitFor(static_cast<int>(ms));
  }
}

void CQXClient::DispatchReply(const std::string& reply) {
  std::string command;
  // The state is captured before the handlers, which change state_ and step_.
  const uint32_t state = state_;
  switch (state) {
    case CLIENT_STATE_WAIT_BANNER:
      OnBanner(reply, command);
      break;
    case CLIENT_STATE_UA_SENT:
      OnUAReply(reply, command);
      break;
    case CLIENT_STATE_AUTH:
      if (step_ == STEP_USER) OnUserReply(reply, command);
      else if (step_ == STEP_PASS) OnPassReply(reply, command);
      break;
    case CLIENT_STATE_SESSION_SENT:
      OnSessionReply(reply, command);
      break;
    case CLIENT_STATE_CONFIGURING:
      switch (step_) {
        case STEP_ROUTE: OnRouteReply(reply, command); break;
        case STEP_HWADDR: OnHwAddrReply(reply, command); break;
        case STEP_IPADDR: OnIpAddrReply(reply, command); break;
        case STEP_DNSADDR: OnDnsAddrReply(reply, command); break;
        case STEP_LINK: OnLinkReply(reply, command); break;
        // Replies at any other step are dropped without a command.
        default: break;
      }
      break;
    default:
      break;
  }
  if (command.empty()) return;
  // step_ is read after the handler, so it is the step of the command just built. SESSION goes on
  // sessionTransport_, and every other command goes on the control connection.
  CSocketInterface* target = step_ == STEP_SESSION ? sessionTransport_ : controlTransport_.get();
  target->send(command.data(), static_cast<int>(command.size()));
}

// --- Handshake steps shared by both variants.

void CQXClient::OnUAReply(const std::string& reply, std::string& command) {
  // The UA reply's content is parsed but unused. It always leads to AUTH and a USER command.
  ParseReply(reply);
  state_ = CLIENT_STATE_AUTH;
  BuildUser(command);
}

void CQXClient::BuildUser(std::string& command) {
  command = "USER " + settings_.account + "\r\n";
  step_ = STEP_USER;
}

void CQXClient::OnUserReply(const std::string& reply, std::string& command) {
  const std::vector<std::string> lines = ParseReply(reply);
  // The challenge comes from the first line only. No lines, or no bracketed part, fails.
  const std::optional<std::string> challenge = lines.empty() ? std::nullopt : Bracketed(lines[0]);
  if (!challenge) Fail("analysis challenge string error");
  BuildPass(command, *challenge);
}

void CQXClient::BuildPass(std::string& command, const std::string& challenge) {
  // The hash covers challenge, account and password joined with nothing between them. For example,
  // challenge "abc", account "u" and password "p" hash "abcup".
  command = "PASS <" + Kstn::Util::md5Hex(challenge + settings_.account + settings_.password) + "> <" +
            settings_.antiOverlapString + ">\r\n";
  step_ = STEP_PASS;
}

// This handler moves to configuring but builds no command, so nothing is sent from it.
void CQXClient::OnPassReply(const std::string& reply, std::string&) {
  ParseReply(reply);
  state_ = CLIENT_STATE_CONFIGURING;
}

// Both are empty here: they send nothing and change no state.
void CQXClient::BuildSession(std::string&, const std::string&) {}
void CQXClient::OnSessionReply(const std::string&, std::string&) {}

void CQXClient::BuildIpAddr(std::string& command) {
  command = "IPADDR\r\n";
  step_ = STEP_IPADDR;
}

void CQXClient::OnIpAddrReply(const std::string& reply, std::string&) {
  const std::vector<std::string> lines = ParseReply(reply);
  {
    std::lock_guard<std::mutex> lock(sessionDataMutex_);
    // prefixLength_ is zeroed first, so a failed reply leaves it at 0.
    prefixLength_ = 0;
  }
  const AddressLine line = SplitAddressLine(lines.empty() ? std::string() : lines[0]);
  std::optional<std::string> canonical;
  uint32_t family = 0;
  if (Kstn::Util::isIPv4Literal(line.address.c_str())) {
    family = 2;
    canonical = CanonicalIPv4(line.address);
  } else if (Kstn::Util::isIPv6Literal(line.address.c_str())) {
    family = 23;
    std::string text = line.address;
    // The server may send only the prefix part, ending in "::".
    if (text.size() >= 2 && text.compare(text.size() - 2, 2, "::") == 0) text += "1";
    canonical = CanonicalIPv6(text);
  }
  std::lock_guard<std::mutex> lock(sessionDataMutex_);
  // A failure leaves addressFamily_ at 0, and Fail runs with sessionDataMutex_ still held.
  if (family == 0 || !canonical) {
    addressFamily_ = 0;
    Fail("QX IP address is unspec");
  }
  addressFamily_ = family;
  // In canonical form: the literal checks accept blanks, signs, leading
  // zeros and "0x" that the SDK's address conversion and applications refuse.
  tunnelAddress_ = *canonical;
  // A prefix of 0 in the line means the default: 32 for family 2 and 64 otherwise.
  prefixLength_ = line.prefix != 0 ? line.prefix : (family == 2 ? 32 : 64);
}

void CQXClient::BuildHwAddr(std::string& command) {
  command = "HWADDR\r\n";
  step_ = STEP_HWADDR;
}

void CQXClient::OnHwAddrReply(const std::string& reply, std::string&) {
  const std::vector<std::string> lines = ParseReply(reply);
  std::lock_guard<std::mutex> lock(sessionDataMutex_);
  // An empty reply passes empty text to ParseMacAddress.
  hwAddrText_ = lines.empty() ? std::string() : lines[0];
  macAddress_ = ParseMacAddress(hwAddrText_);
}

void CQXClient::BuildDnsAddr(std::string& command) {
  command = "DNSADDR\r\n";
  step_ = STEP_DNSADDR;
}

void CQXClient::OnDnsAddrReply(const std::string& reply, std::string&) {
  std::vector<std::string> lines = ParseReply(reply);
  std::lock_guard<std::mutex> lock(sessionDataMutex_);
  // Lines are appended; this handler does not clear the list first.
  for (std::string& line : lines) dnsServers_.push_back(std::move(line));
}

void CQXClient::BuildRoute(std::string& command) {
  command = "ROUTE\r\n";
  step_ = STEP_ROUTE;
}

void CQXClient::OnRouteReply(const std::string& reply, std::string&) {
  std::vector<std::string> lines = ParseReply(reply);
  std::lock_guard<std::mutex> lock(sessionDataMutex_);
  for (std::string& line : lines) routes_.push_back(std::move(line));
}

void CQXClient::BuildLink(std::string& command) {
  command = "LINK\r\n";
  step_ = STEP_LINK;
}

void CQXClient::OnLinkReply(const std::string& reply, std::string&) {
  ParseReply(reply);
  // Reaching ESTABLISHED ends RunHandshake's loop.
  state_ = CLIENT_STATE_ESTABLISHED;
}

void CQXClient::StartWorkers() {
  // Worker state is reset and the send queue drained before either thread exists.
  frameAssembler_.Restart();
  frameBacklogRead_ = 0;
  keepAliveRepliesDue_ = 0;
  disconnectReplyDue_ = false;
  workerEnded_ = false;
  DrainSendQueue();
  std::lock_guard<std::mutex> lock(clientMutex_);
  // The last moment a disconnect can still make this connect fail.
  CheckOwnDisconnect();
  running_ = true;
  try {
    senderThread_ = std::make_unique<boost::thread>([this] { SendLoop(); });
    receiverThread_ = std::make_unique<boost::thread>([this] { ReceiveLoop(); });
  } catch (...) {
    // If the receiver cannot start, running_ is cleared and the sender is joined, with
    // clientMutex_ still held, before the exception passes on.
    running_ = false;
    if (senderThread_) senderThread_->join();
    senderThread_.reset();
    throw;
  }
}

}  // namespace Kstn::QX::Protocol

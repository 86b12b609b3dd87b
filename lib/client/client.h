// The tunnel session client: CQXClientInterface, the operations the SDK and
// the stack's tunnel glue call, and CQXClient, which implements them for
// both variants (hub: Ethernet frames, 2-byte header; PPP: IP packets,
// 4-byte versioned header, optional second session connection).
//
// Life of a session:
//   connect: broker lookup -> server ports in turn -> control handshake
//            (client_connect.cpp) -> sender and receiver threads
//   frames:  AllocFrame / QueueFrame from any thread; the receiver hands
//            incoming frames to the frame sink (client_workers.cpp)
//   disconnect: stops a running connect or the workers, ends the session
//            and frees its transports (client_workers.cpp)
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lib/client/client_settings.h"
#include "lib/client/control_reply.h"
#include "lib/client/frame_stream.h"
#include "lib/client/frames.h"
#include "lib/client/transport.h"

namespace boost {
class thread;
}

namespace Kstn::QX::Protocol {

class CBrokerClient;

enum ClientState : uint32_t {
  CLIENT_STATE_WAIT_BANNER = 0,
  CLIENT_STATE_UA_SENT = 1,
  CLIENT_STATE_AUTH = 2,
  CLIENT_STATE_SESSION_SENT = 3,
  CLIENT_STATE_CONFIGURING = 4,
  CLIENT_STATE_ESTABLISHED = 5,
  CLIENT_STATE_ERROR = 6,
};

enum CommandStep : uint32_t {
  STEP_NONE = 0,
  STEP_UA = 1,
  STEP_USER = 2,
  STEP_PASS = 3,
  STEP_SESSION = 4,
  STEP_LINK = 5,
  STEP_HWADDR = 6,
  STEP_IPADDR = 7,
  STEP_ROUTE = 8,
  STEP_DNSADDR = 9,
};

// Turns at writing whole frames on the session connection: held for the
// whole write of one or more frames. (A flag and a condition rather than a timed
// mutex, whose timed lock the thread sanitizer does not follow.)
class FrameWriteTurn {
 public:
  void lock() {
    std::unique_lock<std::mutex> guard(mutex_);
    free_.wait(guard, [&] { return !busy_; });
    busy_ = true;
  }
  template <typename Duration>
  bool try_lock_for(Duration limit) {
    std::unique_lock<std::mutex> guard(mutex_);
    if (!free_.wait_for(guard, limit, [&] { return !busy_; })) return false;
    busy_ = true;
    return true;
  }
  void unlock() {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      busy_ = false;
    }
    free_.notify_one();
  }

 private:
  std::mutex mutex_;
  std::condition_variable free_;
  bool busy_ = false;  // guarded by mutex_
};

// A prebuilt control frame: a wire header with length 0.
struct ControlFrame {
  uint8_t bytes[8];
  uint32_t length;
};

class CQXClientInterface {
 public:
  virtual ~CQXClientInterface() = default;

  virtual void SetBrokerURI(const std::string& uri) = 0;
  virtual void SetAccount(const std::string& account) = 0;
  virtual void SetPassword(const std::string& password) = 0;
  virtual void SetSessionSSL(bool on) = 0;
  virtual void SetProxyHost(const std::string& host) = 0;
  virtual void SetProxyPort(uint16_t port) = 0;
  virtual void SetProxyUser(const std::string& user) = 0;
  virtual void SetProxyPassword(const std::string& password) = 0;
  virtual void SetBrokerCipher(const std::string& list) = 0;
  virtual void SetBrokerCACert(const std::string& pem) = 0;
  virtual void SetBrokerClientCert(const std::string& pem) = 0;
  virtual void SetBrokerClientKey(const std::string& pem) = 0;
  virtual void SetSessionCipher(const std::string& list) = 0;
  virtual void SetSessionCACert(const std::string& pem) = 0;
  virtual void SetSessionClientCert(const std::string& pem) = 0;
  virtual void SetSessionClientKey(const std::string& pem) = 0;
  virtual void SetBrokerSkipVerify(bool on) = 0;
  virtual void SetBrokerReservedFlag(bool on) = 0;
  virtual void SetBrokerIgnoreValidity(bool on) = 0;
  virtual void SetSessionSkipVerify(bool on) = 0;
  virtual void SetSessionReservedFlag(bool on) = 0;
  virtual void SetSessionIgnoreValidity(bool on) = 0;
  virtual void SetKeepAliveInterval(uint32_t milliseconds) = 0;
  virtual void SetAntiOverlapString(const std::string& text) = 0;

  virtual const std::string& GetBrokerURI() const = 0;
  virtual const std::string& GetAccount() const = 0;
  virtual const std::string& GetPassword() const = 0;
  virtual bool GetSessionSSL() const = 0;
  virtual const std::string& GetProxyHost() const = 0;
  virtual uint16_t GetProxyPort() const = 0;
  virtual const std::string& GetProxyUser() const = 0;
  virtual const std::string& GetProxyPassword() const = 0;
  virtual const std::string& GetBrokerCipher() const = 0;
  virtual const std::string& GetBrokerCACert() const = 0;
  virtual const std::string& GetBrokerClientCert() const = 0;
  virtual const std::string& GetBrokerClientKey() const = 0;
  virtual const std::string& GetSessionCipher() const = 0;
  virtual const std::string& GetSessionCACert() const = 0;
  virtual const std::string& GetSessionClientCert() const = 0;
  virtual const std::string& GetSessionClientKey() const = 0;
  virtual bool GetBrokerSkipVerify() const = 0;
  virtual bool GetBrokerReservedFlag() const = 0;
  virtual bool GetBrokerIgnoreValidity() const = 0;
  virtual bool GetSessionSkipVerify() const = 0;
  virtual bool GetSessionReservedFlag() const = 0;
  virtual bool GetSessionIgnoreValidity() const = 0;
  virtual uint32_t GetKeepAliveInterval() const = 0;
  virtual const std::string& GetAntiOverlapString() const = 0;

  virtual void connect(bool brokerOnly) = 0;
  virtual void disconnect() = 0;
  virtual uint32_t IsSessionStarted() const = 0;
  virtual void QueueFrame(TunnelFrame* frame) = 0;
  virtual TunnelFrame* AllocFrame() = 0;
  virtual const std::string& GetHwAddrText() const = 0;
  virtual const uint8_t* GetMacAddress() const = 0;
  virtual const std::string& GetTunnelAddress() const = 0;
  virtual uint32_t GetIPv4Address() const = 0;
  virtual uint8_t* GetIPv6Address(uint8_t* out16) const = 0;
  virtual uint32_t GetPrefixLength() const = 0;
  virtual const std::vector<std::string>& GetRoutes() const = 0;
  virtual const std::vector<std::string>& GetDnsServers() const = 0;
  virtual uint32_t GetAddressFamily() const = 0;
  virtual uint32_t GetState() const = 0;
  virtual void SetFrameSink(FrameSinkFunction function, void* context) = 0;
  virtual void SetClientName(const std::string& name) = 0;
  virtual void SetClientVersion(const std::string& version) = 0;
  virtual const std::string& GetServerAddress() const = 0;
  virtual const std::vector<uint16_t>& GetServerPorts() const = 0;
};

class CQXClient : public CQXClientInterface {
 public:
  // Number of frame buffers made once per client.
  static constexpr size_t kFrameCount = 1024;
  static constexpr size_t kSendQueueCapacity = 1024;
  // Largest write of queued frames: the plaintext of one TLS record.
  static constexpr size_t kSendWriteBytes = 16384;
  // Largest read of the session connection: a whole TLS record.
  static constexpr size_t kReceiveReadBytes = 16384;

  CQXClient();
  ~CQXClient() override;
  CQXClient(const CQXClient&) = delete;
  CQXClient& operator=(const CQXClient&) = delete;

  void SetBrokerURI(const std::string& uri) override;
  void SetAccount(const std::string& account) override;
  void SetPassword(const std::string& password) override;
  void SetSessionSSL(bool on) override;
  void SetProxyHost(const std::string& host) override;
  void SetProxyPort(uint16_t port) override;
  void SetProxyUser(const std::string& user) override;
  void SetProxyPassword(const std::string& password) override;
  void SetBrokerCipher(const std::string& list) override;
  void SetBrokerCACert(const std::string& pem) override;
  void SetBrokerClientCert(const std::string& pem) override;
  void SetBrokerClientKey(const std::string& pem) override;
  void SetSessionCipher(const std::string& list) override;
  void SetSessionCACert(const std::string& pem) override;
  void SetSessionClientCert(const std::string& pem) override;
  void SetSessionClientKey(const std::string& pem) override;
  void SetBrokerSkipVerify(bool on) override;
  void SetBrokerReservedFlag(bool on) override;
  void SetBrokerIgnoreValidity(bool on) override;
  void SetSessionSkipVerify(bool on) override;
  void SetSessionReservedFlag(bool on) override;
  void SetSessionIgnoreValidity(bool on) override;
  void SetKeepAliveInterval(uint32_t milliseconds) override;
  void SetAntiOverlapString(const std::string& text) override;

  const std::string& GetBrokerURI() const override { return settings_.brokerURI; }
  const std::string& GetAccount() const override { return settings_.account; }
  const std::string& GetPassword() const override { return settings_.password; }
  bool GetSessionSSL() const override { return settings_.sessionSSL; }
  const std::string& GetProxyHost() const override { return settings_.proxyHost; }
  uint16_t GetProxyPort() const override { return settings_.proxyPort; }
  const std::string& GetProxyUser() const override { return settings_.proxyUser; }
  const std::string& GetProxyPassword() const override { return settings_.proxyPassword; }
  const std::string& GetBrokerCipher() const override { return settings_.brokerCipher; }
  const std::string& GetBrokerCACert() const override { return settings_.brokerCACert; }
  const std::string& GetBrokerClientCert() const override { return settings_.brokerClientCert; }
  const std::string& GetBrokerClientKey() const override { return settings_.brokerClientKey; }
  const std::string& GetSessionCipher() const override { return settings_.sessionCipher; }
  const std::string& GetSessionCACert() const override { return settings_.sessionCACert; }
  const std::string& GetSessionClientCert() const override { return settings_.sessionClientCert; }
  const std::string& GetSessionClientKey() const override { return settings_.sessionClientKey; }
  bool GetBrokerSkipVerify() const override { return settings_.brokerSkipVerify; }
  bool GetBrokerReservedFlag() const override { return settings_.brokerReservedFlag; }
  bool GetBrokerIgnoreValidity() const override { return settings_.brokerIgnoreValidity; }
  bool GetSessionSkipVerify() const override { return settings_.sessionSkipVerify; }
  bool GetSessionReservedFlag() const override { return settings_.sessionReservedFlag; }
  bool GetSessionIgnoreValidity() const override { return settings_.sessionIgnoreValidity; }
  uint32_t GetKeepAliveInterval() const override { return settings_.keepAliveInterval; }
  const std::string& GetAntiOverlapString() const override { return settings_.antiOverlapString; }

  void connect(bool brokerOnly) override;
  void disconnect() override;
  uint32_t IsSessionStarted() const override { return sessionStarted_; }
  void QueueFrame(TunnelFrame* frame) override;
  TunnelFrame* AllocFrame() override;
  const std::string& GetHwAddrText() const override { return hwAddrText_; }
  const uint8_t* GetMacAddress() const override { return macAddress_.data(); }
  const std::string& GetTunnelAddress() const override { return tunnelAddress_; }
  uint32_t GetIPv4Address() const override { return ipv4Address_; }
  uint8_t* GetIPv6Address(uint8_t* out16) const override;
  uint32_t GetPrefixLength() const override { return prefixLength_; }
  const std::vector<std::string>& GetRoutes() const override { return routes_; }
  const std::vector<std::string>& GetDnsServers() const override { return dnsServers_; }
  uint32_t GetAddressFamily() const override { return addressFamily_; }
  uint32_t GetState() const override { return state_.load(); }
  // The results of the last handshake, copied at once: unlike the getters'
  // references, safe while a disconnect on another thread clears them.
  struct SessionData {
    uint32_t addressFamily = 0;
    std::string tunnelAddress;
    uint32_t prefixLength = 0;
    std::string hwAddrText;
    std::vector<std::string> routes;
    std::vector<std::string> dnsServers;
  };
  SessionData GetSessionData() const;
  void SetFrameSink(FrameSinkFunction function, void* context) override;
  // Told after the frames of each read have been handed to the sink (the
  // sink's context); null: not told.
  void SetFrameBatchEnd(FrameBatchEndFunction function) { sink_.batchEnd = function; }
  void SetClientName(const std::string& name) override { settings_.clientName = name; }
  void SetClientVersion(const std::string& version) override { settings_.clientVersion = version; }
  const std::string& GetServerAddress() const override { return serverAddress_; }
  const std::vector<uint16_t>& GetServerPorts() const override { return serverPorts_; }

  uint32_t GetHeaderLength() const { return headerLength_; }
  uint32_t GetProtocolVersion() const { return protocolVersion_; }
  uint16_t GetLastGoodPort() const { return lastGoodPort_; }
  // Frames in the free pool (all of them while no session holds any).
  size_t FreeFrames() const { return framePool_.Size(); }
  // Data frames the sender has written, and the writes that carried them.
  struct FrameWrites {
    uint64_t frames = 0;
    uint64_t writes = 0;
  };
  FrameWrites GetFrameWrites() const { return {framesWritten_.load(), frameWrites_.load()}; }
  // For tests: while the returned lock is held, nothing is written on the
  // session connection (frames wait in the send queue).
  std::unique_lock<FrameWriteTurn> HoldWritesForTests() { return std::unique_lock<FrameWriteTurn>(writeMutex_); }

 protected:
  // Handshake steps (client_connect.cpp). Handlers check a reply, record
  // what it carries, move the state and build the next command (empty when
  // none follows); builders write one command line and set step.
  virtual void OnBanner(const std::string& reply, std::string& command) = 0;
  virtual void BuildUA(std::string& command) = 0;
  virtual void OnUAReply(const std::string& reply, std::string& command);
  virtual void BuildUser(std::string& command);
  virtual void OnUserReply(const std::string& reply, std::string& command);
  virtual void BuildPass(std::string& command, const std::string& challenge);
  virtual void OnPassReply(const std::string& reply, std::string& command);
  virtual void BuildSession(std::string& command, const std::string& challenge);
  virtual void OnSessionReply(const std::string& reply, std::string& command);
  virtual void BuildIpAddr(std::string& command);
  virtual void OnIpAddrReply(const std::string& reply, std::string& command);
  virtual void BuildHwAddr(std::string& command);
  virtual void OnHwAddrReply(const std::string& reply, std::string& command);
  virtual void BuildDnsAddr(std::string& command);
  virtual void OnDnsAddrReply(const std::string& reply, std::string& command);
  virtual void BuildRoute(std::string& command);
  virtual void OnRouteReply(const std::string& reply, std::string& command);
  virtual void BuildLink(std::string& command);
  virtual void OnLinkReply(const std::string& reply, std::string& command);
  virtual std::unique_ptr<CBrokerClient> CreateBrokerClient(const std::string& host, uint16_t port, bool useTls,
                                                            const std::string& path, const std::string& account,
                                                            const std::string& password) = 0;
  virtual void EncodeFrameHeader(TunnelFrame* frame) = 0;

  // How the end of the reply now awaited is recognised.
  virtual ReplyShape ExpectedReplyShape() const;

  // Status and lines of a reply; sets the error state and throws on a
  // short reply or a status other than 200.
  std::vector<std::string> ParseReply(const std::string& reply);
  // Sets the error state and throws CQXServerMessageProtocolException.
  [[noreturn]] void Fail(const char* message, int code = -1);
  // Reads up to `length` bytes of the frame stream: first what came behind
  // the LINK reply, then from sessionTransport (-1: would block).
  int ReadSessionBytes(uint8_t* buffer, int length);
  // The receiver's frame in progress (receiver thread); the variant gives
  // it its header format.
  FrameAssembler frameAssembler_;

  ClientSettings settings_;
  uint32_t protocolVersion_ = 1;
  uint32_t step_ = STEP_NONE;
  ControlFrame keepAliveFrame_{};
  ControlFrame keepAliveReplyFrame_{};
  ControlFrame disconnectFrame_{};
  uint32_t headerLength_ = 0;

  // Transports. The pointers change only under transportMutex_ (connect
  // and disconnect), so that disconnect can shut down whatever a running
  // connect uses; the worker threads read them while a session runs.
  // sessionTransport_ is controlTransport_ unless a second connection is
  // open (secondTransport_).
  std::mutex transportMutex_;
  std::unique_ptr<Kstn::System::Net::CSocketInterface> controlTransport_;
  std::unique_ptr<Kstn::System::Net::CSocketInterface> secondTransport_;
  Kstn::System::Net::CSocketInterface* sessionTransport_ = nullptr;
  std::shared_ptr<Kstn::System::Net::CSocketInterface> brokerTransport_;

  // Opens a session connection to host:port into the given slot
  // (controlTransport_ or secondTransport_); the slot stays empty on failure.
  void OpenSessionTransport(const std::string& host, uint16_t port,
                            std::unique_ptr<Kstn::System::Net::CSocketInterface>& slot);
  // Makes the second connection the one replies and frames are read from.
  void UseSecondTransport();
  // Throws CQXConnectingDisconnect when a disconnect asked connect to stop.
  void CheckOwnDisconnect();
  // Rebuilds the three control frames (after a change of protocolVersion_).
  virtual void BuildControlFrames() = 0;

 private:
  friend class ConnectRun;
  // client_connect.cpp
  void ConnectSteps(bool brokerOnly);
  void LookUpBroker();
  void RunHandshake();
  bool TryDispatch(ReplyGatherer& replies, bool quietElapsed);
  void DispatchReply(const std::string& reply);
  // Installs a transport in a slot; shuts it down at once when a
  // disconnect has been asked for meanwhile.
  void InstallTransport(std::unique_ptr<Kstn::System::Net::CSocketInterface>& slot,
                        std::unique_ptr<Kstn::System::Net::CSocketInterface> transport);
  void ReleaseSlot(std::unique_ptr<Kstn::System::Net::CSocketInterface>& slot);
  void TearDownAttempt();
  void StartWorkers();

  // client_workers.cpp
  void SendLoop();
  void ReceiveLoop();
  // Writes a control frame as one whole write (sender thread); throws.
  void WriteControl(const ControlFrame& frame);
  // Writes `frame` and the frames queued behind it in one write of at most
  // kSendWriteBytes (sender thread); returns the queued frame that did
  // not fit, or null. Throws when the write fails.
  TunnelFrame* WriteFrames(TunnelFrame* frame, Kstn::System::Net::CSocketInterface* control);
  // Tells the sink that the frames of one read have been handed over.
  void EndFrameBatch();
  void ShutdownSessionTransports();
  void StopWorkers(bool onReceiverThread);
  void FreeTransports();
  void Reset();
  void DrainSendQueue();

 protected:
  std::atomic<uint32_t> state_{CLIENT_STATE_WAIT_BANNER};
  uint32_t sessionStarted_ = 0;
  uint16_t lastGoodPort_ = 0;

  // Monotonic milliseconds, shared by the worker threads.
  std::atomic<int64_t> lastKeepAliveSent_;
  std::atomic<int64_t> lastReceive_;

  // Guards the handshake's results, hwAddrText_ to addressFamily_, where
  // connect writes them and Reset clears them, so that GetSessionData can
  // copy them while a disconnect runs on another thread.
  mutable std::mutex sessionDataMutex_;
  std::string hwAddrText_;
  std::array<uint8_t, 6> macAddress_{};
  std::string tunnelAddress_;
  uint32_t ipv4Address_ = 0;
  std::array<uint8_t, 16> ipv6Address_{};
  uint32_t prefixLength_ = 0;
  std::vector<std::string> routes_;
  std::vector<std::string> dnsServers_;
  uint32_t addressFamily_ = 0;
  std::string serverAddress_;
  std::vector<uint16_t> serverPorts_;

 private:
  // Worker threads; started by connect, joined by disconnect (a disconnect
  // made on the receiver thread leaves that thread to the next one).
  std::unique_ptr<boost::thread> senderThread_;
  std::unique_ptr<boost::thread> receiverThread_;
  std::atomic<bool> running_{false};
  // Set when either worker has ended: no more frames are handed out.
  std::atomic<bool> workerEnded_{false};
  // Control frames the receiver asks the sender to write.
  std::atomic<uint32_t> keepAliveRepliesDue_{0};
  std::atomic<bool> disconnectReplyDue_{false};
  // Held for the whole write of frames on controlTransport_.
  FrameWriteTurn writeMutex_;
  std::atomic<uint64_t> framesWritten_{0};
  std::atomic<uint64_t> frameWrites_{0};
  // Wait slice of AllocFrame and the workers, fixed when a session starts.
  std::atomic<int64_t> waitSliceMs_{1000};
  // Bytes that followed the LINK reply; read first by the receiver.
  std::string frameBacklog_;
  size_t frameBacklogRead_ = 0;

  FrameSink sink_;
  std::unique_ptr<TunnelFrame[]> frames_;
  std::unique_ptr<TunnelFrame> receiveFrame_;
  std::unique_ptr<uint8_t[]> receiveBuffer_;  // receiver thread
  std::unique_ptr<uint8_t[]> sendBuffer_;     // sender thread
  CPacketQueue framePool_;
  CPacketQueue sendQueue_{kSendQueueCapacity};

  // Guards connectRunning_ and ownDisconnect_'s handshake with disconnect.
  std::mutex clientMutex_;
  std::condition_variable clientCondition_;
  bool connectRunning_ = false;           // guarded by clientMutex_
  std::atomic<bool> ownDisconnect_{false};  // written under clientMutex_
  // One disconnect at a time.
  std::mutex disconnectMutex_;
};

}  // namespace Kstn::QX::Protocol

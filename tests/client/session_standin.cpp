// Shared pieces of the session tests.
#include "session_standin.h"

#include <cstring>

#include "lib/client/exceptions.h"
#include "lib/client/hub_client.h"
#include "lib/client/ppp_client.h"

namespace qxsession {

// Called by the client with each received frame, or with nullptr when the session ends, which is
// counted in endings_. A frame's length bytes are copied into a new string. The notify happens
// under the lock so waitCount and waitEnded see every change.
void FrameRecorder::Sink(TunnelFrame* frame, void* context) {
  auto* self = static_cast<FrameRecorder*>(context);
  std::lock_guard<std::mutex> lock(self->mu_);
  if (frame == nullptr) {
    ++self->endings_;
  } else {
    self->payloads_.emplace_back(reinterpret_cast<const char*>(frame->payload), frame->length);
  }
  self->changed_.notify_all();
}

// Returns a copy taken under the lock, so the caller can iterate while the receiver keeps
// appending.
std::vector<std::string> FrameRecorder::payloads() const {
  std::lock_guard<std::mutex> lock(mu_);
  return payloads_;
}

size_t FrameRecorder::count() const {
  std::lock_guard<std::mutex> lock(mu_);
  return payloads_.size();
}

// The predicate is checked before any wait, so an already reached count returns true at once. The
// result is the predicate's value when the wait ends: true once n or more payloads are recorded,
// false if limit passes first.
bool FrameRecorder::waitCount(size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock<std::mutex> lock(mu_);
  return changed_.wait_for(lock, limit, [&] { return payloads_.size() >= n; });
}

// True as soon as at least one nullptr frame was recorded, false if limit passes first.
bool FrameRecorder::waitEnded(std::chrono::milliseconds limit) const {
  std::unique_lock<std::mutex> lock(mu_);
  return changed_.wait_for(lock, limit, [&] { return endings_ > 0; });
}

int FrameRecorder::endings() const {
  std::lock_guard<std::mutex> lock(mu_);
  return endings_;
}

std::unique_ptr<CQXClient> makeClient(qxstandin::Mode mode, const qxstandin::StandIn& standIn, bool brokerTls,
                                      bool sessionTls, FrameRecorder* recorder) {
  std::unique_ptr<CQXClient> client;
  if (mode == qxstandin::Mode::Hub) client = std::make_unique<Kstn::QX::Protocol::CQXHubClient>();
  else client = std::make_unique<Kstn::QX::Protocol::CQXPppClient>();
  if (recorder != nullptr) client->SetFrameSink(&FrameRecorder::Sink, recorder);
  client->SetClientName("QuexwayStackClient");
  client->SetClientVersion("1.0.1.2");
  client->SetBrokerURI(standIn.brokerUri(brokerTls));
  client->SetAccount("alice");
  client->SetPassword("secret");
  client->SetSessionSSL(sessionTls);
  client->SetBrokerCACert(sharedPki().ca.cert);
  client->SetSessionCACert(sharedPki().ca.cert);
  return client;
}

// Returns false when AllocFrame gives no frame, as on a client that is not running. Otherwise it
// fills type 0 with the payload and hands the frame to QueueFrame.
bool sendFrame(CQXClient& client, const std::string& payload) {
  TunnelFrame* frame = client.AllocFrame();
  if (frame == nullptr) return false;
  frame->type = 0;
  frame->length = static_cast<uint16_t>(payload.size());
  std::memcpy(frame->payload, payload.data(), payload.size());
  client.QueueFrame(frame);
  return true;
}

// Catch clauses are tried in order, so a class listed earlier is reported even if a later one is
// its base. On success type is "none" with an empty message and code 0. An exception of none of
// these types propagates to the caller.
Caught connectError(CQXClient& client, bool brokerOnly) {
  using namespace Kstn::QX::Protocol;
  using namespace Kstn::System::Net;
  Caught c;
  // Copies the exception's class name, message and code into the result.
  auto fill = [&](const char* type, const char* message, int code) {
    c.type = type;
    c.message = message;
    c.code = code;
  };
  try {
    client.connect(brokerOnly);
    c.type = "none";
  } catch (const CQXServerMessageProtocolException& e) {
    fill("CQXServerMessageProtocolException", e.GetMessage(), e.GetCode());
  } catch (const CQXServerTimeoutException& e) {
    fill("CQXServerTimeoutException", e.GetMessage(), e.GetCode());
  } catch (const CQXConnectingDisconnect& e) {
    fill("CQXConnectingDisconnect", e.GetMessage(), e.GetCode());
  } catch (const CBrokerResponseErrorException& e) {
    fill("CBrokerResponseErrorException", e.GetMessage(), e.GetCode());
  } catch (const CBrokerTimeoutException& e) {
    fill("CBrokerTimeoutException", e.GetMessage(), e.GetCode());
  } catch (const CBrokerHTTPResponseErrorException& e) {
    fill("CBrokerHTTPResponseErrorException", e.GetMessage(), e.GetCode());
  } catch (const CQXProtocolException& e) {
    fill("CQXProtocolException", e.GetMessage(), e.GetCode());
  } catch (const Kstn::Util::CUriAnalysisFailedException& e) {
    fill("CUriAnalysisFailedException", e.GetMessage(), e.GetCode());
  } catch (const CTcpClosedException& e) {
    fill("CTcpClosedException", e.GetMessage(), e.GetCode());
  } catch (const CNonSSLSocketException& e) {
    fill("CNonSSLSocketException", e.GetMessage(), e.GetCode());
  } catch (const CProxyReturnCodeException& e) {
    fill("CProxyReturnCodeException", e.GetMessage(), e.GetCode());
  } catch (const CSocketLibException& e) {
    fill("CSocketLibException", e.GetMessage(), e.GetCode());
  }
  return c;
}

}  // namespace qxsession

// The session's worker threads, the frame pool operations, and the end of
// a session (disconnect, Reset).
//
// Sender: send queue -> wire (frames, control replies the receiver asked
//   for, keep-alives). The frames already queued go out together, copied
//   into one write of at most one TLS record, in their order.
// Receiver: wire -> frame sink, a read of the session connection at a
//   time: the frames of one read are handed over one by one, then the
//   sink hears that the read is done. On its end it cleans up its
//   transport state and then tells the sink with a null frame.
// Whole frames are written under writeMutex_, so a control frame never
// lands inside a data frame.
// disconnect: a running connect gives up first; then running_ is cleared,
//   the session sockets are shut down (a close would not wake a thread
//   polling them), the workers are joined, and the transports closed and
//   freed.
#include <boost/thread/thread.hpp>
#include <algorithm>
#include <chrono>
#include <cstring>

#include "lib/client/client.h"
#include "lib/client/exceptions.h"
#include "lib/client/timings.h"
#include "platform/thread/thread.h"

namespace Kstn::QX::Protocol {

using Kstn::System::Net::CSocketInterface;
using Kstn::System::Net::SocketSet;

namespace {

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The client whose receiver runs on this thread, if any: a disconnect made
// from the frame sink must not join its own thread.
thread_local const CQXClient* receiverOf = nullptr;

}  // namespace

TunnelFrame* CQXClient::AllocFrame() {
  const unsigned slice = static_cast<unsigned>(waitSliceMs_.load());
  while (running_ && !workerEnded_) {
    if (TunnelFrame* frame = framePool_.Pop(true, slice)) return frame;
  }
  return nullptr;
}

void CQXClient::QueueFrame(TunnelFrame* frame) {
  if (frame == nullptr) return;
  // A session whose worker has ended drops the packet at once.
  if (!running_ || workerEnded_ || !sendQueue_.Push(frame)) framePool_.Push(frame);
}

void CQXClient::DrainSendQueue() {
  while (TunnelFrame* frame = sendQueue_.Pop(false)) framePool_.Push(frame);
}

int CQXClient::ReadSessionBytes(uint8_t* buffer, int length) {
  if (frameBacklogRead_ < frameBacklog_.size()) {
    const size_t n = std::min(static_cast<size_t>(length), frameBacklog_.size() - frameBacklogRead_);
    std::memcpy(buffer, frameBacklog_.data() + frameBacklogRead_, n);
    frameBacklogRead_ += n;
    return static_cast<int>(n);
  }
  return sessionTransport_->recv(buffer, length);
}

void CQXClient::WriteControl(const ControlFrame& frame) {
  std::lock_guard<FrameWriteTurn> write(writeMutex_);
  if (controlTransport_->send(frame.bytes, static_cast<int>(frame.length)) < 0)
    throw Kstn::System::Net::CNonSSLSocketException("CQXClient : session connection is closed");
}

TunnelFrame* CQXClient::WriteFrames(TunnelFrame* frame, CSocketInterface* control) {
  // Each frame goes back to the pool once copied; the one that does not fit
  // is returned to lead the next write.
  uint8_t* const out = sendBuffer_.get();
  size_t used = 0;
  uint64_t count = 0;
  while (frame != nullptr) {
    const size_t size = headerLength_ + frame->length;
    if (used + size > kSendWriteBytes) break;
    EncodeFrameHeader(frame);
    std::memcpy(out + used, frame->headerRoom + kFrameHeaderRoom - headerLength_, size);
    used += size;
    ++count;
    framePool_.Push(frame);
    frame = sendQueue_.Pop(false);
  }
  int sent = -1;
  try {
    std::lock_guard<FrameWriteTurn> write(writeMutex_);
    sent = control->send(out, static_cast<int>(used));
  } catch (...) {
    if (frame != nullptr) framePool_.Push(frame);
    throw;
  }
  if (sent < 0) {
    if (frame != nullptr) framePool_.Push(frame);
    throw Kstn::System::Net::CNonSSLSocketException("CQXClient : session connection is closed");
  }
  framesWritten_ += count;
  ++frameWrites_;
  return frame;
}

void CQXClient::SendLoop() {
  platform::thread::NameThisThread("qx-send");
  const int64_t sliceMs = waitSliceMs_.load();
  const int64_t keepAliveMs = settings_.keepAliveInterval;
  CSocketInterface* const control = controlTransport_.get();
  // A frame taken from the queue that did not fit the last write.
  TunnelFrame* next = nullptr;
  try {
    while (running_) {
      TunnelFrame* frame = next != nullptr ? next : sendQueue_.Pop(true, static_cast<unsigned>(sliceMs));
      next = nullptr;
      if (frame != nullptr) next = WriteFrames(frame, control);
      for (uint32_t due = keepAliveRepliesDue_.exchange(0); due > 0; --due) WriteControl(keepAliveReplyFrame_);
      if (disconnectReplyDue_.exchange(false)) WriteControl(disconnectFrame_);
      if (keepAliveMs != 0) {
        // Monotonic milliseconds, not calendar seconds: a step of the clock
        // would otherwise send a burst of keep-alives or none at all, and
        // an interval under a second keeps its meaning.
        const int64_t now = NowMs();
        if (now - lastKeepAliveSent_ > keepAliveMs && now - lastReceive_ > keepAliveMs) {
          WriteControl(keepAliveFrame_);
          lastKeepAliveSent_ = now;
        }
      }
    }
  } catch (...) {
    // The session connection is broken: let the receiver see it now.
    ShutdownSessionTransports();
  }
  if (next != nullptr) framePool_.Push(next);
  workerEnded_ = true;
  framePool_.Kick();
  DrainSendQueue();
  control->CleanupThreadState();
}

void CQXClient::ReceiveLoop() {
  platform::thread::NameThisThread("qx-receive");
  receiverOf = this;
  const int sliceMs = static_cast<int>(waitSliceMs_.load());
  const int64_t receiveLimitMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(Kstn::QX::currentTimings().sessionReceive).count();
  CSocketInterface* const session = sessionTransport_;
  SocketSet watch;
  watch.add(session);
  TunnelFrame* const frame = receiveFrame_.get();
  // One read of the session connection at a time fills the receive
  // buffer, whose frames are assembled from it. Every byte read counts as
  // a sign of life; a frame still incomplete when the session goes silent
  // for too long is dropped with it.
  uint8_t* const buffer = receiveBuffer_.get();
  int start = 0, end = 0;
  const auto read = [&](uint8_t* to, int length) {
    if (start == end) {
      // Every frame of the last read has been handed over.
      EndFrameBatch();
      const int n = ReadSessionBytes(buffer, static_cast<int>(kReceiveReadBytes));
      if (n <= 0) return n;
      lastReceive_ = NowMs();
      start = 0;
      end = n;
    }
    const int n = std::min(length, end - start);
    std::memcpy(to, buffer + start, static_cast<size_t>(n));
    start += n;
    return n;
  };
  try {
    while (running_) {
      if (NowMs() - lastReceive_ > receiveLimitMs) break;
      if (!frameAssembler_.Pull(*frame, read)) {
        watch.waitFor(sliceMs);
        continue;
      }
      if (frame->length == 0) {
        if (frame->type == FRAME_KEEPALIVE) {
          ++keepAliveRepliesDue_;
          sendQueue_.Kick();
        } else if (frame->type == FRAME_DISCONNECT) {
          disconnectReplyDue_ = true;
          sendQueue_.Kick();
          break;
        }
        continue;
      }
      if (sink_.function != nullptr) sink_.function(frame, sink_.context);
    }
  } catch (...) {
    // The peer closed the connection, or a read failed: the session is over.
  }
  EndFrameBatch();
  // All transport work ends before the sink hears of the end: the sink may
  // disconnect and free the transports.
  session->CleanupThreadState();
  workerEnded_ = true;
  framePool_.Kick();
  sendQueue_.Kick();
  if (sink_.function != nullptr) sink_.function(nullptr, sink_.context);
  receiverOf = nullptr;
}

void CQXClient::EndFrameBatch() {
  if (sink_.batchEnd != nullptr) sink_.batchEnd(sink_.context);
}

void CQXClient::ShutdownSessionTransports() {
  std::lock_guard<std::mutex> lock(transportMutex_);
  if (controlTransport_) controlTransport_->Shutdown();
  if (secondTransport_) secondTransport_->Shutdown();
}

void CQXClient::StopWorkers(bool onReceiverThread) {
  if (!senderThread_ && !receiverThread_) return;
  if (state_ == CLIENT_STATE_ESTABLISHED && running_ && controlTransport_) {
    // Tell the server, unless a stalled write holds the connection.
    std::unique_lock<FrameWriteTurn> write(writeMutex_, std::chrono::milliseconds(waitSliceMs_.load()));
    if (write.owns_lock()) {
      try {
        controlTransport_->send(disconnectFrame_.bytes, static_cast<int>(disconnectFrame_.length));
      } catch (...) {
      }
    }
  }
  running_ = false;
  sendQueue_.Kick();
  framePool_.Kick();
  ShutdownSessionTransports();
  if (senderThread_) {
    senderThread_->join();
    senderThread_.reset();
  }
  if (receiverThread_ && !onReceiverThread) {
    receiverThread_->join();
    receiverThread_.reset();
  }
  DrainSendQueue();
}

void CQXClient::Reset() {
  {
    std::lock_guard<std::mutex> lock(transportMutex_);
    if (controlTransport_) controlTransport_->close();
    if (secondTransport_) secondTransport_->close();
  }
  state_ = CLIENT_STATE_WAIT_BANNER;
  step_ = STEP_NONE;
  {
    std::lock_guard<std::mutex> lock(sessionDataMutex_);
    addressFamily_ = 0;
    routes_.clear();
    dnsServers_.clear();
    tunnelAddress_.clear();
    hwAddrText_.clear();
    prefixLength_ = 0;
  }
  running_ = false;
  frameBacklog_.clear();
  frameBacklogRead_ = 0;
}

void CQXClient::FreeTransports() {
  std::unique_ptr<CSocketInterface> control, second;
  {
    std::lock_guard<std::mutex> lock(transportMutex_);
    control = std::move(controlTransport_);
    second = std::move(secondTransport_);
    sessionTransport_ = nullptr;
  }
  for (CSocketInterface* t : {control.get(), second.get()}) {
    if (t == nullptr) continue;
    t->close();
    t->CleanupThreadState();
  }
}

void CQXClient::disconnect() {
  const bool onReceiverThread = receiverOf == this;
  std::unique_lock<std::mutex> serial(disconnectMutex_, std::defer_lock);
  if (onReceiverThread) {
    // A disconnect that holds the lock is joining this thread and ends the
    // session itself.
    if (!serial.try_lock()) return;
  } else {
    serial.lock();
  }

  // A connect running on another thread gives up first: its blocking
  // phases are interrupted, and it notices the flag within a wait slice.
  {
    std::unique_lock<std::mutex> lock(clientMutex_);
    if (connectRunning_) {
      ownDisconnect_ = true;
      while (connectRunning_) {
        lock.unlock();
        {
          std::lock_guard<std::mutex> transports(transportMutex_);
          if (brokerTransport_) brokerTransport_->Shutdown();
          if (controlTransport_) controlTransport_->Shutdown();
          if (secondTransport_) secondTransport_->Shutdown();
        }
        lock.lock();
        clientCondition_.wait_for(lock, std::chrono::milliseconds(waitSliceMs_.load()),
                                  [&] { return !connectRunning_; });
      }
    }
  }

  StopWorkers(onReceiverThread);
  Reset();
  FreeTransports();
}

}  // namespace Kstn::QX::Protocol

// Frames for the stack's tunnel output.
#include "lib/sdk/client_port.h"

#include "lib/client/frames.h"

namespace Kstn::QX::Sdk {

using Kstn::QX::Protocol::FRAME_DATA;
using Kstn::QX::Protocol::TunnelFrame;

void* ClientFramePort::try_alloc_frame(uint8_t** payload) {
  TunnelFrame* frame = nullptr;
  {
    std::lock_guard<std::mutex> lock(spareLock_);
    if (!spare_.empty()) {
      frame = spare_.back();
      spare_.pop_back();
    }
  }
  // The client's AllocFrame waits while its pool is empty; asking only
  // when the pool has frames keeps senders from waiting (a sender that
  // loses the race for the last frame waits at most one slice).
  if (frame == nullptr && client_->FreeFrames() > 0) frame = client_->AllocFrame();
  if (frame == nullptr) return nullptr;
  *payload = frame->payload;
  return frame;
}

void ClientFramePort::queue_frame(void* handle, int length) {
  auto* frame = static_cast<TunnelFrame*>(handle);
  frame->type = FRAME_DATA;
  frame->length = static_cast<uint16_t>(length);
  client_->QueueFrame(frame);
}

void ClientFramePort::release_frame(void* handle) {
  std::lock_guard<std::mutex> lock(spareLock_);
  spare_.push_back(static_cast<TunnelFrame*>(handle));
}

}  // namespace Kstn::QX::Sdk

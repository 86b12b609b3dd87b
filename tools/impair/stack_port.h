// The stack's end of a link in a test or tool program: a session-client
// port whose frames are 64 KiB heap buffers, each handed to a sink on the
// sending thread and then freed. For programs that link the stack.
#pragma once

#include "lib/stack/if/tunnel_glue.h"

#include <cstdint>
#include <functional>
#include <new>
#include <span>
#include <utility>

namespace qx::impair {

class stack_port : public Kstn::System::Net::tunnel_client_port {
public:
    using sink_fn = std::function<void(std::span<const uint8_t>)>;
    explicit stack_port(sink_fn sink) : sink_(std::move(sink)) {}
    void* try_alloc_frame(uint8_t** payload) override {
        auto* frame = new (std::nothrow) uint8_t[65536];
        *payload = frame;
        return frame;
    }
    void queue_frame(void* frame, int length) override {
        auto* p = static_cast<uint8_t*>(frame);
        sink_(std::span<const uint8_t>(p, static_cast<size_t>(length)));
        delete[] p;
    }
    void release_frame(void* frame) override { delete[] static_cast<uint8_t*>(frame); }

private:
    sink_fn sink_;
};

}  // namespace qx::impair

// A session client for the stack's fuzz targets: every frame the stack
// sends is taken and dropped at once.
#pragma once

#include <cstdint>

#include "lib/stack/if/tunnel_glue.h"

namespace stacktest {

class DiscardClient : public Kstn::System::Net::tunnel_client_port {
public:
    void* try_alloc_frame(uint8_t** payload) override {
        *payload = buffer_;
        return buffer_;
    }
    void queue_frame(void*, int) override {}
    void release_frame(void*) override {}

private:
    uint8_t buffer_[4096];
};

}  // namespace stacktest

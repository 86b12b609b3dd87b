// The harness's link through the seeded impairment stages: one stage per
// direction, each delivering on its own thread to the far end.
#pragma once

#include "tests/stack/tcp_stress/stress_fixture.h"
#include "tools/impair/impair.h"

namespace stress {

class impair_stage : public link_stage {
public:
    impair_stage(const qx::impair::Settings& settings, const deliver_fn& deliver)
        : stage_(settings, [deliver](std::span<const uint8_t> p) { deliver(p); }) {}
    void push(packet_view packet, const deliver_fn&) override { stage_.push(packet); }
    qx::impair::Stage& stage() { return stage_; }

private:
    qx::impair::Stage stage_;
};

// Both directions impaired while it lives; the plain link again after.
class impaired_link {
public:
    impaired_link(const qx::impair::Settings& outbound, const qx::impair::Settings& inbound)
        : out_(std::make_shared<impair_stage>(outbound, harness::get().deliver_to_kernel())),
          in_(std::make_shared<impair_stage>(inbound, harness::get().deliver_to_stack())) {
        harness::get().set_stages(out_, in_);
    }
    ~impaired_link() { harness::get().set_stages(nullptr, nullptr); }
    impaired_link(const impaired_link&) = delete;
    impaired_link& operator=(const impaired_link&) = delete;
    qx::impair::Stage& outbound() { return out_->stage(); }  // stack -> kernel
    qx::impair::Stage& inbound() { return in_->stage(); }    // kernel -> stack

private:
    std::shared_ptr<impair_stage> out_, in_;
};

}  // namespace stress

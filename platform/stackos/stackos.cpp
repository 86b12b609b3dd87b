// Linux implementation of the stack's OS services: CLOCK_MONOTONIC,
// getrandom(2) and Boost threads with an explicit stack size.
#include "platform/stackos/stackos.h"

#include <sys/random.h>
#include <time.h>

#include <boost/thread/thread.hpp>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "platform/thread/thread.h"

namespace stackos {

uint64_t monotonic_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Example: 5 s and 250000000 ns give 5250 ms.
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

void strong_random(void* buffer, size_t length) {
    auto* out = static_cast<unsigned char*>(buffer);
    while (length > 0) {
        // getrandom may return fewer bytes than asked, so the loop moves on by what it got. Any
        // error but EINTR aborts, since the function cannot report failure.
        ssize_t got = getrandom(out, length, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            std::fprintf(stderr, "stackos: getrandom failed (errno %d)\n", errno);
            std::abort();
        }
        out += got;
        length -= static_cast<size_t>(got);
    }
}

namespace {

class boost_thread_handle final : public thread_handle {
public:
    explicit boost_thread_handle(boost::thread t) : thread_(std::move(t)) {}
    // Detaches a still joinable thread, so dropping the handle leaves the thread running.
    ~boost_thread_handle() override {
        if (thread_.joinable()) thread_.detach();
    }
    void join() override {
        if (thread_.joinable()) thread_.join();
    }
    void detach() override {
        if (thread_.joinable()) thread_.detach();
    }
    bool joinable() const override { return thread_.joinable(); }

private:
    boost::thread thread_;
};

}  // namespace

std::unique_ptr<thread_handle> start_thread(size_t stack_size, std::function<void()> body) {
    try {
        boost::thread::attributes attrs;
        // The stack size must be on the attributes before the thread is built.
        attrs.set_stack_size(stack_size);
        boost::thread t(attrs, std::move(body));
        return std::make_unique<boost_thread_handle>(std::move(t));
    } catch (...) {
        return nullptr;
    }
}

void name_this_thread(const char* name) { platform::thread::NameThisThread(name); }

}  // namespace stackos

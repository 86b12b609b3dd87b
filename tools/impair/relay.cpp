// The relay: one reader thread per descriptor, each feeding the stage of its
// direction; the stages' threads write to the other descriptor. A pipe wakes
// the readers when the relay stops.
#include "tools/impair/relay.h"

#include <cerrno>
#include <fcntl.h>
#include <cstring>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

namespace qx::impair {

namespace {

constexpr std::size_t largest_packet = 65536;

}  // namespace

// The stages are made before the reader threads start, because each reader pushes into its stage
// as soon as it runs.
Relay::Relay(int a, int b, const Settings& a_to_b, const Settings& b_to_a) : a_(a), b_(b) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error(std::string("relay pipe: ") + std::strerror(errno));
    stop_read_.reset(ends[0]);
    stop_write_.reset(ends[1]);
    // Makes a delivery callback that writes to `to`, retrying on EINTR; a failed or short write is
    // counted and the packet is lost.
    auto writer = [this](int to) {
        return [this, to](std::span<const uint8_t> p) {
            ssize_t n;
            do n = ::write(to, p.data(), p.size());
            while (n < 0 && errno == EINTR);
            if (n != static_cast<ssize_t>(p.size())) write_errors_.fetch_add(1);
        };
    };
    forward_ = std::make_unique<Stage>(a_to_b, writer(b_));
    backward_ = std::make_unique<Stage>(b_to_a, writer(a_));
    reader_a_ = std::thread([this] { read_loop(a_, forward_.get()); });
    reader_b_ = std::thread([this] { read_loop(b_, backward_.get()); });
}

// The single byte is never read, so the stop pipe stays readable for both readers; the readers are
// joined before the stages are destroyed because they push into them.
Relay::~Relay() {
    (void)!::write(stop_write_.get(), "x", 1);
    reader_a_.join();
    reader_b_.join();
    forward_.reset();
    backward_.reset();
}

void Relay::read_loop(int from, Stage* into) {
    std::vector<uint8_t> buffer(largest_packet);
    for (;;) {
        pollfd fds[2] = {{from, POLLIN, 0}, {stop_read_.get(), POLLIN, 0}};
        int r = ::poll(fds, 2, -1);
        if (r < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // The stop signal is checked before the data, so no packet is pushed after the relay
        // starts stopping.
        if (fds[1].revents) return;
        // An error or hang-up ends the reader only once no data is left to read.
        if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) {
            if (!(fds[0].revents & POLLIN)) return;
        }
        if (!(fds[0].revents & POLLIN)) continue;
        ssize_t n = ::read(from, buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return;
        }
        if (n == 0) return;
        into->push(std::span<const uint8_t>(buffer.data(), static_cast<std::size_t>(n)));
    }
}

}  // namespace qx::impair

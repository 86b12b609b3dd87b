// The impairment stage: decisions are taken in push() in entry order from
// the seeded generator (each packet draws the same number of values whatever
// the settings, so one setting never shifts another's choices), then the
// packet waits in a map ordered by (due time, entry number) until the
// stage's thread delivers it.
#include "tools/impair/impair.h"

#include <condition_variable>
#include <list>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace qx::impair {

namespace {

// splitmix64: small, fast, and the same sequence on every platform.
class Generator {
public:
    explicit Generator(uint64_t seed) : state_(seed) {}
    uint64_t next() {
        uint64_t z = (state_ += 0x9e3779b97f4a7c15ull);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        return z ^ (z >> 31);
    }
    // Uniform in [0, 1).
    double unit() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }

private:
    uint64_t state_;
};

struct Key {
    Clock::time_point due;
    uint64_t order;
    bool operator<(const Key& o) const { return due < o.due || (due == o.due && order < o.order); }
};

using Queue = std::map<Key, std::vector<uint8_t>>;

}  // namespace

struct Stage::State {
    Settings settings;
    Deliver deliver;
    Generator random;

    mutable std::mutex lock;
    mutable std::condition_variable changed;  // queue, stall or stop changed
    mutable std::condition_variable drained;  // queue became empty
    // Guarded by lock:
    Queue queue;
    // Packets held for K later ones: their key in `queue` and how many more
    // packets must enter before they leave.
    struct Held {
        Key key;
        uint32_t remaining;
    };
    std::list<Held> held;
    std::size_t bytes = 0;
    uint64_t entered = 0;  // entry number, also the order tie-break
    Clock::time_point stall_begin;
    Clock::time_point stall_end;
    Counters counters;
    bool stopping = false;
    bool delivering = false;  // a packet is out of the queue but not yet delivered

    std::thread thread;

    State(const Settings& s, Deliver d) : settings(s), deliver(std::move(d)), random(s.seed) {
        Clock::time_point now = Clock::now();
        stall_begin = now + s.stall_at;
        stall_end = s.stall_for.count() > 0 ? stall_begin + s.stall_for : stall_begin;
    }

    void insert(Key key, std::vector<uint8_t> bytes_in) {
        bytes += bytes_in.size();
        queue.emplace(key, std::move(bytes_in));
    }

    // One more packet has entered: release those held for K packets whose
    // count is reached, due now (plus the link's delay) behind the packet
    // that completed their count.
    void count_down(Clock::time_point now) {
        for (auto it = held.begin(); it != held.end();) {
            if (--it->remaining > 0) {
                ++it;
                continue;
            }
            auto node = queue.extract(it->key);
            if (node) {
                node.key() = Key{now + settings.delay, ++entered};
                queue.insert(std::move(node));
            }
            it = held.erase(it);
        }
    }

    void run() {
        std::unique_lock<std::mutex> g(lock);
        for (;;) {
            if (stopping) return;
            if (queue.empty()) {
                drained.notify_all();
                changed.wait(g);
                continue;
            }
            auto first = queue.begin();
            Clock::time_point now = Clock::now();
            if (now < first->first.due) {
                changed.wait_until(g, first->first.due);
                continue;
            }
            if (now >= stall_begin && now < stall_end) {
                changed.wait_until(g, stall_end);
                continue;
            }
            if (first->first.due >= stall_begin && first->first.due < stall_end) counters.stalled += 1;
            // A held-for-K packet whose time-out came first leaves now.
            for (auto it = held.begin(); it != held.end(); ++it) {
                if (it->key.due == first->first.due && it->key.order == first->first.order) {
                    held.erase(it);
                    break;
                }
            }
            std::vector<uint8_t> packet = std::move(first->second);
            queue.erase(first);
            bytes -= packet.size();
            counters.passed += 1;
            delivering = true;
            g.unlock();
            deliver(std::span<const uint8_t>(packet.data(), packet.size()));
            g.lock();
            delivering = false;
        }
    }
};

Stage::Stage(const Settings& settings, Deliver deliver)
    : state_(std::make_unique<State>(settings, std::move(deliver))) {
    state_->thread = std::thread([s = state_.get()] { s->run(); });
}

Stage::~Stage() {
    {
        std::lock_guard<std::mutex> g(state_->lock);
        state_->stopping = true;
    }
    state_->changed.notify_all();
    state_->thread.join();
}

bool Stage::push(std::span<const uint8_t> packet) {
    State& s = *state_;
    const Settings& c = s.settings;
    Clock::time_point now = Clock::now();
    std::lock_guard<std::mutex> g(s.lock);
    s.counters.pushed += 1;
    uint64_t index = s.counters.pushed;
    // Always three draws a packet, so the choices depend on the seed and the
    // packet's place in the stream only.
    double drop_draw = s.random.unit();
    double reorder_draw = s.random.unit();
    double duplicate_draw = s.random.unit();

    if ((c.drop_every && index % c.drop_every == 0) || drop_draw < c.drop_probability) {
        s.counters.dropped += 1;
        return true;
    }
    bool duplicate = duplicate_draw < c.duplicate_probability;
    std::size_t copies = duplicate ? 2 : 1;
    if (s.queue.size() + copies > c.queue_packets || s.bytes + copies * packet.size() > c.queue_bytes) {
        s.counters.overflowed += 1;
        return false;
    }
    Clock::time_point due = now + c.delay;
    bool reorder = reorder_draw < c.reorder_probability && (c.reorder_packets > 0 || c.reorder_delay.count() > 0);
    Key key{due, ++s.entered};
    // This packet counts for those held before it (which then leave right
    // behind it).
    s.count_down(now);
    if (reorder) {
        s.counters.reordered += 1;
        key.due = due + c.reorder_delay;
        if (c.reorder_packets > 0) s.held.push_back(State::Held{key, c.reorder_packets});
    }
    if (key.due > now) s.counters.delayed += 1;
    std::vector<uint8_t> bytes(packet.begin(), packet.end());
    if (duplicate) {
        s.counters.duplicated += 1;
        // The copy follows the original on the link, unaffected by its reordering.
        s.insert(Key{due, ++s.entered}, bytes);
    }
    s.insert(key, std::move(bytes));
    s.changed.notify_one();
    return true;
}

void Stage::stall(Clock::time_point start, Clock::duration length) {
    std::lock_guard<std::mutex> g(state_->lock);
    state_->stall_begin = start;
    state_->stall_end = start + length;
    state_->changed.notify_all();
}

Counters Stage::counters() const {
    std::lock_guard<std::mutex> g(state_->lock);
    return state_->counters;
}

std::size_t Stage::queued() const {
    std::lock_guard<std::mutex> g(state_->lock);
    return state_->queue.size() + (state_->delivering ? 1 : 0);
}

bool Stage::wait_idle(Clock::duration timeout) const {
    std::unique_lock<std::mutex> g(state_->lock);
    return state_->drained.wait_for(g, timeout, [&] { return state_->queue.empty() && !state_->delivering; });
}

}  // namespace qx::impair

// The TCP state machine against a scripted peer: handshakes, data both
// ways, timers on the virtual clock, resets and challenge ACKs, PAWS,
// reassembly, fast retransmit, close and time-wait.
#include "tests/stack/tcp/tcp_fixture.h"

#include <atomic>

#include "lib/stack/kern/stack_errno.h"
#include "lib/stack/tcp/tcp_hostcache.h"
#include "lib/stack/tcp/tcp_syncookie.h"

namespace tcp_test {
namespace {

using TcpSynSent = TcpFixture;

TEST_F(TcpSynSent, SynAsSent) {
    so_.send = "queued before the handshake";
    sent syn = open_active();
    EXPECT_EQ(syn.flags, tcp_flag::syn);
    EXPECT_EQ(syn.ack, 0u);
    EXPECT_EQ(syn.data, "");
    EXPECT_EQ(syn.options.present, TOF_MSS | TOF_SCALE | TOF_TIMESTAMP);
    EXPECT_EQ(syn.options.mss, 1460);  // tun0's MTU, no route needed
    EXPECT_EQ(syn.options.scale, 1);   // 64 KiB receive buffer
    EXPECT_EQ(syn.options.timestamp_echo, 0u);
    EXPECT_FALSE(syn.sack_permitted());
    EXPECT_EQ(syn.window, 65535);
    expect_nothing_sent();
}

TEST_F(TcpSynSent, SynNeverCarriesFin) {
    so_.send = "data";
    locked([&] {
        tcpcb* t = tcp_new_control_block(&ep_);
        tcp_connect_start(t);
        tcp_user_closed(t);  // closed before the handshake: FIN waits
        tcp_output(t);
    });
    sent syn = take();
    EXPECT_EQ(syn.flags, tcp_flag::syn);
    EXPECT_EQ(syn.data, "");
    expect_nothing_sent();
    // Once synchronised, the data and the FIN follow.
    inject({.seq = irs_, .ack = syn.seq + 1, .flags = tcp_flag::syn | tcp_flag::ack, .mss = 1460});
    EXPECT_EQ(tp()->state, TCPS_FIN_WAIT_1);
    sent next = take();
    EXPECT_EQ(next.data, "data");
    EXPECT_EQ(next.flags & tcp_flag::fin, tcp_flag::fin);
}

TEST_F(TcpSynSent, RetransmissionScheduleOptionsDroppedTimeoutAt75s) {
    uint32_t start = stack_ticks();
    open_active();
    advance(80 * hz);
    std::vector<uint32_t> at;
    std::vector<uint32_t> present;
    while (!wire_.empty()) {
        sent s = take();
        EXPECT_EQ(s.flags, tcp_flag::syn);
        at.push_back(s.at - start);
        present.push_back(s.options.present);
    }
    EXPECT_EQ(at, (std::vector<uint32_t>{3000, 6200, 9400, 12600, 15800, 22000, 34200, 58400}));
    // From the fourth SYN on, only the MSS option.
    for (size_t i = 0; i < present.size(); ++i) {
        EXPECT_EQ(present[i], i < 2 ? (TOF_MSS | TOF_SCALE | TOF_TIMESTAMP) : TOF_MSS) << i;
    }
    EXPECT_EQ(so_.error, STACK_ETIMEDOUT);
    EXPECT_EQ(tp(), nullptr);
}

TEST_F(TcpSynSent, SynAckSetsSegmentSizeAndWindow) {
    open_established();
    EXPECT_EQ(tp()->max_segment, 1448u);
    EXPECT_EQ(tp()->congestion_window, 4380u);
    EXPECT_EQ(tp()->send_scale, 7);
    EXPECT_EQ(tp()->receive_scale, 1);
    EXPECT_TRUE(so_.connected);
}

TEST_F(TcpSynSent, SynAckWithoutMssStillSetsTheSegmentSize) {
    sent syn = open_active();
    inject({.seq = irs_, .ack = syn.seq + 1, .flags = tcp_flag::syn | tcp_flag::ack});
    EXPECT_EQ(tp()->state, TCPS_ESTABLISHED);
    EXPECT_EQ(tp()->max_segment, 536u);
    EXPECT_EQ(tp()->congestion_window, tcp_initial_window(536));
    expect_sent({.seq = syn.seq + 1, .ack = irs_ + 1, .flags = tcp_flag::ack});
}

TEST_F(TcpSynSent, ResetWithAckRefuses) {
    sent syn = open_active();
    inject({.seq = 0, .ack = syn.seq + 1, .flags = tcp_flag::rst | tcp_flag::ack});
    EXPECT_EQ(so_.error, STACK_ECONNREFUSED);
    EXPECT_EQ(tp(), nullptr);
    expect_nothing_sent();
}

TEST_F(TcpSynSent, BadAckGetsReset) {
    sent syn = open_active();
    inject({.seq = irs_, .ack = syn.seq + 100, .flags = tcp_flag::syn | tcp_flag::ack});
    expect_sent({.seq = syn.seq + 100, .ack = 0, .flags = tcp_flag::rst});
    EXPECT_EQ(tp()->state, TCPS_SYN_SENT);
}

using TcpEstablished = TcpFixture;

TEST_F(TcpEstablished, DataSegmentsCarryTimestampsAndAtMost1448Bytes) {
    open_established();
    std::string payload(200000, 0);
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>('A' + i % 53);
    so_.send = payload;
    locked([&] { tcp_output(tp()); });
    std::string delivered;
    tcp_seq next = iss_ + 1;
    uint32_t ts = 6000;
    uint32_t echo = 5000;
    for (int rounds = 0; rounds < 1000 && delivered.size() < payload.size(); ++rounds) {
        ASSERT_FALSE(wire_.empty()) << "stalled at " << delivered.size();
        while (!wire_.empty()) {
            sent s = take();
            ASSERT_LE(s.data.size(), 1448u);
            EXPECT_EQ(s.raw_options.size(), 12u);
            EXPECT_TRUE(s.options.present & TOF_TIMESTAMP);
            // The echo follows the peer's values and never goes back.
            EXPECT_GE(s.options.timestamp_echo, echo);
            echo = s.options.timestamp_echo;
            ASSERT_EQ(s.seq, next);
            delivered += s.data;
            next += static_cast<uint32_t>(s.data.size());
            // The peer acknowledges each segment at once.
            inject({.seq = irs_ + 1, .ack = next, .flags = tcp_flag::ack, .window = 2048, .ts_value = ts++,
                    .ts_echo = s.options.timestamp_value});
        }
    }
    EXPECT_EQ(delivered, payload);
    EXPECT_TRUE(so_.send.empty());
    EXPECT_FALSE(tcp_timer_active(tp(), 0));
}

TEST_F(TcpEstablished, ReceivesAcrossTheWrapWithDelayedAcks) {
    open_established();
    std::string payload(16 * 1448, 0);
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>('a' + i % 26);
    tcp_seq seq = irs_ + 1;  // crosses 2^32 after 4095 bytes
    for (size_t off = 0; off < payload.size(); off += 1448) {
        inject({.seq = seq, .ack = iss_ + 1, .flags = tcp_flag::ack, .data = payload.substr(off, 1448)});
        seq += 1448;
        if ((off / 1448) % 2 == 1) {
            // Every second segment is acknowledged at once.
            expect_sent({.seq = iss_ + 1, .ack = seq, .flags = tcp_flag::ack});
        } else {
            expect_nothing_sent();
        }
    }
    EXPECT_EQ(so_.received, payload);
    inject({.seq = seq, .ack = iss_ + 1, .flags = tcp_flag::ack, .data = "tail"});
    expect_nothing_sent();
    advance(tcp_delayed_ack_time);
    expect_sent({.seq = iss_ + 1, .ack = seq + 4, .flags = tcp_flag::ack});
}

TEST_F(TcpEstablished, OutOfOrderSegmentsAreReassembled) {
    open_established();
    tcp_seq r = irs_ + 1;
    inject({.seq = r + 10, .ack = iss_ + 1, .flags = tcp_flag::ack, .data = "klmno"});
    expect_sent({.seq = iss_ + 1, .ack = r, .flags = tcp_flag::ack});  // a duplicate ACK at once
    inject({.seq = r + 3, .ack = iss_ + 1, .flags = tcp_flag::ack, .data = "defghijk"});  // overlaps
    expect_sent({.seq = iss_ + 1, .ack = r, .flags = tcp_flag::ack});
    inject({.seq = r, .ack = iss_ + 1, .flags = tcp_flag::ack, .data = "abcde"});
    expect_sent({.seq = iss_ + 1, .ack = r + 15, .flags = tcp_flag::ack});
    EXPECT_EQ(so_.received, "abcdefghijklmno");
    // A segment that starts before receive_next and ends inside the window
    // is trimmed and its new part delivered.
    inject({.seq = r + 12, .ack = iss_ + 1, .flags = tcp_flag::ack, .data = "mnopq"});
    EXPECT_EQ(so_.received, "abcdefghijklmnopq");
}

TEST_F(TcpEstablished, DrainRunsFromTheSlowTimerNotTheRequest) {
    open_established();
    tcp_seq r = irs_ + 1;
    inject({.seq = r + 100, .ack = iss_ + 1, .flags = tcp_flag::ack, .data = "later"});
    take();
    EXPECT_EQ(tp()->reassembly_length, 1);
    // Asking (as cluster exhaustion does, possibly under a block lock)
    // frees nothing by itself.
    locked([&] { tcp_request_drain(); });
    EXPECT_EQ(tp()->reassembly_length, 1);
    tcp_slow_timer();
    EXPECT_EQ(tp()->reassembly_length, 0);
    EXPECT_EQ(tcp_reass_global_count(), 0);
}

TEST_F(TcpEstablished, ResetsExactInWindowAndOutside) {
    open_established();
    tcp_seq r = irs_ + 1;
    inject({.seq = r + 100000, .flags = tcp_flag::rst});  // outside the window
    expect_nothing_sent();
    inject({.seq = r + 100, .flags = tcp_flag::rst});  // inside, not exact: challenge
    expect_sent({.seq = iss_ + 1, .ack = r, .flags = tcp_flag::ack});
    EXPECT_EQ(tp()->state, TCPS_ESTABLISHED);
    inject({.seq = r, .flags = tcp_flag::rst});
    EXPECT_EQ(tp(), nullptr);
    EXPECT_EQ(so_.error, STACK_ECONNRESET);
    expect_nothing_sent();
}

TEST_F(TcpEstablished, InWindowSynDrawsChallengeAck) {
    open_established();
    tcp_seq r = irs_ + 1;
    inject({.seq = r + 50, .flags = tcp_flag::syn});
    expect_sent({.seq = iss_ + 1, .ack = r, .flags = tcp_flag::ack});
    EXPECT_EQ(tp()->state, TCPS_ESTABLISHED);
}

TEST_F(TcpEstablished, PawsDropsOldTimestampsWithAnAck) {
    open_established();
    tcp_seq r = irs_ + 1;
    inject({.seq = r, .ack = iss_ + 1, .flags = tcp_flag::ack, .data = "old", .ts_value = 4000});
    expect_sent({.seq = iss_ + 1, .ack = r, .flags = tcp_flag::ack});
    EXPECT_EQ(so_.received, "");
    inject({.seq = r, .ack = iss_ + 1, .flags = tcp_flag::ack, .data = "new", .ts_value = 5001});
    EXPECT_EQ(so_.received, "new");
}

TEST_F(TcpEstablished, ThreeDuplicateAcksRetransmitOneSegment) {
    open_established();
    inject({.seq = irs_ + 1, .ack = iss_ + 1, .flags = tcp_flag::ack, .window = 65535});  // window 8 MiB
    locked([&] { tp()->congestion_window = 10 * 1448; });
    so_.send = std::string(12 * 1448, 'x');
    locked([&] { tcp_output(tp()); });
    for (int i = 0; i < 10; ++i) take();
    expect_nothing_sent();
    tcp_seq una = iss_ + 1;
    seg dup{.seq = irs_ + 1, .ack = una, .flags = tcp_flag::ack, .window = 65535};
    inject(dup);  // limited transmit: one new segment each
    EXPECT_EQ(take().seq, una + 10 * 1448);
    inject(dup);
    EXPECT_EQ(take().seq, una + 11 * 1448);
    expect_nothing_sent();
    inject(dup);
    sent again = take();
    EXPECT_EQ(again.seq, una);
    EXPECT_EQ(again.data.size(), 1448u);
    expect_nothing_sent();
    EXPECT_EQ(tp()->slow_start_threshold, 6u * 1448u);  // half of 12 segments in flight
    EXPECT_TRUE(tp()->flags & TF_FASTRECOVERY);
    // A partial acknowledgement retransmits the next hole, still in
    // recovery; the one covering everything ends it.
    inject({.seq = irs_ + 1, .ack = una + 1448, .flags = tcp_flag::ack, .window = 65535});
    EXPECT_EQ(take().seq, una + 1448);
    EXPECT_TRUE(tp()->flags & TF_FASTRECOVERY);
    wire_.clear();
    inject({.seq = irs_ + 1, .ack = una + 12 * 1448, .flags = tcp_flag::ack, .window = 65535});
    EXPECT_FALSE(tp()->flags & TF_FASTRECOVERY);
    EXPECT_LE(tp()->congestion_window, tp()->slow_start_threshold + 1448);
}

TEST_F(TcpEstablished, PersistProbesNeverShrinkAndCarryOneByte) {
    sent syn = open_active();
    iss_ = syn.seq;
    advance(1000);  // an RTT of 1 s
    inject({.seq = irs_, .ack = iss_ + 1, .flags = tcp_flag::syn | tcp_flag::ack, .window = 0, .mss = 1460,
            .scale = 7});
    take();
    so_.send = "hello";
    uint32_t start = stack_ticks();
    locked([&] { tcp_output(tp()); });
    expect_nothing_sent();
    advance(200 * hz);
    std::vector<uint32_t> at;
    while (!wire_.empty()) {
        sent s = take();
        EXPECT_EQ(s.data, "h");
        EXPECT_EQ(s.seq, iss_ + 1);
        at.push_back(s.at - start);
    }
    ASSERT_GE(at.size(), 4u);
    std::vector<uint32_t> gaps{at[0]};
    for (size_t i = 1; i < at.size(); ++i) gaps.push_back(at[i] - at[i - 1]);
    EXPECT_GE(gaps[0], static_cast<uint32_t>(tcp_persist_min));
    for (size_t i = 1; i < gaps.size(); ++i) {
        EXPECT_GE(gaps[i], gaps[i - 1]) << i;
        EXPECT_LE(gaps[i], static_cast<uint32_t>(tcp_persist_max));
    }
    EXPECT_EQ(gaps.back(), static_cast<uint32_t>(tcp_persist_max));
    // The window opens: the data goes.
    inject({.seq = irs_ + 1, .ack = iss_ + 1, .flags = tcp_flag::ack, .window = 100});
    sent data = take();
    EXPECT_EQ(data.data, "hello");
}

TEST_F(TcpEstablished, KeepAliveProbesThenDrop) {
    so_.keepalive = true;
    open_established();
    uint32_t start = stack_ticks();
    advance(static_cast<uint64_t>(tcp_keepalive_idle));
    sent probe = take();
    EXPECT_EQ(probe.seq, iss_);  // send_unacked - 1
    EXPECT_EQ(probe.ack, irs_ + 1);
    EXPECT_EQ(probe.flags, tcp_flag::ack);
    EXPECT_EQ(probe.data, "");
    EXPECT_EQ(probe.at - start, static_cast<uint32_t>(tcp_keepalive_idle));
    advance(static_cast<uint64_t>(tcp_max_idle) + 1);
    int probes = 0;
    bool reset = false;
    while (!wire_.empty()) {
        sent s = take();
        if (s.flags & tcp_flag::rst) reset = true;
        else ++probes;
    }
    EXPECT_EQ(probes, 7);
    EXPECT_TRUE(reset);
    EXPECT_EQ(so_.error, STACK_ETIMEDOUT);
    EXPECT_EQ(tp(), nullptr);
}

TEST_F(TcpEstablished, ActiveCloseThroughTimeWait) {
    open_established();
    locked([&] { tcp_disconnect(tp(), false); });
    expect_sent({.seq = iss_ + 1, .ack = irs_ + 1, .flags = tcp_flag::fin | tcp_flag::ack});
    EXPECT_EQ(tp()->state, TCPS_FIN_WAIT_1);
    inject({.seq = irs_ + 1, .ack = iss_ + 2, .flags = tcp_flag::ack});
    EXPECT_EQ(tp()->state, TCPS_FIN_WAIT_2);
    inject({.seq = irs_ + 1, .ack = iss_ + 2, .flags = tcp_flag::fin | tcp_flag::ack});
    ASSERT_NE(ep_.tw, nullptr);
    EXPECT_EQ(ep_.tp, nullptr);
    expect_sent({.seq = iss_ + 2, .ack = irs_ + 2, .flags = tcp_flag::ack});
    EXPECT_EQ(tcp_time_wait_count(), 1);
    // A retransmitted FIN is acknowledged again; a duplicate final ACK is
    // not, with PSH or without.
    advance(30 * hz);
    inject({.seq = irs_ + 1, .ack = iss_ + 2, .flags = tcp_flag::fin | tcp_flag::ack});
    expect_sent({.seq = iss_ + 2, .ack = irs_ + 2, .flags = tcp_flag::ack});
    inject({.seq = irs_ + 2, .ack = iss_ + 2, .flags = tcp_flag::ack});
    inject({.seq = irs_ + 2, .ack = iss_ + 2, .flags = tcp_flag::ack | tcp_flag::push});
    expect_nothing_sent();
    inject({.seq = irs_ + 2, .flags = tcp_flag::rst});  // does not end time-wait
    EXPECT_EQ(tcp_time_wait_count(), 1);
    // The renewed 60 s run from the retransmitted FIN.
    advance(59 * hz);
    tcp_slow_timer();
    EXPECT_EQ(tcp_time_wait_count(), 1);
    advance(2 * hz);
    tcp_slow_timer();
    EXPECT_EQ(tcp_time_wait_count(), 0);
}

TEST_F(TcpEstablished, PassiveCloseThroughLastAck) {
    open_established();
    inject({.seq = irs_ + 1, .ack = iss_ + 1, .flags = tcp_flag::fin | tcp_flag::ack});
    EXPECT_EQ(tp()->state, TCPS_CLOSE_WAIT);
    EXPECT_TRUE(so_.cant_receive);
    expect_sent({.seq = iss_ + 1, .ack = irs_ + 2, .flags = tcp_flag::ack});
    locked([&] { tcp_disconnect(tp(), false); });
    expect_sent({.seq = iss_ + 1, .ack = irs_ + 2, .flags = tcp_flag::fin | tcp_flag::ack});
    inject({.seq = irs_ + 2, .ack = iss_ + 2, .flags = tcp_flag::ack});
    EXPECT_EQ(tp(), nullptr);
    EXPECT_TRUE(so_.detached);
}

// A socket that can no longer receive does not wait in FIN-wait-2 for
// ever: once the peer has been silent for the maximum idle time (600 s)
// the connection ends, at the 2MSL timer's next look (every 75 s); a
// segment from the peer starts the idle time again.
TEST_F(TcpEstablished, FinWait2EndsAfterTheMaximumIdleTime) {
    open_established();
    locked([&] {
        so_.cant_receive = true;  // the application closed its socket
        tcp_disconnect(tp(), false);
    });
    expect_sent({.seq = iss_ + 1, .ack = irs_ + 1, .flags = tcp_flag::fin | tcp_flag::ack});
    inject({.seq = irs_ + 1, .ack = iss_ + 2, .flags = tcp_flag::ack});
    ASSERT_EQ(tp()->state, TCPS_FIN_WAIT_2);
    EXPECT_TRUE(so_.disconnected);
    advance(tcp_max_idle);
    ASSERT_NE(tp(), nullptr) << "closed before 600 s of silence";
    inject({.seq = irs_ + 1, .ack = iss_ + 2, .flags = tcp_flag::ack, .window = 1000});  // the peer speaks
    advance(tcp_max_idle);
    ASSERT_NE(tp(), nullptr) << "the peer's segment did not start the idle time again";
    advance(tcp_keepalive_interval);
    EXPECT_EQ(tp(), nullptr);
    EXPECT_TRUE(so_.detached);
    EXPECT_EQ(so_.error, 0);
    expect_nothing_sent();  // ended quietly, no reset
}

// IP output failing with no buffers, no route to the host or the network
// down. Before the handshake the SYN's failure goes to the caller, except
// no buffers, which the retransmission timer retries; after it every
// failure is kept as the soft error and the data go again later.
TEST_F(TcpEstablished, OutputFailuresBeforeAndAfterTheHandshake) {
    static std::atomic<int> failing{0};
    struct failure_case {
        int error;
        bool established;
        int returned;  // by tcp_output
        int soft_error;
    };
    const failure_case cases[] = {
        {STACK_ENOBUFS, false, 0, 0},
        {STACK_EHOSTUNREACH, false, STACK_EHOSTUNREACH, 0},
        {STACK_ENETDOWN, false, STACK_ENETDOWN, 0},
        {STACK_ENOBUFS, true, 0, 0},
        {STACK_EHOSTUNREACH, true, 0, STACK_EHOSTUNREACH},
        {STACK_ENETDOWN, true, 0, STACK_ENETDOWN},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.error) + (c.established ? " established" : " in SYN-sent"));
        if (c.established) open_established();
        tcp_set_output_routine([](mbuf* m) -> int {
            if (int e = failing.load()) {
                mbuf_free_chain(m);
                return e;
            }
            return capture(m);
        });
        failing = c.error;
        int returned = -1;
        locked([&] {
            tcpcb* t = tp();
            if (!c.established) {
                t = tcp_new_control_block(&ep_);
                tcp_connect_start(t);
            } else {
                so_.send = "data";
            }
            returned = tcp_output(t);
        });
        failing = 0;
        EXPECT_EQ(returned, c.returned);
        EXPECT_EQ(tp()->soft_error, c.soft_error);
        expect_nothing_sent();
        if (c.established) {
            EXPECT_EQ(tp()->send_next, iss_ + 1) << "the failed segment's numbers were not taken back";
            if (c.error == STACK_ENOBUFS) {
                EXPECT_EQ(tp()->congestion_window, tp()->max_segment);
            }
        }
        if (c.returned == 0) {
            // The retransmission timer tries again.
            ASSERT_TRUE(tcp_timer_active(tp(), TCPT_REXMT));
            advance(static_cast<uint64_t>(tp()->retransmit_timeout));
            sent again = take();
            EXPECT_EQ(again.flags & tcp_flag::syn, c.established ? 0 : tcp_flag::syn);
            EXPECT_EQ(again.data, c.established ? "data" : "");
        }
        tcp_set_output_routine(capture);
        next_case();
    }
}

TEST_F(TcpEstablished, RetransmitTimeoutResendsAndBacksOff) {
    open_established();
    so_.send = "payload";
    locked([&] { tcp_output(tp()); });
    sent first = take();
    int rto = tp()->retransmit_timeout;
    advance(static_cast<uint64_t>(rto));
    sent again = take();
    EXPECT_EQ(again.seq, first.seq);
    EXPECT_EQ(again.data, "payload");
    EXPECT_EQ(tp()->backoff_shift, 1);
    EXPECT_EQ(tp()->congestion_window, tp()->max_segment);
}

TEST_F(TcpEstablished, UrgentByteLeavesTheStreamAtItsMark) {
    // The pointer points just past the urgent byte; the mark counts the
    // bytes before it in the receive buffer.
    struct urgent_case {
        const char* name;
        bool in_line;
        std::string data;
        uint16_t pointer;
        std::string delivered;
        uint32_t mark;
        uint8_t oob_flags;
        char byte;
    };
    const urgent_case cases[] = {
        {"byte in the segment", false, "abcXdef", 4, "abcdef", 3, TCPOOB_HAVEDATA, 'X'},
        {"byte first: at the mark", false, "Xdef", 1, "def", 0, TCPOOB_HAVEDATA, 'X'},
        {"byte kept in line", true, "abcXdef", 4, "abcXdef", 3, 0, 0},
        {"byte still to come", false, "abc", 9, "abc", 8, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        open_established();
        so_.oob_inline = c.in_line;
        tcp_seq r = irs_ + 1;
        inject({.seq = r, .ack = iss_ + 1, .flags = tcp_flag::ack | tcp_flag::urg, .data = c.data,
                .urgent = c.pointer});
        EXPECT_EQ(so_.received, c.delivered);
        EXPECT_EQ(so_.oob_mark, c.mark);
        EXPECT_EQ(so_.at_mark, c.mark == 0);
        EXPECT_EQ(tp()->oob_flags, c.oob_flags);
        if (c.oob_flags) {
            EXPECT_EQ(tp()->oob_byte, static_cast<uint8_t>(c.byte));
        }
        EXPECT_EQ(tp()->receive_urgent, r + c.pointer);
        // Every byte counts in the sequence space, the urgent one too.
        EXPECT_EQ(tp()->receive_next, r + c.data.size());
        next_case();
    }
}

TEST_F(TcpEstablished, UrgentByteOfALaterSegmentAndAStalePointer) {
    open_established();
    tcp_seq r = irs_ + 1;
    inject({.seq = r, .ack = iss_ + 1, .flags = tcp_flag::ack | tcp_flag::urg, .data = "abc", .urgent = 5});
    EXPECT_EQ(so_.oob_mark, 4u);
    EXPECT_EQ(tp()->oob_flags, 0);
    // The byte comes with the next segment, whose pointer is the same:
    // the mark stays, the byte is taken out.
    inject({.seq = r + 3, .ack = iss_ + 1, .flags = tcp_flag::ack | tcp_flag::urg, .data = "dXe", .urgent = 2});
    EXPECT_EQ(so_.received, "abcde");
    EXPECT_EQ(so_.oob_mark, 4u);
    EXPECT_EQ(tp()->oob_flags, TCPOOB_HAVEDATA);
    EXPECT_EQ(tp()->oob_byte, 'X');
    // Later data without URG moves the receive pointer along.
    inject({.seq = r + 6, .ack = iss_ + 1, .flags = tcp_flag::ack, .data = "fg"});
    EXPECT_EQ(tp()->receive_urgent, r + 8);
    EXPECT_EQ(so_.received, "abcdefg");
}

// An urgent byte read out of band leaves the data of a segment that goes
// into reassembly, but still counts in its sequence numbers: a later
// overlap cuts only the bytes it covers, whether it trims the new segment
// or one already queued.
TEST_F(TcpEstablished, UrgentByteTakenOutOfAQueuedSegmentKeepsTheOthers) {
    struct queued_case {
        const char* name;
        seg first, second;  // both out of order (their ACK field is set here)
        std::string head;   // then the data at receive_next
        std::string delivered;
        uint32_t sequence_length;  // what receive_next moved by
        char urgent;
    };
    const tcp_seq r = irs_ + 1;
    const queued_case cases[] = {
        {"the new segment trimmed past its urgent byte",
         {.seq = r + 5, .flags = tcp_flag::ack, .data = "ABCDE"},
         {.seq = r + 5, .flags = tcp_flag::ack | tcp_flag::urg, .data = "ABCDEFG", .urgent = 2},
         "abcde",
         "abcdeABCDEFG",
         12,
         'B'},
        {"a queued segment trimmed past its urgent byte",
         {.seq = r + 5, .flags = tcp_flag::ack | tcp_flag::urg, .data = "ABCDE", .urgent = 3},
         {.seq = r + 3, .flags = tcp_flag::ack | tcp_flag::urg, .data = "xyABC", .urgent = 5},
         "abc",
         "abcxyABDE",
         10,
         'C'},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        open_established();
        for (seg s : {c.first, c.second}) {
            s.ack = iss_ + 1;
            inject(s);
        }
        inject({.seq = r, .ack = iss_ + 1, .flags = tcp_flag::ack, .data = c.head});
        EXPECT_EQ(so_.received, c.delivered);
        EXPECT_EQ(tp()->receive_next, r + c.sequence_length);
        EXPECT_EQ(tp()->oob_byte, static_cast<uint8_t>(c.urgent));
        EXPECT_EQ(tp()->reassembly_length, 0);
        next_case();
    }
}

// The segment size a smaller path MTU leaves never goes below the
// minimum: a tiny MTU would leave no room for the options (with
// timestamps the size wrapped around).
TEST_F(TcpEstablished, PathMtuSegmentSizeTable) {
    struct mtu_case {
        uint32_t mtu;
        bool timestamps;
        uint32_t with_options, segment;
    };
    const mtu_case cases[] = {
        {1006, true, 966, 954}, {296, true, 256, 244},  {256, true, 216, 204},
        {255, true, 216, 204},  {100, false, 216, 216}, {51, true, 216, 204},
        {51, false, 216, 216},  {41, true, 216, 204},   {40, true, 216, 204},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.mtu) + (c.timestamps ? " with timestamps" : ""));
        sent syn = open_active();
        iss_ = syn.seq;
        inject({.seq = irs_,
                .ack = iss_ + 1,
                .flags = tcp_flag::syn | tcp_flag::ack,
                .mss = 1460,
                .ts_value = c.timestamps ? std::optional<uint32_t>(5000) : std::nullopt,
                .ts_echo = syn.options.timestamp_value});
        wire_.clear();
        hostcache_update_mtu(ep_.key, c.mtu);
        locked([&] {
            tcp_mtu_discovery(tp(), STACK_EMSGSIZE);
            EXPECT_EQ(tp()->max_segment_with_options, c.with_options);
            EXPECT_EQ(tp()->max_segment, c.segment);
        });
        hostcache_flush();
        next_case();
    }
}

TEST_F(TcpEstablished, IcmpReportsAreSoftOnceEstablished) {
    open_established();
    locked([&] {
        EXPECT_EQ(tcp_notify(tp(), STACK_EHOSTUNREACH), tp());
        EXPECT_EQ(tp()->soft_error, 0);  // an established connection ignores it
        EXPECT_EQ(tcp_drop_syn_sent(tp(), STACK_ECONNREFUSED), tp());
        EXPECT_EQ(tp()->soft_error, STACK_ECONNREFUSED);
        EXPECT_EQ(tp()->state, TCPS_ESTABLISHED);
    });
    expect_nothing_sent();
}

TEST_F(TcpEstablished, SmallerPathMtuResendsInSmallerSegments) {
    open_established();
    inject({.seq = irs_ + 1, .ack = iss_ + 1, .flags = tcp_flag::ack, .window = 65535});
    so_.send = std::string(3000, 'm');
    locked([&] { tcp_output(tp()); });
    EXPECT_EQ(take().data.size(), 1448u);
    wire_.clear();
    // Nothing known below the route's MTU: nothing changes.
    locked([&] { tcp_mtu_discovery(tp(), STACK_EMSGSIZE); });
    expect_nothing_sent();
    hostcache_update_mtu(ep_.key, 1006);
    locked([&] {
        tp()->rtt_start = stack_ticks();
        tcp_mtu_discovery(tp(), STACK_EMSGSIZE);
        EXPECT_EQ(tp()->max_segment_with_options, 966u);
        EXPECT_EQ(tp()->max_segment, 954u);  // timestamps take 12
        EXPECT_EQ(tp()->rtt_start, 0u);
        EXPECT_EQ(tp()->recover, tp()->send_max);
    });
    sent again = take();
    EXPECT_EQ(again.seq, iss_ + 1);
    EXPECT_EQ(again.data.size(), 954u);
    while (!wire_.empty()) EXPECT_LE(take().data.size(), 954u);
    hostcache_flush();
}

// IP output refusing a segment as too large for the path (a socket that
// may not fragment, with a smaller path MTU learnt since the handshake):
// the segment size is chosen again and the data go at once in segments
// that fit, rather than the same segment failing until the connection
// times out.
TEST_F(TcpEstablished, OutputTooLargeForThePathResendsSmaller) {
    open_established();
    inject({.seq = irs_ + 1, .ack = iss_ + 1, .flags = tcp_flag::ack, .window = 65535});
    hostcache_update_mtu(ep_.key, 1006);
    tcp_set_output_routine([](mbuf* m) -> int {
        if (mbuf_chain_length(m) <= 1006) return capture(m);
        mbuf_free_chain(m);
        return STACK_EMSGSIZE;
    });
    so_.send = std::string(3000, 'm');
    locked([&] { EXPECT_EQ(tcp_output(tp()), 0); });
    EXPECT_EQ(tp()->max_segment, 954u);
    // Three full segments; the short rest waits for their ACK.
    for (uint32_t i = 0; i < 3; ++i) expect_sent({.seq = iss_ + 1 + i * 954, .ack = irs_ + 1, .flags = tcp_flag::ack,
                                                  .data = std::string(954, 'm')}, i == 2);
    inject({.seq = irs_ + 1, .ack = iss_ + 1 + 3 * 954, .flags = tcp_flag::ack, .window = 65535});
    expect_sent({.seq = iss_ + 1 + 3 * 954, .ack = irs_ + 1, .flags = tcp_flag::ack | tcp_flag::push,
                 .data = std::string(138, 'm')});
    hostcache_flush();
}

TEST_F(TcpSynSent, IcmpReportsEndTheConnectAttempt) {
    open_active();
    // A hard report ends a connection still in SYN-sent; no reset goes out.
    locked([&] { EXPECT_EQ(tcp_drop_syn_sent(tp(), STACK_ECONNREFUSED), nullptr); });
    EXPECT_EQ(so_.error, STACK_ECONNREFUSED);
    expect_nothing_sent();
}

TEST_F(TcpSynSent, SoftReportsEndTheAttemptOnlyAfterRetries) {
    open_active();
    locked([&] { EXPECT_EQ(tcp_notify(tp(), STACK_EHOSTUNREACH), tp()); });
    EXPECT_NE(tp(), nullptr);
    advance(13 * hz);  // four retransmissions
    wire_.clear();
    EXPECT_GT(tp()->backoff_shift, 3);
    locked([&] { EXPECT_EQ(tcp_notify(tp(), STACK_EHOSTUNREACH), nullptr); });
    EXPECT_EQ(so_.error, STACK_EHOSTUNREACH);
    EXPECT_EQ(tp(), nullptr);
}

using TcpListen = TcpFixture;

TEST_F(TcpListen, PassiveOpenFromTheSynCacheScalesTheFirstWindow) {
    tcpcb listener{};
    listener.generation = 1;
    syncache_listener_view view{&listener, 65536, 65536, false, 64, 0};
    tcp_options syn{};
    syn.present = TOF_MSS | TOF_SCALE | TOF_TIMESTAMP;
    syn.mss = 1460;
    syn.scale = 10;
    syn.timestamp_value = 777;
    ASSERT_EQ(syncache_add(ep_.key, syn, irs_, view, nullptr), 1);
    sent synack = take();
    EXPECT_EQ(synack.flags, tcp_flag::syn | tcp_flag::ack);
    EXPECT_FALSE(synack.sack_permitted());
    tcp_options ack{};
    ack.present = TOF_TIMESTAMP;
    ack.timestamp_value = 778;
    ack.timestamp_echo = synack.options.timestamp_value;
    syncache* e = syncache_complete_handshake(ep_.key, irs_ + 1, synack.seq + 1, ack, view);
    ASSERT_NE(e, nullptr);
    locked([&] {
        tcpcb* t = tcp_new_control_block(&ep_);
        tcp_connection_from_syncache(t, e, 0);
        EXPECT_EQ(t->bandwidth_sequence, synack.seq + 1);
        EXPECT_EQ(t->bandwidth_time, stack_ticks());
    });
    syncache_free(e);
    tcp_segment s{};
    s.key = ep_.key;
    s.seq = irs_ + 1;
    s.ack = synack.seq + 1;
    s.flags = tcp_flag::ack;
    s.window = 229;  // Linux: 229 << 10
    s.options = ack;
    stack_lock(&tcp_list_lock);
    stack_lock(&ep_.lock);
    tcp_passive_open_completes(ep_.tp, s);
    EXPECT_EQ(tp()->state, TCPS_ESTABLISHED);
    EXPECT_EQ(tp()->send_window, 229u << 10);
    EXPECT_EQ(tp()->max_segment, 1448u);
    EXPECT_TRUE(so_.connected);
    // A speaks-first server: its first segment is full-sized.
    so_.send = std::string(5000, 's');
    locked([&] { tcp_output(tp()); });
    EXPECT_EQ(take().data.size(), 1448u);
}

}  // namespace
}  // namespace tcp_test

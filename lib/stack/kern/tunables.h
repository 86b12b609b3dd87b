// Stack-wide settings and kernel limits, each with its unit. These are fixed
// at start and never change; tests that need other values drive the clock
// instead of changing them.
#pragma once

#include <cstddef>
#include <cstdint>

// Ticks per second; one tick is one millisecond of the stack clock.
inline constexpr int hz = 1000;
// Microseconds per tick.
inline constexpr int tick = 1000;
// Open-file limit of the descriptor layer.
inline constexpr int maxfiles = 552;
// Cluster count; the mbuf zone holds nmbclusters + 2048 records.
inline constexpr int nmbclusters = 2048;

// Mutex pools: 128 entries, mask 127, address hash shift 32 - log2(128).
inline constexpr uint32_t mutex_pool_size = 128;
inline constexpr uint32_t mutex_pool_mask = 127;
inline constexpr uint32_t mutex_pool_shift = 25;

// Stack size of every thread the stack starts (bytes). Handlers run the
// whole output path, so leave room for a few nested frames of protocol code.
inline constexpr size_t stack_thread_stack_size = 512 * 1024;

// Timer service: dispatcher threads kept even when idle, the most it may
// grow to, how long (real milliseconds) every dispatcher must have been busy
// with due work waiting before another is started, and how long an extra
// dispatcher may idle before it ends.
inline constexpr unsigned timer_service_min_dispatchers = 2;
inline constexpr unsigned timer_service_max_dispatchers = 16;
inline constexpr uint64_t timer_service_grow_after_ms = 10;
inline constexpr uint64_t timer_service_idle_exit_ms = 5000;

// Protocol input queues: table size (queue numbers 0..31).
inline constexpr int protocol_queue_count = 32;

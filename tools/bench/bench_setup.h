// What the benchmark programs that set up namespaces and devices share:
// leaving with a reason, progress lines, shell commands that must succeed,
// sysctls of the calling thread's network namespace, and work done in a
// second namespace. Messages start
// with the program's name.
#pragma once

#include <sched.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

namespace qx::bench {

[[noreturn]] inline void fail(const std::string& why) {
    std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, why.c_str());
    std::exit(1);
}

// A bad command line: the reason and the usage text, exit code 2.
[[noreturn]] inline void usage(const std::string& why, const char* text) {
    std::fprintf(stderr, "%s: %s\n%s", program_invocation_short_name, why.c_str(), text);
    std::exit(2);
}

inline void note(const std::string& line) {
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
}

inline void run(const std::string& command) {
    if (std::system(command.c_str()) != 0) fail("failed: " + command);
}

inline void set_sysctl(const std::string& path, const std::string& value) {
    FILE* f = std::fopen(path.c_str(), "w");
    if (!f || std::fputs(value.c_str(), f) < 0 || std::fclose(f) != 0) fail("cannot write " + path);
}

// Runs `body` on a thread of its own that has first moved into a new
// network namespace: the devices and sockets it makes stay there, while the
// calling thread stays where it was. Leaves through fail() when the
// namespace cannot be made.
inline void in_new_network_namespace(const std::function<void()>& body) {
    std::string error;
    std::thread([&] {
        if (::unshare(CLONE_NEWNET) != 0) {
            error = std::string("unshare: ") + std::strerror(errno);
            return;
        }
        body();
    }).join();
    if (!error.empty()) fail(error);
}

}  // namespace qx::bench

// Drives a running qx_stackharness through its command pipe and reads its
// output file: waits for lines and parses the statistics snapshot.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.h"

namespace ipv4test {

inline std::string harnessPath() { return std::string(QX_BINARY_DIR) + "/tools/stackharness/qx_stackharness"; }

// The harness started inside network namespace ns with its arguments,
// taking commands on a pipe and writing its output to outputFile.
inline qxtest::Child startHarnessIn(const std::string& ns, const std::vector<std::string>& args,
                                    const std::string& outputFile) {
    qxtest::Child::Options options;
    options.pipeStdin = true;
    options.stdoutFile = outputFile;
    options.stderrFile = "=";
    std::vector<std::string> argv = {"ip", "netns", "exec", ns, harnessPath()};
    argv.insert(argv.end(), args.begin(), args.end());
    return qxtest::Child(argv, options);
}

class HarnessClient {
public:
    HarnessClient(qxtest::Child& child, std::string outputFile) : child_(child), output_(std::move(outputFile)) {}

    // Waits until the output holds `count` lines starting with prefix.
    bool waitFor(const std::string& prefix, int count = 1,
                 std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
        auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (countLines(prefix) >= count) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    int countLines(const std::string& prefix) const {
        std::string text = qxtest::readFile(output_);
        int n = 0;
        size_t at = 0;
        while (at < text.size()) {
            size_t end = text.find('\n', at);
            if (end == std::string::npos) break;
            if (text.compare(at, prefix.size(), prefix) == 0) ++n;
            at = end + 1;
        }
        return n;
    }

    // Sends "stats" and parses the answer.
    std::map<std::string, long long> stats() {
        int before = countLines("stats ");
        child_.writeStdin("stats\n");
        std::map<std::string, long long> values;
        if (!waitFor("stats ", before + 1)) return values;
        std::string text = qxtest::readFile(output_);
        size_t at = text.rfind("stats ");
        size_t end = text.find('\n', at);
        std::string line = text.substr(at + 6, end - at - 6);
        size_t p = 0;
        while (p < line.size()) {
            size_t space = line.find(' ', p);
            if (space == std::string::npos) space = line.size();
            std::string item = line.substr(p, space - p);
            size_t eq = item.find('=');
            if (eq != std::string::npos) values[item.substr(0, eq)] = std::stoll(item.substr(eq + 1));
            p = space + 1;
        }
        return values;
    }

    // Drops incomplete reassembly queues and returns the buffers in use.
    std::pair<long long, long long> buffersAfterDrain() {
        int before = countLines("drained");
        child_.writeStdin("drain\n");
        waitFor("drained", before + 1);
        // Replies in flight finish within a few milliseconds.
        for (int i = 0; i < 50; ++i) {
            auto s = stats();
            if (s["mbufs"] == 0 && s["clusters"] == 0) return {0, 0};
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        auto s = stats();
        return {s["mbufs"], s["clusters"]};
    }

    void send(const std::string& command) { child_.writeStdin(command + "\n"); }

private:
    qxtest::Child& child_;
    std::string output_;
};

}  // namespace ipv4test

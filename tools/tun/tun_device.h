// A TUN device in the calling thread's network namespace, for the programs
// that put the stack or a second kernel behind one (the TCP stress tests,
// tcp_bench): the device and the loopback up, MTU 1500, `local` on it with
// `peer` at the far end.
#pragma once

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace qx::impair {

// The descriptor of TUN device `name` (made when it does not exist; IP
// packets without a header), nothing configured; or -1 with why in *error.
inline int attach_tun(const std::string& name, std::string* error) {
    int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        *error = "no /dev/net/tun";
        return -1;
    }
    ifreq request{};
    request.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::strncpy(request.ifr_name, name.c_str(), IFNAMSIZ - 1);
    if (::ioctl(fd, TUNSETIFF, &request) < 0) {
        *error = std::string("TUNSETIFF: ") + std::strerror(errno);
        ::close(fd);
        return -1;
    }
    return fd;
}

// The TUN device's descriptor, configured, or -1 with why in *error.
// `link_options` are more words for "ip link set NAME up mtu 1500" (say
// "txqueuelen N").
inline int open_tun(const std::string& name, const std::string& local, const std::string& peer, std::string* error,
                    const std::string& link_options = "") {
    int fd = attach_tun(name, error);
    if (fd < 0) return -1;
    const std::string commands[] = {
        "ip link set lo up",
        "ip link set " + name + " up mtu 1500" + (link_options.empty() ? "" : " " + link_options),
        "ip addr add " + local + " peer " + peer + " dev " + name,
    };
    for (const std::string& command : commands) {
        if (std::system(command.c_str()) != 0) {
            *error = "failed: " + command;
            ::close(fd);
            return -1;
        }
    }
    return fd;
}

}  // namespace qx::impair

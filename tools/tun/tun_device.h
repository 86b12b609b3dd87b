// The one TUN opener of the tools and tests: attaching to a TUN device
// (made when it does not exist; IP packets without a header) or a TAP
// device (Ethernet frames), and the set-up the programs that put the stack
// or a second kernel behind one need (the TCP kernel and stress tests,
// tcp_bench): the device and the loopback up, MTU 1500, `local` on it with
// `peer` at the far end.
// Everything acts in the calling thread's network namespace.
#pragma once

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/unique_fd.h"

namespace qx::tun {

// The descriptor of TUN device `name` (IP packets) or, with tap, TAP
// device `name` (Ethernet frames), nothing configured; or none with why in
// *error.
inline platform::unique_fd attach_tun(const std::string& name, std::string* error, bool tap = false) {
    platform::unique_fd fd(::open("/dev/net/tun", O_RDWR | O_CLOEXEC));
    if (!fd) {
        *error = std::string("cannot open /dev/net/tun: ") + std::strerror(errno);
        return fd;
    }
    ifreq request{};
    request.ifr_flags = static_cast<short>((tap ? IFF_TAP : IFF_TUN) | IFF_NO_PI);
    std::strncpy(request.ifr_name, name.c_str(), IFNAMSIZ - 1);
    if (::ioctl(fd.get(), TUNSETIFF, &request) < 0) {
        *error = "TUNSETIFF " + name + ": " + std::strerror(errno);
        fd.reset();
    }
    return fd;
}

// The TUN device's descriptor, configured, or none with why in *error.
// `link_options` are more words for "ip link set NAME up mtu 1500" (say
// "txqueuelen N").
inline platform::unique_fd open_tun(const std::string& name, const std::string& local, const std::string& peer,
                                    std::string* error, const std::string& link_options = "") {
    platform::unique_fd fd = attach_tun(name, error);
    if (!fd) return fd;
    const std::string commands[] = {
        "ip link set lo up",
        "ip link set " + name + " up mtu 1500" + (link_options.empty() ? "" : " " + link_options),
        "ip addr add " + local + " peer " + peer + " dev " + name,
    };
    for (const std::string& command : commands) {
        if (std::system(command.c_str()) != 0) {
            *error = "failed: " + command;
            fd.reset();
            return fd;
        }
    }
    return fd;
}

}  // namespace qx::tun

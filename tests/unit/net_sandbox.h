// Network helpers for unit tests that send on real interfaces: the test
// process moves into a network namespace of its own, with veth interfaces
// that exist only there, so nothing it sends reaches the machine's
// networks. Broadcasts sent on an interface come back to listeners of the
// same namespace.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

// Runs an `ip` command in this process's namespace.
inline bool ip(const std::string &args) {
    return system(("ip " + args + " >/dev/null 2>&1").c_str()) == 0;
}

// An interface with `cidr` (one end of a veth pair whose other end has no
// address); `broadcast` gives it a broadcast address.
inline bool add_interface(const std::string &name, const std::string &cidr, bool broadcast = true) {
    return ip("link add " + name + " type veth peer name " + name + "p") &&
           ip("addr add " + cidr + (broadcast ? " brd + " : " ") + "dev " + name) &&
           ip("link set " + name + "p up") && ip("link set " + name + " up");
}

// A UDP socket bound to `address`:`port` (0: any port), allowed to
// broadcast and to share its port.
inline int udp_socket_at(const char *address, uint16_t port) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof(on));
    sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    inet_pton(AF_INET, address, &sa.sin_addr);
    if (bind(fd, (sockaddr *)&sa, sizeof(sa)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

inline void send_to(int fd, const char *address, uint16_t port, const std::string &bytes) {
    sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    inet_pton(AF_INET, address, &sa.sin_addr);
    EXPECT_EQ(sendto(fd, bytes.data(), bytes.size(), 0, (sockaddr *)&sa, sizeof(sa)),
              (ssize_t)bytes.size());
}

// The next datagram on `fd` within `timeout_ms`, "" when none came.
inline std::string receive(int fd, int timeout_ms = 5000, std::string *from = nullptr) {
    pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) != 1) return "";
    char buf[11000];
    sockaddr_in sa = {};
    socklen_t len = sizeof(sa);
    ssize_t n = recvfrom(fd, buf, sizeof(buf), 0, (sockaddr *)&sa, &len);
    if (from != nullptr) *from = inet_ntoa(sa.sin_addr);
    return n > 0 ? std::string(buf, (size_t)n) : "";
}

// Moves the calling thread (and the threads and programs it starts from now
// on) into a new network namespace with loopback up. Needs root.
inline bool enter_private_network() {
    return unshare(CLONE_NEWNET) == 0 && ip("link set lo up");
}

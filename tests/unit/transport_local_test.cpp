// Tests of the TCP transport (transport_local) with the transport registry,
// in-process: each test runs in a private network namespace of its own, so
// that the listener can take any port on every address without reaching the
// machine's network. The test runs the event loop itself and plays the host
// over 127.0.0.1, partly with the host tool's own TCP client.
#include "transport_local.h"

#include "ext_commands.h"
#include "identity.h"
#include "permission.h"
#include "properties.h"
#include "transport.h"
#include "wex_client.h"

#include <gtest/gtest.h>

#include "log_capture.h"
#include "loop_ticker.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace {

constexpr int kPort = 6666;

// Position of `needle` in `text` at or after `from`, or npos.
size_t find_after(const std::string &text, const std::string &needle, size_t from) {
    return from == std::string::npos ? std::string::npos : text.find(needle, from);
}

// Brings up the loopback interface of the current network namespace.
bool loopback_up() {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    ifreq ifr = {};
    strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    bool ok = ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
    ifr.ifr_flags |= IFF_UP;
    ok = ok && ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
    close(fd);
    return ok;
}

sockaddr_in loopback(int port) {
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons((uint16_t)port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
}

// A socket bound to `port` on every address, as another program holding it.
int hold_port(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = loopback(port);
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0 ||
        listen(fd, 1) != 0) {
        if (fd >= 0) close(fd);
        return -1;
    }
    return fd;
}

// One connection attempt to 127.0.0.1:`port`; the socket, or -1.
int try_connect(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = loopback(port);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0) {
        if (fd >= 0) close(fd);
        return -1;
    }
    return fd;
}

// Every socket descriptor of this process, with whether it is close-on-exec.
std::vector<std::pair<int, bool>> sockets_of_process() {
    std::vector<std::pair<int, bool>> out;
    DIR *dir = opendir("/proc/self/fd");
    if (dir == nullptr) return out;
    while (dirent *entry = readdir(dir)) {
        int fd = atoi(entry->d_name);
        if (entry->d_name[0] == '.' || fd == dirfd(dir)) continue;
        struct stat st;
        if (fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
        out.emplace_back(fd, (fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0);
    }
    closedir(dir);
    return out;
}

// Waits until `text` has been logged at least `count` times; false after
// 10 seconds.
bool wait_for_count(const LogCapture &capture, const std::string &text, size_t count) {
    for (int i = 0; i < 100; i++) { // bounded: 10 s
        if (capture.count(text) >= count) return true;
        usleep(100000);
    }
    return capture.count(text) >= count;
}

class TransportLocalTest : public ::testing::Test {
  public:
    void SetUp() override {
        signal(SIGPIPE, SIG_IGN); // as the daemon does
        if (unshare(CLONE_NEWNET) != 0) GTEST_SKIP() << "needs root for a network namespace";
        ASSERT_TRUE(loopback_up());

        char pattern[] = "/tmp/transport_local_test.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root_ = pattern;
        ASSERT_EQ(mkdir((root_ + "/props").c_str(), 0755), 0);
        setenv("ZORO_PROPERTY_DIR", (root_ + "/props").c_str(), 1);

        local_forget_listeners_for_test();
        init_transport_registration();
        ASSERT_TRUE(ticker_.start());
    }

    void TearDown() override {
        if (root_.empty()) return;
        // Hosts that hang up end their Transports, whose packets are freed.
        for (int fd : hosts_)
            close(fd);
        EXPECT_TRUE(loop_run_until([] { return transport_count_for_test() == 0; }));
        permission_set_roots(nullptr, nullptr);
        transport_reset_for_test();
        ticker_.stop();
        fdevent_reset_for_test();
        unsetenv("ZORO_PROPERTY_DIR");
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }

    // Connects to the listener once it has bound (it retries once a second)
    // and runs the loop until the new Transport is registered. The socket, or
    // -1.
    int connect_host() {
        int before = transport_count_for_test();
        int fd = -1;
        for (int i = 0; i < 100 && fd < 0; i++) { // bounded: 10 s
            fd = try_connect(kPort);
            if (fd < 0) usleep(100000);
        }
        if (fd < 0) return -1;
        hosts_.push_back(fd);
        if (!loop_run_until([&] { return transport_count_for_test() == before + 1; })) return -1;
        return fd;
    }

    // True once the host's socket has something to read (or its end).
    static bool readable(int fd) {
        pollfd pfd = {fd, POLLIN, 0};
        return poll(&pfd, 1, 0) == 1;
    }

    std::string root_;
    std::vector<int> hosts_;
    LoopTicker ticker_;
};

// Every way a packet can be broken ends the connection with the link's own
// messages, after the header check's, and then the Transport.
TEST_F(TransportLocalTest, BrokenPacketsEndTheConnection) {
    struct Case {
        const char *name;
        amessage msg;
        std::string payload;               // sent after the header
        bool close_after;                  // the host then closes its sending side
        std::vector<std::string> expected; // log texts, in this order
    };
    const std::vector<Case> cases = {
        {"bad magic",
         {A_CNXN, 0, 0, 0, 0, A_CNXN},
         "",
         false,
         {"]:  invalid magic: ", "remote_read[L-",
          "]:  terminated (data): ", "host: remote read failed for transport"}},
        {"payload too long",
         {A_WRTE, 0, 0, MAX_PAYLOAD + 1, 0, A_WRTE ^ 0xFFFFFFFFu},
         "",
         false,
         {"data length 4097 > MAX_PAYLOAD",
          "]:  terminated (data): ", "host: remote read failed for transport"}},
        {"wrong checksum",
         {A_WRTE, 0, 0, 3, 0, A_WRTE ^ 0xFFFFFFFFu},
         "abc",
         false,
         {"]:  terminated (data): ", "host: remote read failed for transport"}},
        {"payload cut short",
         {A_WRTE, 0, 0, 3, 'a' + 'b' + 'c', A_WRTE ^ 0xFFFFFFFFu},
         "ab",
         true,
         {"]:  terminated (data): ", "host: remote read failed for transport"}},
        {"header cut short",
         {A_WRTE, 0, 0, 0, 0, A_WRTE ^ 0xFFFFFFFFu},
         "",
         true,
         {"]:  read terminated (message): ", "host: remote read failed for transport"}},
    };
    local_init(kPort);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture capture;
        int host = connect_host();
        ASSERT_GE(host, 0);
        uint8_t header[PACKET_HEADER_SIZE];
        amessage_encode(&c.msg, header);
        // The header cut short sends only part of it.
        size_t header_len = c.close_after && c.payload.empty() ? 10 : sizeof(header);
        ASSERT_EQ(send(host, header, header_len, 0), (ssize_t)header_len);
        if (!c.payload.empty()) {
            ASSERT_EQ(send(host, c.payload.data(), c.payload.size(), 0), (ssize_t)c.payload.size());
        }
        if (c.close_after) shutdown(host, SHUT_WR);

        ASSERT_TRUE(loop_run_until([] { return transport_count_for_test() == 0; }));
        // The daemon shut the connection down: the host reads its end.
        char byte;
        pollfd pfd = {host, POLLIN, 0};
        ASSERT_EQ(poll(&pfd, 1, 5000), 1);
        EXPECT_LE(recv(host, &byte, 1, 0), 0);

        std::string log = capture.text();
        size_t at = 0;
        for (const std::string &text : c.expected) {
            at = find_after(log, text, at);
            EXPECT_NE(at, std::string::npos) << "missing or out of order: " << text << "\n" << log;
        }
        EXPECT_EQ(log.find("socket transport not support data port"), std::string::npos);
        if (c.msg.magic == A_CNXN) {
            EXPECT_EQ(log.find("]:  invalid magic"), log.rfind("]:  invalid magic")) << log;
        }
    }
}

// A working connection: registered offline as the network host "host", a
// "CNXN" with a payload is read and answered with the identity challenge,
// written as header and payload on the stream; the host tool's TCP client
// takes it; every socket involved is close-on-exec.
TEST_F(TransportLocalTest, ConnectionCarriesPacketsBothWays) {
    std::string keys = root_ + "/keys";
    ASSERT_EQ(mkdir(keys.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((root_ + "/data").c_str(), 0755), 0);
    char err[256] = "";
    ASSERT_EQ(identity_keygen(keys.c_str(), err, sizeof(err)), 0) << err;
    permission_set_roots((root_ + "/data").c_str(), keys.c_str());

    LogCapture capture;
    local_init(kPort);
    wex_conn *c = nullptr;
    for (int i = 0; i < 100 && c == nullptr; i++) { // bounded: 10 s
        c = wex_open_tcp("127.0.0.1", 1000, err, sizeof(err));
        if (c == nullptr) usleep(100000);
    }
    ASSERT_NE(c, nullptr) << err;
    ASSERT_TRUE(loop_run_until([] { return transport_count_for_test() == 1; }));

    // A zero-length packet first (a host "SYNC" is only echoed inward), then
    // the banner.
    ASSERT_EQ(wex_send(c, A_SYNC, 1, 0, nullptr, 0), 0);
    const char banner[] = "host::9";
    ASSERT_EQ(wex_send(c, A_CNXN, A_VERSION, MAX_PAYLOAD, banner, sizeof(banner)), 0);
    ASSERT_TRUE(loop_run_until([&] { return readable(wex_fd(c)); }));

    wex_packet p;
    ASSERT_EQ(wex_recv(c, &p, 5000), 1);
    EXPECT_EQ(p.msg.command, A_PERM);
    EXPECT_EQ(p.msg.arg0, A_VERSION);
    EXPECT_EQ(p.msg.data_length, (uint32_t)PERMISSION_IDENTITY_SIZE + 1);

    std::string log = capture.text();
    EXPECT_NE(log.find("HOST = 0, port = 6666\n"), std::string::npos) << log;
    EXPECT_NE(log.find("begin server_socket_thread, port = 6666\n"), std::string::npos) << log;
    EXPECT_NE(log.find("]:  Success: fd = "), std::string::npos) << log;
    EXPECT_EQ(log.find("invalid magic"), std::string::npos) << log;
    EXPECT_EQ(log.find("terminated"), std::string::npos) << log;

    for (const auto &[fd, cloexec] : sockets_of_process())
        EXPECT_TRUE(cloexec) << "socket descriptor " << fd;

    wex_close(c);
    ASSERT_TRUE(loop_run_until([] { return transport_count_for_test() == 0; }));
    log = capture.text();
    EXPECT_NE(log.find("]:  read terminated (message): "), std::string::npos) << log;
    EXPECT_NE(log.find("host: remote read failed for transport"), std::string::npos) << log;
}

// Number of threads of this process.
int thread_count() {
    int count = 0;
    DIR *dir = opendir("/proc/self/task");
    if (dir == nullptr) return -1;
    for (dirent *entry; (entry = readdir(dir)) != nullptr;)
        if (entry->d_name[0] != '.') count++;
    closedir(dir);
    return count;
}

// The listener retries once a second while the port is taken and serves once
// it is free. Asking again for a port that has its listener starts nothing:
// no thread, no bind retries; the first listener goes on serving.
TEST_F(TransportLocalTest, BindIsRetriedWhileThePortIsTakenAndOneListenerServesAPort) {
    LogCapture capture;
    int holder = hold_port(kPort);
    ASSERT_GE(holder, 0);
    local_init(kPort);
    ASSERT_TRUE(wait_for_count(capture, "]:  cannot bind socket yet: ", 2));
    close(holder);
    ASSERT_GE(connect_host(), 0);

    size_t retries = capture.count(" cannot bind socket yet");
    int threads = thread_count();
    for (int i = 0; i < 3; i++)
        local_init(kPort);
    EXPECT_EQ(thread_count(), threads);
    ASSERT_GE(connect_host(), 0);
    EXPECT_EQ(transport_count_for_test(), 2);
    // Long enough for a second listener to have retried its bind.
    usleep(1500000);
    EXPECT_EQ(capture.count(" cannot bind socket yet"), retries);
    EXPECT_EQ(capture.count("begin server_socket_thread, port = 6666\n"), 1u);
    EXPECT_EQ(capture.count("listener for port 6666 already running\n"), 3u);
}

// The lowest descriptor number not in use in this process: with the limit
// of open descriptors set to it, no new descriptor can be made.
int lowest_free_descriptor() {
    int fd = 0;
    while (fcntl(fd, F_GETFD) != -1)
        fd++;
    return fd;
}

// An accept that fails for want of descriptors is not retried at once: the
// listener waits 10 ms, then twice as long after each further failure, and
// serves again once descriptors are free.
TEST_F(TransportLocalTest, FailedAcceptsAreRetriedAfterGrowingWaits) {
    LogCapture capture;
    local_init(kPort);
    ASSERT_GE(connect_host(), 0);

    int host = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(host, 0);
    hosts_.push_back(host);
    rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit none_left = saved;
    none_left.rlim_cur = (rlim_t)lowest_free_descriptor();
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &none_left), 0);
    sockaddr_in addr = loopback(kPort);
    int connected = connect(host, reinterpret_cast<sockaddr *>(&addr), sizeof(addr));
    bool waited = connected == 0 && wait_for_count(capture, " accept failed, next try in 40 ms", 1);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    ASSERT_EQ(connected, 0);
    ASSERT_TRUE(waited);

    ASSERT_TRUE(loop_run_until([] { return transport_count_for_test() == 2; }));
    std::string log = capture.text();
    // A listener that did not wait would have failed thousands of times
    // before the limit was lifted.
    EXPECT_LT(capture.count(" accept failed, next try in "), 12u) << log;
    size_t at = 0;
    for (int ms : {10, 20, 40}) {
        at = find_after(log,
                        "]:  accept failed, next try in " + std::to_string(ms) +
                            " ms: " + std::to_string(EMFILE),
                        at);
        EXPECT_NE(at, std::string::npos) << ms << " ms\n" << log;
    }
}

// At most UNIDENTIFIED_NETWORK_MAX connections wait for their host's
// identity answer: each one beyond drops the oldest of them, with a log
// line, while a host that has answered does not count.
TEST_F(TransportLocalTest, OldestUnidentifiedConnectionsAreDropped) {
    std::string keys = root_ + "/keys";
    ASSERT_EQ(mkdir(keys.c_str(), 0755), 0);
    char err[256] = "";
    ASSERT_EQ(identity_keygen(keys.c_str(), err, sizeof(err)), 0) << err;
    permission_set_roots(keys.c_str(), keys.c_str());
    LogCapture capture;
    local_init(kPort);

    // The first host answers its challenge.
    wex_conn *identified = nullptr;
    for (int i = 0; i < 100 && identified == nullptr; i++) { // bounded: 10 s
        identified = wex_open_tcp("127.0.0.1", 1000, err, sizeof(err));
        if (identified == nullptr) usleep(100000);
    }
    ASSERT_NE(identified, nullptr) << err;
    ASSERT_EQ(wex_send(identified, A_CNXN, A_VERSION, MAX_PAYLOAD, "host::9", 8), 0);
    ASSERT_TRUE(loop_run_until([&] { return readable(wex_fd(identified)); }));
    wex_packet p;
    ASSERT_EQ(wex_recv(identified, &p, 5000), 1);
    ASSERT_EQ(p.msg.command, A_PERM);
    uint8_t answer[IDENTITY_SIZE + 1] = {};
    std::string key = keys + "/wex_identity.key";
    ASSERT_EQ(identity_answer(key.c_str(), p.data, IDENTITY_SIZE, answer, err, sizeof(err)), 0)
        << err;
    ASSERT_EQ(wex_send(identified, A_PERM, A_VERSION, MAX_PAYLOAD, answer, sizeof(answer)), 0);
    // Its next step, the wireless token, shows that the answer was taken.
    ASSERT_TRUE(loop_run_until([&] { return readable(wex_fd(identified)); }));
    ASSERT_EQ(wex_recv(identified, &p, 5000), 1);
    ASSERT_EQ(p.msg.command, EXT_WAUTH);

    const int kExtra = 2;
    std::vector<int> silent;
    for (int i = 0; i < UNIDENTIFIED_NETWORK_MAX + kExtra; i++) {
        int host = connect_host();
        ASSERT_GE(host, 0);
        silent.push_back(host);
    }
    ASSERT_TRUE(loop_run_until([&] { return readable(silent[kExtra - 1]); }));
    for (int i = 0; i < (int)silent.size(); i++) {
        char byte;
        bool dropped = readable(silent[i]) && recv(silent[i], &byte, 1, MSG_DONTWAIT) == 0;
        EXPECT_EQ(dropped, i < kExtra) << "connection " << i;
    }
    EXPECT_FALSE(readable(wex_fd(identified)));
    EXPECT_EQ(capture.count("]: 33 network connections without identity check, dropping the "
                            "oldest: 0, Success\n"),
              (size_t)kExtra);
    wex_close(identified);
}

// "service.wex.tcp.port" wins when it is set, "persist.wex.tcp.port" is read
// only when the first is empty, and anything but a port number gives 6666.
TEST_F(TransportLocalTest, PortComesFromTheProperties) {
    struct Case {
        const char *service;
        const char *persist;
        int port;
    };
    const Case cases[] = {
        {"", "", 6666},        {"5555", "", 5555},  {"", "5555", 5555},   {"7777", "5555", 7777},
        {"abc", "5555", 6666}, {"0", "5555", 6666}, {"-4", "", 6666},     {"12ab", "", 12},
        {" 80", "", 80},       {"65536", "", 6666}, {"65535", "", 65535}, {"99999999999", "", 6666},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string("service=\"") + c.service + "\" persist=\"" + c.persist + "\"");
        ASSERT_EQ(property_set("service.wex.tcp.port", c.service), 0);
        ASSERT_EQ(property_set("persist.wex.tcp.port", c.persist), 0);
        EXPECT_EQ(local_tcp_port(), c.port);
    }
}

} // namespace

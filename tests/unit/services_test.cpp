// Tests of the service table and the service starters (services) that need
// no Transport: name matching and refusals, the connections, service
// threads, and shells on a pseudo-terminal reported through the subprocess
// notification channel.
#include "services.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "fdevent.h"
#include "log_capture.h"
#include "properties.h"
#include "sockets.h"
#include "transport.h"
#include "wex.h"

namespace {

double now_seconds() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

TEST(ServiceTable, KeysInMatchingOrder) {
    static const char *const expected[] = {
        "tcp:",
        "local:",
        "localreserved:",
        "localabstract:",
        "localfilesystem:",
        "dev:",
        "recover:",
        "shell:",
        "sync:",
        "xfer-open:",
        "xfer-close:",
        "filemove:",
        "filerm:",
        "mkdir:",
        "reboot:",
        "root:",
        "backuplist:",
        "backupstat:",
        "enter-restore:",
        "exit-restore:",
        "create-directory:",
        "restorestat:",
        "wipedata:",
        "getproperty:",
        "setproperty:",
        "openusn:",
        "closeusn:",
        "setusnaddress:",
        "screenshot:",
        "controlservice:",
        "otaupdater:",
        "otaprop:",
        "switchsystem:",
        "getversion:",
        "check-usn-state:",
        "check-connect:",
        "partion-info:",
        "tcpip:",
        "usb:",
        "send_to_framework:",
        "usb_sharenet_transport:",
        "remote_ctrl:",
    };
    size_t count = 0;
    const service_row *rows = service_table(&count);
    ASSERT_EQ(count, sizeof(expected) / sizeof(expected[0]));
    for (size_t i = 0; i < count; i++) {
        EXPECT_STREQ(rows[i].prefix, expected[i]) << "row " << i + 1;
        // The first match wins: an earlier prefix must never begin a later one.
        for (size_t j = i + 1; j < count; j++)
            EXPECT_NE(strncmp(rows[j].prefix, rows[i].prefix, strlen(rows[i].prefix)), 0)
                << rows[i].prefix << " shadows " << rows[j].prefix;
    }
}

TEST(ServiceToFd, RefusedNames) {
    LogCapture log;
    wex_recovery_mode = 0;
    const std::string long_name(120, 'n');
    const std::string refused[] = {
        "getpropertyfoo",             // no row
        "shell",                      // the prefix needs its colon
        "",                           //
        "tcp:host:5555",              // a ':' in the port
        "recover:1024",               // recovery mode only
        "localabstract:" + long_name, // does not fit a socket address
        "localreserved:" + std::string(100, 'r'),
        "dev:/nonexistent/device",
    };
    for (const std::string &name : refused) {
        errno = 0;
        EXPECT_EQ(service_to_fd(name.c_str(), nullptr), -1) << name;
    }
    // Rows of services this daemon does not offer yet are refused too.
    size_t count = 0;
    const service_row *rows = service_table(&count);
    for (size_t i = 0; i < count; i++) {
        if (rows[i].kind == SERVICE_SHELL || rows[i].open != nullptr || rows[i].function != nullptr)
            continue;
        EXPECT_EQ(service_to_fd(rows[i].prefix, nullptr), -1) << rows[i].prefix;
    }
    EXPECT_NE(log.text().find("services:service_to_fd[L-"), std::string::npos);
    EXPECT_NE(log.text().find("zoro recive msg: getpropertyfoo\n"), std::string::npos);
}

// The recorder seam sees the row that matched and the rest of the name, with
// recovery-only rows skipped outside recovery mode; its descriptor becomes
// the result, and SERVICE_RECORDER_RUN runs the row as usual.
struct Recorded {
    const char *prefix = nullptr;
    std::string argument;
    int answer = -1;
};
Recorded recorded;

int record_row(const service_row *row, const char *argument, Transport *) {
    recorded.prefix = row->prefix;
    recorded.argument = argument;
    return recorded.answer;
}

TEST(ServiceToFd, RecorderTakesTheMatchedRow) {
    struct Case {
        const char *name;
        int recovery;
        const char *prefix; // null: no row matches
        const char *argument;
    };
    const Case cases[] = {
        {"localabstract:zoro", 0, "localabstract:", "zoro"},
        {"local:x", 0, "local:", "x"},
        {"shell:", 0, "shell:", ""},
        {"recover:10", 1, "recover:", "10"},
        {"recover:10", 0, nullptr, nullptr},
        {"xfer-close:a:0001", 0, "xfer-close:", "a:0001"},
        {"shel", 0, nullptr, nullptr},
    };
    services_set_recorder_for_test(record_row);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        wex_recovery_mode = c.recovery;
        recorded = {};
        recorded.answer = 42;
        int fd = service_to_fd(c.name, nullptr);
        if (c.prefix == nullptr) {
            EXPECT_EQ(fd, -1);
            EXPECT_EQ(recorded.prefix, nullptr);
            continue;
        }
        EXPECT_EQ(fd, 42);
        EXPECT_STREQ(recorded.prefix, c.prefix);
        EXPECT_EQ(recorded.argument, c.argument);
    }
    // Running the row: the device is opened.
    recorded = {};
    recorded.answer = SERVICE_RECORDER_RUN;
    int fd = service_to_fd("dev:/dev/null", nullptr);
    EXPECT_GE(fd, 0);
    EXPECT_STREQ(recorded.prefix, "dev:");
    if (fd >= 0) close(fd);
    services_set_recorder_for_test(nullptr);
    wex_recovery_mode = 0;
}

// Descriptor of a listening socket on loopback; its port in `*port`.
int tcp_listener(int *port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (bind(fd, reinterpret_cast<sockaddr *>(&address), length) != 0 || listen(fd, 4) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0)
        return -1;
    *port = ntohs(address.sin_port);
    return fd;
}

int local_listener(const char *path, bool abstract) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    strcpy(address.sun_path + (abstract ? 1 : 0), path);
    socklen_t length = (socklen_t)(offsetof(sockaddr_un, sun_path) + strlen(path) + 1);
    if (bind(fd, reinterpret_cast<sockaddr *>(&address), length) != 0 || listen(fd, 4) != 0)
        return -1;
    return fd;
}

// The connection rows give a close-on-exec descriptor connected to what the
// name says; a byte sent through it arrives at the listener's connection.
TEST(ServiceToFd, Connections) {
    int port = 0;
    int tcp = tcp_listener(&port);
    ASSERT_GE(tcp, 0);
    char abstract_name[64];
    snprintf(abstract_name, sizeof(abstract_name), "zoro-services-test-%d", (int)getpid());
    int abstract = local_listener(abstract_name, true);
    ASSERT_GE(abstract, 0);
    char path[] = "/tmp/zoro-services-test.XXXXXX";
    ASSERT_NE(mkdtemp(path), nullptr);
    std::string socket_path = std::string(path) + "/s";
    int filesystem = local_listener(socket_path.c_str(), false);
    ASSERT_GE(filesystem, 0);

    struct Case {
        std::string name;
        int listener;
    } cases[] = {
        {"tcp:" + std::to_string(port), tcp},
        {std::string("localabstract:") + abstract_name, abstract},
        {"localfilesystem:" + socket_path, filesystem},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        int fd = service_to_fd(c.name.c_str(), nullptr);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
        int peer = accept4(c.listener, nullptr, nullptr, SOCK_CLOEXEC);
        ASSERT_GE(peer, 0);
        ASSERT_EQ(write(fd, "z", 1), 1);
        char byte = 0;
        EXPECT_EQ(read(peer, &byte, 1), 1);
        EXPECT_EQ(byte, 'z');
        if (c.listener == tcp) {
            int nodelay = 0;
            socklen_t length = sizeof(nodelay);
            ASSERT_EQ(getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nodelay, &length), 0);
            EXPECT_NE(nodelay, 0);
        }
        close(peer);
        close(fd);
    }

    int dev = service_to_fd("dev:/dev/null", nullptr);
    ASSERT_GE(dev, 0);
    EXPECT_EQ(fcntl(dev, F_GETFL) & O_ACCMODE, O_RDWR);
    close(dev);

    close(tcp);
    close(abstract);
    close(filesystem);
    unlink(socket_path.c_str());
    rmdir(path);
}

// A peer that answers at once is connected (or refused) at once. One whose
// backlog is full is left to a connector thread: the attempt starts without
// waiting, and its result arrives once the peer accepts.
TEST(ServiceConnect, WaitsForItsPeerOffTheCallingThread) {
    char dir[] = "/tmp/zoro-services-test.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string path = std::string(dir) + "/full";
    int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    strcpy(address.sun_path, path.c_str());
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof(address)), 0);
    ASSERT_EQ(listen(listener, 0), 0);
    // One connection fills a backlog of 0.
    int filler = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ASSERT_EQ(connect(filler, reinterpret_cast<sockaddr *>(&address), sizeof(address)), 0);

    EXPECT_TRUE(service_is_socket(("localfilesystem:" + path).c_str()));
    EXPECT_FALSE(service_is_socket("dev:/dev/null"));
    EXPECT_FALSE(service_is_socket("shell:"));
    int attempt = -1;
    ASSERT_EQ(service_connect_start(("localfilesystem:" + path).c_str(), &attempt),
              CONNECT_PENDING);
    ASSERT_GE(attempt, 0);
    EXPECT_EQ(fcntl(attempt, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    pollfd pfd = {attempt, POLLIN, 0};
    EXPECT_EQ(poll(&pfd, 1, 200), 0) << "the attempt ended while the backlog was full";

    // The peer accepts the first connection; the waiting one goes through.
    int first = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(first, 0);
    ASSERT_EQ(poll(&pfd, 1, 10000), 1);
    int connected = service_connect_finish(attempt);
    close(attempt);
    ASSERT_GE(connected, 0);
    EXPECT_EQ(fcntl(connected, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    int second = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(second, 0);
    ASSERT_EQ(write(connected, "z", 1), 1);
    char byte = 0;
    EXPECT_EQ(read(second, &byte, 1), 1);
    EXPECT_EQ(byte, 'z');

    // The listener has room again: connected at once.
    int direct = -1;
    ASSERT_EQ(service_connect_start(("localfilesystem:" + path).c_str(), &direct), CONNECT_DONE);
    ASSERT_GE(direct, 0);
    EXPECT_EQ(fcntl(direct, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    close(direct);
    // A peer that is not there, a name that is no socket connection: failed.
    int none = -1;
    errno = 0;
    EXPECT_EQ(
        service_connect_start(("localfilesystem:" + std::string(dir) + "/none").c_str(), &none),
        CONNECT_FAILED);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(service_connect_start("dev:/dev/null", &none), CONNECT_FAILED);
    EXPECT_EQ(none, -1);

    for (int fd : {connected, first, second, filler, listener})
        close(fd);
    unlink(path.c_str());
    rmdir(dir);
}

// More attempts than connectors at once: the later ones wait their turn,
// started by the main loop as connectors end, and every one goes through
// once the peer accepts.
TEST(ServiceConnect, AttemptsBeyondTheConnectorsWaitTheirTurn) {
    char dir[] = "/tmp/zoro-services-test.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string path = std::string(dir) + "/slow";
    int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    strcpy(address.sun_path, path.c_str());
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof(address)), 0);
    ASSERT_EQ(listen(listener, 0), 0);
    int filler = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ASSERT_EQ(connect(filler, reinterpret_cast<sockaddr *>(&address), sizeof(address)), 0);

    constexpr int kAttempts = 100; // more than run at once
    std::vector<int> attempts;
    for (int i = 0; i < kAttempts; i++) {
        int fd = -1;
        ASSERT_EQ(service_connect_start(("localfilesystem:" + path).c_str(), &fd), CONNECT_PENDING)
            << i;
        attempts.push_back(fd);
    }
    // The peer now accepts everything, slowly enough that the backlog fills.
    std::vector<int> accepted;
    std::thread peer([&] {
        double deadline = now_seconds() + 20;
        while ((int)accepted.size() < kAttempts + 1 && now_seconds() < deadline) {
            pollfd p = {listener, POLLIN, 0};
            if (poll(&p, 1, 100) != 1) continue;
            int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) accepted.push_back(fd);
        }
    });
    // The loop starts waiting attempts as connectors end.
    auto all_ended = [&] {
        for (int fd : attempts) {
            pollfd p = {fd, POLLIN, 0};
            if (poll(&p, 1, 0) != 1) return false;
        }
        return true;
    };
    double deadline = now_seconds() + 20;
    while (!all_ended() && now_seconds() < deadline)
        (void)fdevent_run_once();
    peer.join();
    int connected = 0;
    for (int fd : attempts) {
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 0) == 1) {
            int c = service_connect_finish(fd);
            if (c >= 0) {
                connected++;
                close(c);
            }
        }
        close(fd);
    }
    EXPECT_EQ(connected, kAttempts);
    for (int fd : accepted)
        close(fd);
    close(filler);
    close(listener);
    unlink(path.c_str());
    rmdir(dir);
}

void echo_service(int fd, void *argument) {
    char *prefix = static_cast<char *>(argument);
    char buffer[64];
    ssize_t n = read(fd, buffer, sizeof(buffer));
    std::string answer = std::string(prefix) + std::string(buffer, n > 0 ? (size_t)n : 0);
    (void)!write(fd, answer.data(), answer.size());
    free(prefix);
    close(fd);
}

std::string read_to_end(int fd) {
    std::string out;
    char buffer[4096];
    double deadline = now_seconds() + 10;
    while (now_seconds() < deadline) {
        pollfd pfd = {fd, POLLIN, 0};
        if (poll(&pfd, 1, 100) != 1) continue;
        ssize_t n = read(fd, buffer, sizeof(buffer));
        if (n <= 0) break;
        out.append(buffer, (size_t)n);
    }
    return out;
}

TEST(ServiceThread, RoundTripThroughTheSocketPair) {
    int fd = create_service_thread(echo_service, strdup("got:"));
    ASSERT_GE(fd, 0);
    EXPECT_EQ(fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    ASSERT_EQ(write(fd, "ping", 4), 4);
    // The service closes its end when it returns: end of stream follows.
    EXPECT_EQ(read_to_end(fd), "got:ping");
    close(fd);
}

// "sync:" gets its Transport reference on the calling (main) thread, before
// the service thread exists: by the time that thread runs, the Transport may
// have been freed. A Transport whose threads have both ended (its removal is
// on its way) is refused; the service drops its reference when it ends.
TEST(ServiceThread, SyncTakesItsTransportReferenceWhenTheStreamOpens) {
    Transport ending = {};
    ending.serial = const_cast<char *>("ending");
    ending.ref_count = 0;
    EXPECT_EQ(service_to_fd("sync:", &ending), -1);
    EXPECT_EQ(ending.ref_count, 0);

    Transport live = {};
    live.serial = const_cast<char *>("live");
    live.ref_count = 2;
    int fd = service_to_fd("sync:", &live);
    ASSERT_GE(fd, 0);
    pthread_mutex_lock(&transport_list_lock);
    int held = live.ref_count;
    pthread_mutex_unlock(&transport_list_lock);
    EXPECT_EQ(held, 3);
    // The stream's end makes the service end and drop its reference (its
    // last words go to a closed stream).
    signal(SIGPIPE, SIG_IGN);
    close(fd);
    double deadline = now_seconds() + 10;
    for (;;) {
        pthread_mutex_lock(&transport_list_lock);
        held = live.ref_count;
        pthread_mutex_unlock(&transport_list_lock);
        if (held == 2 || now_seconds() > deadline) break;
        usleep(1000);
    }
    EXPECT_EQ(held, 2);
}

// Mode services reply and close; those that need no property store.
TEST(ServiceThread, ModeServiceReplies) {
    struct Case {
        const char *name;
        const char *reply;
    } cases[] = {
        {"tcpip:", "invalid port\n"},
        {"tcpip:abc", "invalid port\n"},
        {"root:", "adbd is already running as root\n"},
    };
    ASSERT_EQ(getuid(), 0u) << "the root: reply depends on uid 0";
    for (const Case &c : cases) {
        int fd = service_to_fd(c.name, nullptr);
        ASSERT_GE(fd, 0) << c.name;
        EXPECT_EQ(read_to_end(fd), c.reply) << c.name;
        close(fd);
    }
}

// "root:" on a daemon that does not run as user 0: only a debuggable build
// asks for the restart as root, and the stream carries the exit mark either
// way. Each case runs in a child that has given up user 0.
TEST(ServiceThread, RootServiceWhenNotUser0) {
    ASSERT_EQ(getuid(), 0u) << "needs root to become another user";
    struct Case {
        const char *debuggable; // null: unset
        const char *reply;
        const char *root_property;
    } cases[] = {
        {"1", "restarting adbd as root\n", "1"},
        {"0", "adbd cannot run as root in production builds\n", ""},
        {nullptr, "adbd cannot run as root in production builds\n", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.debuggable != nullptr ? c.debuggable : "(unset)");
        char dir[] = "/tmp/zoro-root-test.XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        ASSERT_EQ(chmod(dir, 0777), 0);
        if (c.debuggable != nullptr) {
            FILE *f = fopen((std::string(dir) + "/ro.debuggable").c_str(), "w");
            ASSERT_NE(f, nullptr);
            fputs(c.debuggable, f);
            fclose(f);
        }
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            setenv("ZORO_PROPERTY_DIR", dir, 1);
            if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0)
                _exit(2);
            Socket *s = open_service_socket("root:", nullptr);
            if (s == nullptr) _exit(3);
            int marked = s->exit_daemon_on_close;
            // The socket's descriptor (non-blocking) is the stream; pass on
            // what the service says.
            std::string reply = read_to_end(s->fd);
            (void)!write(fds[1], reply.data(), reply.size());
            _exit(marked ? 0 : 4);
        }
        close(fds[1]);
        std::string reply = read_to_end(fds[0]);
        close(fds[0]);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        EXPECT_EQ(reply, c.reply);
        std::string property;
        FILE *f = fopen((std::string(dir) + "/service.wex.root").c_str(), "r");
        if (f != nullptr) {
            char value[PROPERTY_VALUE_MAX] = "";
            if (fgets(value, sizeof(value), f) != nullptr) property = value;
            fclose(f);
        }
        EXPECT_EQ(property, c.root_property);
        std::filesystem::remove_all(dir);
    }
}

class Subprocess : public ::testing::Test {
  public:
    void SetUp() override {
        char dir[] = "/tmp/zoro-shell-test.XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        dir_ = dir;
        fdevent_subproc_setup();
    }
    void TearDown() override {
        services_set_shell_for_test(nullptr);
        fdevent_reset_for_test();
        unlink((dir_ + "/sh").c_str());
        rmdir(dir_.c_str());
    }

    // A stand-in shell that prints its arguments in brackets.
    void use_argument_printer() {
        std::string path = dir_ + "/sh";
        FILE *f = fopen(path.c_str(), "w");
        ASSERT_NE(f, nullptr);
        fputs("#!/bin/sh\nfor a in \"$@\"; do printf '[%s]' \"$a\"; done\n", f);
        fclose(f);
        ASSERT_EQ(chmod(path.c_str(), 0755), 0);
        printer_ = path;
        services_set_shell_for_test(printer_.c_str());
    }

    // Registers the master with the loop and runs passes until the waiting
    // thread's notification has marked it; returns everything it printed.
    std::string run_to_exit(int master) {
        struct Reader {
            fdevent event;
            std::string output;
            bool ended;
        } reader = {};
        fdevent_register(
            &reader.event, master,
            [](int fd, unsigned, void *context) {
                Reader *r = static_cast<Reader *>(context);
                char buffer[4096];
                ssize_t n = read(fd, buffer, sizeof(buffer));
                if (n > 0)
                    r->output.append(buffer, (size_t)n);
                else if (n < 0 && errno == EAGAIN && !r->event.eof_forced)
                    return;
                else if (n <= 0) {
                    r->ended = true;
                    fdevent_remove_interest(&r->event, EV_READ);
                }
            },
            &reader);
        fdevent_add_interest(&reader.event, EV_READ);
        double deadline = now_seconds() + 10;
        while (!(reader.ended && reader.event.eof_forced) && now_seconds() < deadline)
            (void)fdevent_run_once();
        EXPECT_TRUE(reader.event.eof_forced);
        fdevent_unregister(&reader.event);
        return reader.output;
    }

  protected:
    std::string dir_;
    std::string printer_;
};

TEST_F(Subprocess, ShellArguments) {
    use_argument_printer();
    int master = create_subproc_thread("ls /sdcard");
    ASSERT_GE(master, 0);
    EXPECT_EQ(fcntl(master, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    EXPECT_EQ(run_to_exit(master), "[-c][ls /sdcard]");

    master = create_subproc_thread(nullptr);
    ASSERT_GE(master, 0);
    EXPECT_EQ(run_to_exit(master), "[-]");
}

// The command's output arrives through the terminal (newlines as the
// terminal translates them) and its end through the notification channel.
TEST_F(Subprocess, OutputAndExitOnTheTerminal) {
    services_set_shell_for_test("/bin/sh");
    int master = create_subproc_thread("echo hello; tty >/dev/null && echo terminal; exit 3");
    ASSERT_GE(master, 0);
    EXPECT_EQ(run_to_exit(master), "hello\r\nterminal\r\n");
}

TEST_F(Subprocess, MissingShellIsLogged) {
    LogCapture log;
    services_set_shell_for_test("/nonexistent/sh");
    int master = create_subproc_thread("true");
    ASSERT_GE(master, 0);
    EXPECT_EQ(run_to_exit(master), "");
    EXPECT_NE(log.text().find("- exec '/nonexistent/sh' failed : 2, No such file or directory"),
              std::string::npos)
        << log.text();
}

} // namespace

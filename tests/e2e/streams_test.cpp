// End-to-end tests of streams and services over the emulated USB link: the
// shell on the phone's pseudo-terminal, flow control and closing, refused
// names, the connections, recovery's update upload, and the services that
// reboot the phone or restart the daemon (played with the wex tool).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "phone.h"
#include "usb_host.h"

namespace {

CommandResult wex(const Phone &phone, const std::vector<std::string> &args,
                  const std::string &input = "") {
    std::vector<std::string> argv = {WEX_BIN, "-u", phone.info("usb"), "--identity",
                                     phone.info("identity_key")};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_command(argv, input);
}

// One stream as a test plays its host end.
struct Stream {
    wex_conn *c;
    uint32_t local = 0;  // the host's id
    uint32_t remote = 0; // the phone's id
};

// Opens `name` (sent with its NUL) as host id `id`; the phone's answer.
wex_packet open_stream(wex_conn *c, uint32_t id, const std::string &name, Stream *s) {
    wex_packet p = {};
    EXPECT_TRUE(send_text(c, A_OPEN, id, 0, name + '\0'));
    // Packets of streams that ended before are passed over.
    for (int i = 0; i < 100; i++) {
        if (!next_packet(c, &p)) break;
        if (p.msg.arg1 == id && (p.msg.command == A_OKAY || p.msg.command == A_CLSE)) break;
    }
    s->c = c;
    s->local = id;
    s->remote = p.msg.command == A_OKAY ? p.msg.arg0 : 0;
    return p;
}

// Reads the stream's output, acknowledging each "WRTE", until "CLSE" or
// until `until` appears in it (when not empty). `closed` tells which.
std::string read_output(Stream &s, bool *closed, const std::string &until = "") {
    std::string out;
    *closed = false;
    wex_packet p;
    for (int i = 0; i < 100000; i++) {
        if (!next_packet(s.c, &p)) break;
        if (p.msg.arg1 != s.local) continue;
        if (p.msg.command == A_CLSE) {
            EXPECT_EQ(p.msg.arg0, 0u); // the phone closed it
            *closed = true;
            break;
        }
        if (p.msg.command != A_WRTE) continue;
        EXPECT_EQ(p.msg.arg0, s.remote);
        out += payload(p);
        EXPECT_TRUE(send_text(s.c, A_OKAY, s.local, s.remote, ""));
        if (!until.empty() && out.find(until) != std::string::npos) break;
    }
    return out;
}

// Sends `data` in packets of at most MAX_PAYLOAD bytes, each after the
// previous one's "OKAY". Output that arrives meanwhile is acknowledged and
// added to `*output` when given.
void write_stream(Stream &s, const std::string &data, std::string *output = nullptr) {
    size_t at = 0;
    do {
        size_t n = std::min(data.size() - at, (size_t)MAX_PAYLOAD);
        ASSERT_TRUE(send_text(s.c, A_WRTE, s.local, s.remote, data.substr(at, n)));
        wex_packet p;
        ASSERT_TRUE(next_packet(s.c, &p));
        for (int i = 0; i < 1000 && output != nullptr && p.msg.command == A_WRTE; i++) {
            *output += payload(p);
            ASSERT_TRUE(send_text(s.c, A_OKAY, s.local, s.remote, ""));
            ASSERT_TRUE(next_packet(s.c, &p));
        }
        ASSERT_EQ(p.msg.command, A_OKAY);
        EXPECT_EQ(p.msg.arg0, s.remote);
        EXPECT_EQ(p.msg.arg1, s.local);
        at += n;
    } while (at < data.size());
}

// The phone answers the packets of one link in order: after packets that
// must get no answer, a refused "OPEN" shows that nothing came before its
// "CLSE".
void expect_no_answer_before_probe(wex_conn *c, uint32_t probe_id) {
    ASSERT_TRUE(send_text(c, A_OPEN, probe_id, 0, std::string("nosuch:", 8)));
    wex_packet p;
    ASSERT_TRUE(next_packet(c, &p));
    EXPECT_EQ(p.msg.command, A_CLSE);
    EXPECT_EQ(p.msg.arg0, 0u);
    EXPECT_EQ(p.msg.arg1, probe_id);
}

std::string record(const Phone &phone, const std::string &name) {
    return read_file(phone.info("run") + "/" + name);
}

TEST_F(PhoneTest, ShellCommandOutputThenClose) {
    ASSERT_TRUE(phone.start());
    CommandResult r = wex(phone, {"shell", "echo", "hello;", "tty"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.rfind("hello\r\n/dev/pts/", 0), 0u) << r.out;

    wex_conn *c = usb_connect(phone);
    ASSERT_NE(c, nullptr);
    // A child that ignores the hang-up keeps the terminal open; the stream
    // still closes after the shell's last output.
    Stream s;
    ASSERT_EQ(open_stream(c, 1, "shell:trap '' HUP; sleep 30 & echo pid=$!", &s).msg.command,
              A_OKAY);
    EXPECT_GE(s.remote, 1u);
    bool closed = false;
    std::string out = read_output(s, &closed);
    EXPECT_TRUE(closed);
    ASSERT_EQ(out.rfind("pid=", 0), 0u) << out;
    std::string pid = out.substr(4, out.find('\r') - 4);
    EXPECT_EQ(phone.device({"kill", "-9", pid}).status, 0) << "the child was gone already";
    wex_close(c);
}

TEST_F(PhoneTest, InteractiveShell) {
    ASSERT_TRUE(phone.start());
    // Without a terminal on standard input, wex passes the input on and
    // ends it with an end-of-file character.
    CommandResult r = wex(phone, {"shell"}, "echo $((6 * 7))\n");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("42\r\n"), std::string::npos) << r.out;

    wex_conn *c = usb_connect(phone);
    ASSERT_NE(c, nullptr);
    Stream s;
    ASSERT_EQ(open_stream(c, 1, "shell:", &s).msg.command, A_OKAY);
    std::string out;
    write_stream(s, "echo $((6 * 7)); exit\n", &out);
    bool closed = false;
    out += read_output(s, &closed);
    EXPECT_TRUE(closed);
    EXPECT_NE(out.find("42\r\n"), std::string::npos) << out;
    wex_close(c);
}

// Sizes around one packet, in both directions through a shell stream.
TEST_F(PhoneTest, PayloadSizesThroughAShell) {
    ASSERT_TRUE(phone.start());
    wex_conn *c = usb_connect(phone);
    ASSERT_NE(c, nullptr);
    uint32_t id = 1;
    for (size_t size : {size_t(0), size_t(1), size_t(4095), size_t(4096), size_t(4097)}) {
        SCOPED_TRACE(size);
        std::string n = std::to_string(size);
        Stream out;
        ASSERT_EQ(open_stream(c, id++, "shell:head -c " + n + " /dev/zero | tr '\\0' x", &out)
                      .msg.command,
                  A_OKAY);
        bool closed = false;
        EXPECT_EQ(read_output(out, &closed), std::string(size, 'x'));
        EXPECT_TRUE(closed);

        // The service reads one byte more, sent last, so that even the
        // empty packet reaches a reader.
        Stream in;
        std::string file = "/data/local/tmp/in" + n;
        ASSERT_EQ(open_stream(c, id++,
                              "shell:stty raw -echo; echo ready; head -c " +
                                  std::to_string(size + 1) + " >" + file + "; echo done",
                              &in)
                      .msg.command,
                  A_OKAY);
        EXPECT_NE(read_output(in, &closed, "ready").find("ready"), std::string::npos);
        std::string data(size, 0);
        for (size_t i = 0; i < size; i++)
            data[i] = (char)('a' + i % 26);
        write_stream(in, data);
        write_stream(in, "!");
        EXPECT_NE(read_output(in, &closed).find("done"), std::string::npos);
        EXPECT_TRUE(closed);
        EXPECT_EQ(read_file(phone.path(file)), data + "!");
    }
    wex_close(c);
}

// Sends full packets to a service that does not read until one is not
// acknowledged: the phone has queued it. The bound on each wait only
// decides when to stop sending.
::testing::AssertionResult fill_until_queued(Stream &s) {
    std::string chunk(MAX_PAYLOAD, 'q');
    for (int i = 0; i < 256; i++) {
        if (!send_text(s.c, A_WRTE, s.local, s.remote, chunk))
            return ::testing::AssertionFailure() << "send failed";
        wex_packet p;
        int r = wex_recv(s.c, &p, 2000);
        if (r == 1 && p.msg.command == A_OKAY) continue;
        if (r < 0 && errno == ETIMEDOUT) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "unexpected answer " << r;
    }
    return ::testing::AssertionFailure() << "every packet was taken at once";
}

// A "WRTE" the service cannot take at once is acknowledged only once the
// service has read it.
TEST_F(PhoneTest, QueuedWriteIsAcknowledgedAfterDraining) {
    ASSERT_TRUE(phone.start());
    wex_conn *c = usb_connect(phone);
    ASSERT_NE(c, nullptr);
    Stream s;
    ASSERT_EQ(open_stream(c, 1,
                          "shell:stty raw -echo; echo ready; "
                          "while [ ! -e /data/local/tmp/go ]; do sleep 0.05; done; "
                          "exec cat >/dev/null",
                          &s)
                  .msg.command,
              A_OKAY);
    bool closed = false;
    ASSERT_NE(read_output(s, &closed, "ready").find("ready"), std::string::npos);
    ASSERT_TRUE(fill_until_queued(s));

    ASSERT_EQ(phone.device({"touch", "/data/local/tmp/go"}).status, 0);
    wex_packet p;
    ASSERT_TRUE(next_packet(c, &p));
    EXPECT_EQ(p.msg.command, A_OKAY);
    EXPECT_EQ(p.msg.arg0, s.remote);
    EXPECT_EQ(p.msg.arg1, s.local);
    write_stream(s, "more");
    wex_close(c);
}

// A host "CLSE" while the phone still holds data for the service: the
// answer is "CLSE" with arg0 0 at once, and the id is gone.
TEST_F(PhoneTest, HostCloseWithQueuedInput) {
    ASSERT_TRUE(phone.start());
    wex_conn *c = usb_connect(phone);
    ASSERT_NE(c, nullptr);
    Stream s;
    ASSERT_EQ(open_stream(c, 1, "shell:stty raw -echo; echo ready; exec sleep 30", &s).msg.command,
              A_OKAY);
    bool closed = false;
    ASSERT_NE(read_output(s, &closed, "ready").find("ready"), std::string::npos);
    ASSERT_TRUE(fill_until_queued(s));

    ASSERT_TRUE(send_text(c, A_CLSE, s.local, s.remote, ""));
    wex_packet p;
    ASSERT_TRUE(next_packet(c, &p));
    EXPECT_EQ(p.msg.command, A_CLSE);
    EXPECT_EQ(p.msg.arg0, 0u);
    EXPECT_EQ(p.msg.arg1, s.local);
    // Its id no longer resolves.
    ASSERT_TRUE(send_text(c, A_WRTE, s.local, s.remote, "late"));
    ASSERT_TRUE(send_text(c, A_OKAY, s.local, s.remote, ""));
    expect_no_answer_before_probe(c, 50);
    wex_close(c);
}

TEST_F(PhoneTest, StreamPacketsForUnknownIdsAreIgnored) {
    ASSERT_TRUE(phone.start());
    wex_conn *c = usb_connect(phone);
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(send_text(c, A_WRTE, 9, 999, "data"));
    ASSERT_TRUE(send_text(c, A_OKAY, 9, 999, ""));
    ASSERT_TRUE(send_text(c, A_CLSE, 9, 999, ""));
    ASSERT_TRUE(send_text(c, A_CLSE, 9, 0, ""));
    expect_no_answer_before_probe(c, 10);
    wex_close(c);
}

// Names the phone refuses: "CLSE" with arg0 0 and the host's id.
TEST_F(PhoneTest, RefusedNames) {
    ASSERT_TRUE(phone.start());
    wex_conn *c = usb_connect(phone);
    ASSERT_NE(c, nullptr);
    const std::string refused[] = {
        std::string("shell:", 6), // no NUL: the ':' is overwritten
        std::string("tcp:host:5555", 14),
        std::string("getpropertyfoo", 15),
        std::string("recover:5", 10), // not in recovery mode
        std::string("localreserved:nothing-here", 27),
    };
    uint32_t id = 20;
    for (const std::string &name : refused) {
        ASSERT_TRUE(send_text(c, A_OPEN, id, 0, name));
        wex_packet p;
        ASSERT_TRUE(next_packet(c, &p));
        EXPECT_EQ(p.msg.command, A_CLSE) << name;
        EXPECT_EQ(p.msg.arg0, 0u) << name;
        EXPECT_EQ(p.msg.arg1, id) << name;
        id++;
    }
    wex_close(c);
}

// "localreserved:x" and "local:x" reach the socket x of the phone's
// /dev/socket; data flows both ways.
TEST_F(PhoneTest, ReservedLocalSockets) {
    ASSERT_TRUE(phone.start());
    std::string path = phone.info("run") + "/socket/x";
    int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    ASSERT_LT(path.size(), sizeof(address.sun_path));
    strcpy(address.sun_path, path.c_str());
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof(address)), 0);
    ASSERT_EQ(listen(listener, 4), 0);

    wex_conn *c = usb_connect(phone);
    ASSERT_NE(c, nullptr);
    uint32_t id = 1;
    for (const char *name : {"localreserved:x", "local:x"}) {
        SCOPED_TRACE(name);
        Stream s;
        ASSERT_EQ(open_stream(c, id++, name, &s).msg.command, A_OKAY);
        int peer = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        ASSERT_GE(peer, 0);
        write_stream(s, "to-service");
        char buffer[32] = {};
        EXPECT_EQ(read(peer, buffer, sizeof(buffer)), 10);
        EXPECT_STREQ(buffer, "to-service");
        ASSERT_EQ(write(peer, "to-host", 7), 7);
        close(peer);
        bool closed = false;
        EXPECT_EQ(read_output(s, &closed), "to-host");
        EXPECT_TRUE(closed);
    }
    close(listener);
    wex_close(c);
}

TEST_F(PhoneTest, RecoverWritesTheUpdateInRecoveryMode) {
    PhoneOptions options;
    options.recovery = true;
    ASSERT_TRUE(phone.start(options));
    wex_conn *c = usb_connect(phone);
    ASSERT_NE(c, nullptr);
    Stream s;
    ASSERT_EQ(open_stream(c, 1, "recover:5000", &s).msg.command, A_OKAY);
    std::string data(5000, 0);
    for (size_t i = 0; i < data.size(); i++)
        data[i] = (char)(i * 7);
    write_stream(s, data);
    bool closed = false;
    EXPECT_EQ(read_output(s, &closed), "OKAY");
    EXPECT_TRUE(closed);
    EXPECT_EQ(read_file(phone.path("/tmp/update")), data);
    EXPECT_TRUE(
        wait_until([&] { return access(phone.path("/tmp/update.begin").c_str(), F_OK) == 0; }));
    wex_close(c);
}

// The mode services answer, set their property and end the daemon with
// status 1 when the stream closes; init starts it again.
TEST_F(PhoneTest, ModeServicesRestartTheDaemon) {
    ASSERT_TRUE(phone.start());
    struct Case {
        std::vector<std::string> args;
        const char *reply;
        const char *property;
        const char *value;
    } cases[] = {
        {{"usb"}, "restarting in USB mode\n", "service.adb.tcp.port", "0"},
        {{"tcpip", "5555"}, "restarting in TCP mode port: 5555\n", "service.wex.tcp.port", "5555"},
        // wex refuses such a port itself; the daemon's answer is played raw.
        {{"tcpip:abc"}, "invalid port\n", nullptr, nullptr},
    };
    int exits = 0;
    for (const Case &k : cases) {
        SCOPED_TRACE(k.args[0]);
        ASSERT_GT(phone.wait_for_daemon_idle(), 0);
        if (k.args[0].find(':') != std::string::npos) {
            wex_conn *c = usb_connect(phone);
            ASSERT_NE(c, nullptr);
            Stream s;
            EXPECT_EQ(open_stream(c, 1, k.args[0], &s).msg.command, A_OKAY);
            // The daemon ends right after its answer: nothing is acknowledged,
            // and the answer is read until the stream or the link ends.
            std::string reply;
            wex_packet p;
            for (int i = 0; i < 100 && next_packet(c, &p); i++) {
                if (p.msg.arg1 != s.local) continue;
                if (p.msg.command == A_WRTE) reply += payload(p);
                if (p.msg.command == A_CLSE) break;
            }
            EXPECT_EQ(reply, k.reply);
            wex_close(c);
        } else {
            CommandResult r = wex(phone, k.args);
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.out, k.reply);
        }
        if (k.property != nullptr) {
            EXPECT_EQ(phone.getprop(k.property), k.value);
        }
        exits++;
        EXPECT_TRUE(wait_until([&] {
            std::string e = record(phone, "exits");
            size_t n = 0;
            for (size_t at = e.find(" exit 1\n"); at != std::string::npos;
                 at = e.find(" exit 1\n", at + 1))
                n++;
            return (int)n == exits;
        })) << record(phone, "exits");
    }
    // As root, "root:" answers and the daemon stays.
    int pid = phone.wait_for_daemon_idle();
    ASSERT_GT(pid, 0);
    // A port that is no port is a usage error of wex: the phone is not asked.
    CommandResult refused = wex(phone, {"tcpip", "abc"});
    EXPECT_EQ(refused.status, 2);
    EXPECT_EQ(phone.daemon_pid(), pid);
    CommandResult r = wex(phone, {"root"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "adbd is already running as root\n");
    EXPECT_EQ(phone.wait_for_daemon_idle(), pid);
    wex_close(usb_connect(phone)); // still serving
    EXPECT_EQ(phone.daemon_pid(), pid);
}

TEST_F(PhoneTest, RebootUnmountsAndPassesTheReason) {
    ASSERT_TRUE(phone.start());
    CommandResult r = wex(phone, {"reboot", "bootloader"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(record(phone, "vdc"), "volume unmount /sdcard force\n");
    EXPECT_TRUE(wait_until([&] { return record(phone, "reboots") == "bootloader\n"; }))
        << record(phone, "reboots");
}

// A connection to a PC port forwarded by wex reaches a TCP server on the
// phone's loopback, and its data makes the round trip.
TEST_F(PhoneTest, ForwardCarriesATcpConnection) {
    ASSERT_TRUE(phone.start());
    const char *server = "import socket\n"
                         "s = socket.socket()\n"
                         "s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
                         "s.bind(('127.0.0.1', 7100))\n"
                         "s.listen(1)\n"
                         "open('/data/local/tmp/listening', 'w').close()\n"
                         "s.settimeout(30)\n"
                         "c, _ = s.accept()\n"
                         "c.sendall(c.recv(100).upper())\n"
                         "c.close()\n";
    ASSERT_EQ(phone
                  .device({"sh", "-c",
                           std::string("/usr/bin/python3 -c \"") + server +
                               "\" >/dev/null 2>&1 </dev/null &"})
                  .status,
              0);
    ASSERT_TRUE(wait_until(
        [&] { return access(phone.path("/data/local/tmp/listening").c_str(), F_OK) == 0; }));

    // A free port on the PC's loopback.
    int probe = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    ASSERT_EQ(bind(probe, reinterpret_cast<sockaddr *>(&address), length), 0);
    ASSERT_EQ(getsockname(probe, reinterpret_cast<sockaddr *>(&address), &length), 0);
    close(probe);
    std::string port = std::to_string(ntohs(address.sin_port));

    std::string usb = phone.info("usb"), key = phone.info("identity_key");
    std::string local = "tcp:" + port;
    const char *argv[] = {WEX_BIN,   "-u",          usb.c_str(), "--identity", key.c_str(),
                          "forward", local.c_str(), "tcp:7100",  nullptr};
    pid_t wex_pid = -1;
    ASSERT_EQ(posix_spawn(&wex_pid, WEX_BIN, nullptr, nullptr, const_cast<char **>(argv), environ),
              0);

    int fd = -1;
    ASSERT_TRUE(wait_until([&] {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) == 0) return true;
        close(fd);
        return false;
    }));
    timeval bound = {10, 0};
    ASSERT_EQ(setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof(bound)), 0);
    ASSERT_EQ(write(fd, "hello", 5), 5);
    std::string answer;
    char buffer[64];
    for (int i = 0; i < 100; i++) {
        ssize_t n = read(fd, buffer, sizeof(buffer));
        if (n <= 0) break;
        answer.append(buffer, (size_t)n);
    }
    EXPECT_EQ(answer, "HELLO");
    close(fd);
    kill(wex_pid, SIGTERM);
    int status;
    waitpid(wex_pid, &status, 0);
}

// On a terminal, `wex shell` runs an interactive session in raw mode and
// gives the terminal back as it found it.
TEST_F(PhoneTest, InteractiveShellOnATerminalRestoresIt) {
    ASSERT_TRUE(phone.start());
    int master = -1, slave = -1;
    // The phone's terminal gets this size and the PC's TERM.
    winsize size = {};
    size.ws_row = 33;
    size.ws_col = 101;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, &size), 0);
    setenv("TERM", "vt220", 1);
    termios before;
    ASSERT_EQ(tcgetattr(slave, &before), 0);

    std::string usb = phone.info("usb"), key = phone.info("identity_key");
    const char *argv[] = {WEX_BIN, "-u", usb.c_str(), "--identity", key.c_str(), "shell", nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (int fd = 0; fd < 3; fd++)
        posix_spawn_file_actions_adddup2(&actions, slave, fd);
    pid_t wex_pid = -1;
    ASSERT_EQ(posix_spawn(&wex_pid, WEX_BIN, &actions, nullptr, const_cast<char **>(argv), environ),
              0);
    posix_spawn_file_actions_destroy(&actions);

    // Typed keys go out as they are: Return is a carriage return.
    std::string seen;
    const char typed[] = "echo $((6 * 7)); stty size; echo T=$TERM\r";
    ASSERT_TRUE(wait_until([&] {
        (void)!write(master, typed, sizeof(typed) - 1);
        pollfd pfd = {master, POLLIN, 0};
        char buffer[256];
        while (poll(&pfd, 1, 200) == 1) {
            ssize_t n = read(master, buffer, sizeof(buffer));
            if (n <= 0) break;
            seen.append(buffer, (size_t)n);
        }
        return seen.find("T=vt220\r\n") != std::string::npos;
    })) << seen;
    EXPECT_NE(seen.find("42\r\n33 101\r\nT=vt220\r\n"), std::string::npos) << seen;
    ASSERT_EQ(write(master, "exit\r", 5), 5);
    int status = -1;
    ASSERT_TRUE(wait_until([&] { return waitpid(wex_pid, &status, WNOHANG) == wex_pid; }));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    termios after;
    ASSERT_EQ(tcgetattr(slave, &after), 0);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    EXPECT_EQ(after.c_oflag, before.c_oflag);
    close(master);
    close(slave);
}

} // namespace

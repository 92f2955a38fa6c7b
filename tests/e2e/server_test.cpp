// The wex host server on emulated phones: many commands sharing one USB
// link, the phone list and -s, commands and servers that die mid-transfer,
// and the exit status of `wex shell`.
//
// Each test gets a server of its own: its socket lies in the phone's state
// directory, and the server is ended after the test.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>
#include <limits.h>

#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "phone.h"

namespace {

class ServerTest : public PhoneTest {
  protected:
    void SetUp() override {
        PhoneTest::SetUp();
        ASSERT_TRUE(phone.start());
        unsetenv("WEX_NO_SERVER");
        socket_ = phone.state() + "/wex-server/server.sock";
        setenv("WEX_SERVER_SOCKET", socket_.c_str(), 1);
        local_ = phone.state() + "/pc";
        ASSERT_EQ(mkdir(local_.c_str(), 0700), 0);
    }
    void TearDown() override {
        run_command({WEX_BIN, "kill-server"});
        unsetenv("WEX_SERVER_SOCKET");
        PhoneTest::TearDown();
    }

    // wex with the phone's USB link and key.
    CommandResult wex(const Phone &p, std::vector<std::string> args) {
        args.insert(args.begin(),
                    {WEX_BIN, "-u", p.info("usb"), "--identity", p.info("identity_key")});
        return run_command(args);
    }
    CommandResult wex(std::vector<std::string> args) { return wex(phone, std::move(args)); }

    // The server's pid, from the line its log starts with.
    int server_pid() {
        std::smatch m;
        std::string log = read_file(socket_ + ".log");
        std::regex re("\\(pid ([0-9]+)\\)");
        return std::regex_search(log, m, re) ? std::stoi(m[1]) : -1;
    }

    // Whether a temporary file of a push lies in the phone's /sdcard.
    // True while the daemon holds a pushed file that is not in place yet:
    // an unnamed temporary file, or a named one where the file system has
    // no unnamed ones.
    bool push_in_progress() {
        int pid = phone.daemon_pid();
        if (pid <= 0) return false;
        std::string dir = "/proc/" + std::to_string(pid) + "/fd";
        DIR *fds = opendir(dir.c_str());
        if (fds == nullptr) return false;
        bool found = false;
        while (dirent *e = readdir(fds)) {
            char target[PATH_MAX];
            ssize_t n = readlink((dir + "/" + e->d_name).c_str(), target, sizeof(target) - 1);
            if (n <= 0) continue;
            target[n] = 0;
            if (strstr(target, "(deleted)") != nullptr || strstr(target, ".tmp") != nullptr)
                found = true;
        }
        closedir(fds);
        return found;
    }

    std::string socket_;
    std::string local_;
};

bool write_file(const std::string &path, const std::string &data) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    bool ok = write(fd, data.data(), data.size()) == (ssize_t)data.size();
    return close(fd) == 0 && ok;
}

std::string pattern(size_t size, unsigned seed) {
    std::string data(size, '\0');
    for (size_t i = 0; i < size; i++)
        data[i] = (char)((i * 131 + seed * 7 + i / 4096) & 0xFF);
    return data;
}

// A file of `size` bytes that takes no disk space.
bool make_sparse(const std::string &path, off_t size) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    bool ok = ftruncate(fd, size) == 0 && pwrite(fd, "end", 3, size - 3) == 3;
    return close(fd) == 0 && ok;
}

// Starts a TCP server on the phone's loopback that answers the first line
// it gets in upper case; returns once it listens.
bool start_upper_server(const Phone &phone, int port) {
    std::string server = "import socket\n"
                         "s = socket.socket()\n"
                         "s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
                         "s.bind(('127.0.0.1', " +
                         std::to_string(port) +
                         "))\n"
                         "s.listen(1)\n"
                         "open('/data/local/tmp/listening', 'w').close()\n"
                         "s.settimeout(30)\n"
                         "c, _ = s.accept()\n"
                         "c.sendall(c.recv(100).upper())\n"
                         "c.close()\n";
    if (phone
            .device(
                {"sh", "-c", "/usr/bin/python3 -c \"" + server + "\" >/dev/null 2>&1 </dev/null &"})
            .status != 0)
        return false;
    return wait_until(
        [&] { return access(phone.path("/data/local/tmp/listening").c_str(), F_OK) == 0; });
}

// A free port on the PC's loopback.
int free_port() {
    int probe = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    int port = -1;
    if (bind(probe, reinterpret_cast<sockaddr *>(&address), length) == 0 &&
        getsockname(probe, reinterpret_cast<sockaddr *>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    close(probe);
    return port;
}

// Sends `text` to the PC's port and returns what comes back until the far
// end closes (at most 10 s).
std::string exchange(int port, const std::string &text) {
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons((uint16_t)port);
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0) {
        close(fd);
        return "(no connection)";
    }
    timeval bound = {10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof(bound));
    std::string answer;
    if (write(fd, text.data(), text.size()) == (ssize_t)text.size()) {
        char buffer[256];
        for (int i = 0; i < 100; i++) {
            ssize_t n = read(fd, buffer, sizeof(buffer));
            if (n <= 0) break;
            answer.append(buffer, (size_t)n);
        }
    }
    close(fd);
    return answer;
}

// Two shells, a push and a forward carrying data run at once on one phone
// over its one USB link, and the link is held by the server throughout.
TEST_F(ServerTest, FourCommandsShareOneUsbLink) {
    ASSERT_TRUE(start_upper_server(phone, 7100));
    std::string data = pattern(12 << 20, 3);
    ASSERT_TRUE(write_file(local_ + "/f", data));
    int port = free_port();
    ASSERT_GT(port, 0);
    ASSERT_EQ(wex({"get-state"}).out, "device\n"); // the server holds the phone from here

    const char *loop = "for i in 1 2 3 4 5 6; do echo $1$i; sleep 0.2; done";
    CommandResult shell_a, shell_b, push, forward;
    std::string answer;
    std::vector<std::thread> threads;
    threads.emplace_back([&] { shell_a = wex({"shell", std::string("set -- a; ") + loop}); });
    threads.emplace_back([&] { shell_b = wex({"shell", std::string("set -- b; ") + loop}); });
    threads.emplace_back([&] { push = wex({"push", local_ + "/f", "/sdcard/f"}); });
    threads.emplace_back([&] {
        forward = wex({"forward", "tcp:" + std::to_string(port), "tcp:7100"});
        if (forward.status == 0) answer = exchange(port, "hello\n");
    });
    for (std::thread &t : threads)
        t.join();

    EXPECT_EQ(shell_a.status, 0) << shell_a.err;
    EXPECT_EQ(shell_a.out, "a1\r\na2\r\na3\r\na4\r\na5\r\na6\r\n");
    EXPECT_EQ(shell_b.status, 0) << shell_b.err;
    EXPECT_EQ(shell_b.out, "b1\r\nb2\r\nb3\r\nb4\r\nb5\r\nb6\r\n");
    EXPECT_EQ(push.status, 0) << push.err;
    EXPECT_TRUE(read_file(phone.path("/sdcard/f")) == data);
    EXPECT_EQ(forward.status, 0) << forward.err;
    EXPECT_EQ(answer, "HELLO\n");

    CommandResult listed = wex({"forward", "--list"});
    EXPECT_EQ(listed.out, phone.info("serial") + " tcp:" + std::to_string(port) + " tcp:7100\n");
    EXPECT_EQ(wex({"forward", "--remove", "tcp:" + std::to_string(port)}).status, 0);
    EXPECT_EQ(wex({"forward", "--list"}).out, "");
    EXPECT_EQ(exchange(port, "x"), "(no connection)");
    // The link stays with the server: a direct command is refused.
    CommandResult direct = wex({"--no-server", "get-state"});
    EXPECT_EQ(direct.status, 1);
    EXPECT_NE(direct.err.find("another host is attached"), std::string::npos) << direct.err;
}

// The server lists the phones it holds, -s picks one, and without -s a
// command with several phones fails naming them.
TEST_F(ServerTest, DevicesAndSerialPickAmongTwoPhones) {
    Phone second;
    ASSERT_TRUE(second.create());
    ASSERT_TRUE(second.start());
    std::string serial1 = phone.info("serial"), serial2 = second.info("serial");
    ASSERT_NE(serial1, serial2);
    ASSERT_EQ(wex(phone, {"get-state"}).status, 0);
    ASSERT_EQ(wex(second, {"get-state"}).status, 0);

    CommandResult devices = run_command({WEX_BIN, "devices"});
    ASSERT_EQ(devices.status, 0) << devices.err;
    std::vector<std::string> lines = {serial1 + "\tdevice\tusb " + phone.info("usb"),
                                      serial2 + "\tdevice\tusb " + second.info("usb")};
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(devices.out, lines[0] + "\n" + lines[1] + "\n");
    CommandResult full = run_command({WEX_BIN, "devices", "-l"});
    EXPECT_NE(full.out.find("\tusb " + phone.info("usb") + " version:9\n"), std::string::npos)
        << full.out;

    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out;
        std::string err; // a part of standard error
    };
    const Case cases[] = {
        {{"-s", serial1, "getprop", "ro.serialno"}, 0, serial1 + "\n", ""},
        {{"--serial=" + serial2, "getprop", "ro.serialno"}, 0, serial2 + "\n", ""},
        {{"-s", "NOSUCH", "get-state"}, 1, "", "no phone with the serial number NOSUCH"},
        {{"get-state"}, 1, "", "more than one phone; pick one with -s SERIAL"},
    };
    for (const Case &c : cases) {
        std::vector<std::string> argv = {WEX_BIN};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        CommandResult r = run_command(argv);
        EXPECT_EQ(r.status, c.status) << c.args[1] << r.err;
        EXPECT_EQ(r.out, c.out) << c.args[1];
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
        if (c.status != 0) {
            EXPECT_NE(r.err.find(serial1), std::string::npos) << r.err;
        }
    }

    // A phone that goes away leaves the list.
    ASSERT_TRUE(second.stop());
    std::string first = serial1 + "\tdevice\tusb " + phone.info("usb") + "\n";
    EXPECT_TRUE(wait_until([&] { return run_command({WEX_BIN, "devices"}).out == first; }, 15000));
    CommandResult one = run_command({WEX_BIN, "get-state"});
    EXPECT_EQ(one.out, "device\n") << one.err;
}

// A server watching a directory of USB links attaches to every phone whose
// link appears there with its own key; a phone that refuses the key is
// listed as unauthorized until a command names its link with the right one.
TEST_F(ServerTest, WatchedLinksAndAnUnauthorizedPhone) {
    Phone second;
    ASSERT_TRUE(second.create());
    ASSERT_TRUE(second.start());
    std::string links = phone.state() + "/links";
    ASSERT_EQ(mkdir(links.c_str(), 0700), 0);
    ASSERT_EQ(symlink(phone.info("usb").c_str(), (links + "/one").c_str()), 0);
    ASSERT_EQ(symlink(second.info("usb").c_str(), (links + "/two").c_str()), 0);
    CommandResult started =
        run_command({"env", "WEX_USB_DIR=" + links, "WEX_IDENTITY=" + phone.info("identity_key"),
                     WEX_BIN, "--timeout", "2", "start-server"});
    ASSERT_EQ(started.status, 0) << started.err;

    std::string usb2 = second.info("usb");
    std::vector<std::string> lines = {phone.info("serial") + "\tdevice\tusb " + phone.info("usb"),
                                      "usb " + usb2 + "\tunauthorized\tusb " + usb2};
    std::sort(lines.begin(), lines.end());
    std::string listed;
    EXPECT_TRUE(wait_until(
        [&] {
            listed = run_command({WEX_BIN, "devices"}).out;
            return listed == lines[0] + "\n" + lines[1] + "\n";
        },
        20000))
        << listed;

    CommandResult named = wex(second, {"get-state"});
    EXPECT_EQ(named.out, "device\n") << named.err;
    CommandResult by_serial = run_command({WEX_BIN, "-s", second.info("serial"), "get-state"});
    EXPECT_EQ(by_serial.out, "device\n") << by_serial.err;
}

// Over TCP, `connect` adds a phone to a server on the PC side of the
// phone's network, commands reach it there, and `disconnect` lets it go.
TEST_F(ServerTest, ConnectAndDisconnectOverTcp) {
    ASSERT_EQ(wex({"setprop", "wex.wireless.enable", "true"}).status, 0);
    ASSERT_EQ(run_command({WEX_BIN, "kill-server"}).status, 0); // it cannot reach the network
    std::string key = local_ + "/wireless";
    ASSERT_EQ(run_command({WEX_BIN, "keygen", "wireless", key}).status, 0);
    std::string address = phone.info("tcp"), serial = phone.info("serial");

    CommandResult connected = phone.exec({WEX_BIN, "--identity", phone.info("identity_key"),
                                          "--wireless-key", key, "connect", address});
    EXPECT_EQ(connected.status, 0) << connected.err;
    EXPECT_EQ(connected.out, "connected to tcp " + address + " (" + serial + ")\n");
    EXPECT_EQ(phone.exec({WEX_BIN, "devices"}).out, serial + "\tdevice\ttcp " + address + "\n");
    CommandResult shell = phone.exec({WEX_BIN, "shell", "echo over tcp; exit 6"});
    EXPECT_EQ(shell.status, 6) << shell.err;
    EXPECT_EQ(shell.out, "over tcp\r\n");
    EXPECT_EQ(phone.exec({WEX_BIN, "disconnect", address}).status, 0);
    EXPECT_EQ(phone.exec({WEX_BIN, "devices"}).out, "");
    CommandResult none = phone.exec({WEX_BIN, "disconnect", address});
    EXPECT_EQ(none.status, 1);
    EXPECT_NE(none.err.find("no such phone: " + address), std::string::npos) << none.err;
}

// A command killed in the middle of a push leaves the phone's old file as
// it was, and the server goes on serving others, transfers included.
TEST_F(ServerTest, CommandKilledMidPushKeepsTheOldFile) {
    ASSERT_TRUE(write_file(local_ + "/old", "old contents\n"));
    ASSERT_EQ(wex({"push", local_ + "/old", "/sdcard/victim"}).status, 0);
    ASSERT_TRUE(make_sparse(local_ + "/big", (off_t)1 << 30));

    std::string usb = phone.info("usb"), key = phone.info("identity_key");
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        execl(WEX_BIN, WEX_BIN, "-u", usb.c_str(), "--identity", key.c_str(), "push",
              (local_ + "/big").c_str(), "/sdcard/victim", (char *)nullptr);
        _exit(127);
    }
    bool started = wait_until([&] { return push_in_progress(); }, 10000);
    kill(pid, SIGKILL);
    int status;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(started);

    EXPECT_TRUE(wait_until([&] { return !push_in_progress(); }));
    EXPECT_EQ(read_file(phone.path("/sdcard/victim")), "old contents\n");
    CommandResult shell = wex({"shell", "echo still here"});
    EXPECT_EQ(shell.out, "still here\r\n") << shell.err;
    std::string data = pattern(300000, 5);
    ASSERT_TRUE(write_file(local_ + "/next", data));
    CommandResult pushed = wex({"push", local_ + "/next", "/sdcard/next"});
    EXPECT_EQ(pushed.status, 0) << pushed.err;
    CommandResult pulled = wex({"pull", "/sdcard/next", local_ + "/back"});
    EXPECT_EQ(pulled.status, 0) << pulled.err;
    EXPECT_TRUE(read_file(local_ + "/back") == data);
}

// A command killed while its shell runs has its stream closed on the
// phone: the shell's command ends there too, and the server serves others.
TEST_F(ServerTest, CommandKilledMidShellEndsItsShell) {
    std::string usb = phone.info("usb"), key = phone.info("identity_key");
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        execl(WEX_BIN, WEX_BIN, "-u", usb.c_str(), "--identity", key.c_str(), "shell",
              "echo $$ > /data/local/tmp/pid; exec sleep 60", (char *)nullptr);
        _exit(127);
    }
    std::string shell_pid;
    bool started = wait_until([&] {
        shell_pid = read_file(phone.path("/data/local/tmp/pid"));
        return !shell_pid.empty() && shell_pid.back() == '\n';
    });
    kill(pid, SIGKILL);
    int status;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(started);
    shell_pid.pop_back();
    EXPECT_TRUE(wait_until([&] {
        return phone.device({"kill", "-0", shell_pid}).status != 0;
    })) << "the phone's shell "
        << shell_pid << " still runs";
    EXPECT_EQ(wex({"shell", "echo next"}).out, "next\r\n");
}

// A server killed in the middle of a transfer lets go of the phone, and
// the next command starts a new server that reaches it.
TEST_F(ServerTest, ServerKilledMidTransferLeavesThePhoneToTheNext) {
    ASSERT_TRUE(make_sparse(local_ + "/big", (off_t)1 << 30));
    ASSERT_EQ(wex({"get-state"}).status, 0);
    int pid = server_pid();
    ASSERT_GT(pid, 0);
    std::thread push([&] { (void)wex({"push", local_ + "/big", "/sdcard/big"}); });
    bool started = wait_until([&] { return push_in_progress(); }, 10000);
    kill(pid, SIGKILL);
    push.join();
    ASSERT_TRUE(started);

    CommandResult state = wex({"get-state"});
    EXPECT_EQ(state.out, "device\n") << state.err;
    EXPECT_NE(server_pid(), pid);
    EXPECT_EQ(wex({"shell", "echo again"}).out, "again\r\n");
}

// `wex shell COMMAND` exits with the command's status, 255 when the stream
// ends before the status came, and passes output that looks like the
// status line through untouched.
TEST_F(ServerTest, ShellExitStatus) {
    struct Case {
        const char *command;
        int status;
        std::string out;
    };
    const Case cases[] = {
        {"true", 0, ""},
        {"false", 1, ""},
        {"echo out; exit 3", 3, "out\r\n"},
        {"kill -9 $PPID", 255, ""},
        {"printf 'a\\nWEX-STATUS-0123456789abcdef:5\\nb'", 0,
         "a\r\nWEX-STATUS-0123456789abcdef:5\r\nb"},
        {"printf 'no line end'", 0, "no line end"},
    };
    for (const Case &c : cases) {
        CommandResult r = wex({"shell", c.command});
        EXPECT_EQ(r.status, c.status) << c.command << ": " << r.err;
        EXPECT_EQ(r.out, c.out) << c.command;
    }
    // Without the server the same holds; -T keeps line ends as written. A
    // shell that cannot reach the phone (the server holds the link) is 255.
    CommandResult direct = wex({"--no-server", "shell", "-T", "printf 'x\\ny\\n'; exit 4"});
    EXPECT_EQ(direct.status, 255);
    ASSERT_EQ(run_command({WEX_BIN, "kill-server"}).status, 0);
    direct = wex({"--no-server", "shell", "-T", "printf 'x\\ny\\n'; exit 4"});
    EXPECT_EQ(direct.status, 4) << direct.err;
    EXPECT_EQ(direct.out, "x\ny\n");
}

} // namespace

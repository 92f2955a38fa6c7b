// The services as a hostile host (or a hostile phone) would try them: a
// connection service whose peer never accepts, symbolic links in storage, an
// unplug right after "OPEN" of "sync:", repeated wireless enables, a pull of
// a FIFO, a daemon killed half-way through a push, and names from a phone
// that would put a pulled file outside the local directory. Each case checks
// the sound behaviour, and that the daemon goes on serving.
#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "packet_format.h"
#include "phone.h"
#include "usb_host.h"
#include "wex_sync.h"

namespace {

std::string le32(uint32_t v) {
    uint8_t b[4];
    put_le32(b, v);
    return std::string(reinterpret_cast<char *>(b), 4);
}

std::string sync_record(const char *id, uint32_t value, const std::string &tail = "") {
    return std::string(id, 4) + le32(value) + tail;
}

bool write_file(const std::string &path, const std::string &data) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    bool ok = write(fd, data.data(), data.size()) == (ssize_t)data.size();
    close(fd);
    return ok;
}

std::vector<std::string> names_in(const std::string &dir) {
    std::vector<std::string> out;
    for (const auto &e : std::filesystem::directory_iterator(dir))
        out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// Sends "OPEN" of `service` as stream `id`.
bool open_stream(wex_conn *c, uint32_t id, const std::string &service) {
    return wex_send(c, A_OPEN, id, 0, service.c_str(), service.size() + 1) == 0;
}

// What the phone said on each host stream, packet by packet.
struct Streams {
    std::map<uint32_t, std::vector<uint32_t>> commands; // by host stream id
    std::map<uint32_t, std::string> data;
};

// Reads packets for at most `count` packets, acknowledging data, until
// `done` holds. Returns false on silence or a closed link.
template <typename F> bool read_until(wex_conn *c, Streams *s, F done, int count = 200) {
    for (int i = 0; i < count && !done(); i++) { // bounded
        wex_packet p;
        if (!next_packet(c, &p)) return false;
        uint32_t id = p.msg.arg1;
        s->commands[id].push_back(p.msg.command);
        if (p.msg.command == A_WRTE) {
            s->data[id] += payload(p);
            if (wex_send(c, A_OKAY, id, p.msg.arg0, nullptr, 0) != 0) return false;
        }
    }
    return done();
}

bool has(const Streams &s, uint32_t id, uint32_t command) {
    auto it = s.commands.find(id);
    return it != s.commands.end() &&
           std::find(it->second.begin(), it->second.end(), command) != it->second.end();
}

// A listening local socket at `path` (reached through its directory's
// descriptor, so that a long state directory still fits an address) with the
// given backlog; -1 on failure.
int listen_local(const std::string &path, int backlog) {
    std::filesystem::path p(path);
    int dir = open(p.parent_path().c_str(), O_PATH | O_CLOEXEC);
    if (dir < 0) return -1;
    std::string short_path = "/proc/self/fd/" + std::to_string(dir) + "/" + p.filename().string();
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    snprintf(address.sun_path, sizeof(address.sun_path), "%s", short_path.c_str());
    bool ok = bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) == 0 &&
              listen(fd, backlog) == 0;
    close(dir);
    if (!ok) {
        close(fd);
        return -1;
    }
    return fd;
}

// Connects to the listening socket at `path` without waiting; -1 on failure.
int connect_local(const std::string &path) {
    std::filesystem::path p(path);
    int dir = open(p.parent_path().c_str(), O_PATH | O_CLOEXEC);
    if (dir < 0) return -1;
    std::string short_path = "/proc/self/fd/" + std::to_string(dir) + "/" + p.filename().string();
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    snprintf(address.sun_path, sizeof(address.sun_path), "%s", short_path.c_str());
    int r = connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address));
    close(dir);
    if (r != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// A listener with a full backlog answers nothing to a new connection. The
// "OPEN" of a local socket to it must not stop the daemon: another stream on
// the same link is served meanwhile, and the "OPEN" is answered once the
// listener accepts. A socket that is not there is refused with "CLSE".
TEST_F(PhoneTest, ConnectionToAFullBacklogStopsNothingElse) {
    ASSERT_TRUE(phone.start());
    int listener = listen_local(phone.path("/data/local/tmp/full"), 0);
    ASSERT_GE(listener, 0);
    int filler = connect_local(phone.path("/data/local/tmp/full"));
    ASSERT_GE(filler, 0);

    wex_conn *c = usb_connect(phone);
    ASSERT_NE(c, nullptr);
    Streams s;
    ASSERT_TRUE(open_stream(c, 1, "localfilesystem:/data/local/tmp/full"));
    ASSERT_TRUE(open_stream(c, 2, "getversion:"));
    ASSERT_TRUE(open_stream(c, 3, "localfilesystem:/data/local/tmp/none"));
    bool others = read_until(c, &s, [&] { return has(s, 2, A_CLSE) && has(s, 3, A_CLSE); });
    // Whatever happened, the listener lets the first connection go now.
    int first = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    EXPECT_TRUE(others) << "another stream waited for the full listener";
    EXPECT_TRUE(has(s, 2, A_OKAY));
    EXPECT_FALSE(s.data[2].empty());
    EXPECT_FALSE(has(s, 3, A_OKAY));
    EXPECT_TRUE(s.commands[1].empty()) << "answered before the listener accepted";

    ASSERT_GE(first, 0);
    EXPECT_TRUE(read_until(c, &s, [&] { return has(s, 1, A_OKAY); }));
    int second = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    EXPECT_GE(second, 0);
    wex_close(c);
    for (int fd : {first, second, filler, listener})
        if (fd >= 0) close(fd);
}

// A symbolic link inside storage leads nowhere outside it: no push, mkdir,
// move or removal goes through it. Pushing a link itself (its target is only
// text) stays allowed, and so does replacing it.
TEST_F(PhoneTest, LinksInStorageLeadNowhereOutside) {
    ASSERT_TRUE(phone.start({.data_port = false}));
    ASSERT_EQ(symlink("/data/system", phone.path("/sdcard/esc").c_str()), 0);
    ASSERT_TRUE(write_file(phone.path("/data/system/victim"), "v"));
    ASSERT_TRUE(write_file(phone.path("/sdcard/keep"), "k"));
    std::vector<std::string> system_before = names_in(phone.path("/data/system"));

    wex_conn *conn = usb_connect(phone);
    ASSERT_NE(conn, nullptr);
    wex_sync_conn *carrier = wex_sync_conn_new(conn, kPacketWaitMs);
    struct Case {
        std::string service;
        int answer; // 0 "OKAY", 1 "FAIL"
    } cases[] = {
        {"mkdir:/sdcard/esc/made", 1},
        {"filerm:/sdcard/esc/victim", 1},
        {"filerm:/sdcard/esc/", 1},
        {"filemove:/sdcard/keep,/sdcard/esc", 1},
        {"filemove:/sdcard/esc/victim,/sdcard/got", 1},
        {"mkdir:/sdcard/inside", 0},
    };
    for (const Case &c : cases) {
        char err[512] = "";
        EXPECT_EQ(wex_sync_one_shot(carrier, c.service.c_str(), err, sizeof(err)), c.answer)
            << c.service << ": " << err;
    }
    char err[512] = "";
    wex_sync *sync = wex_sync_open(carrier, err, sizeof(err));
    ASSERT_NE(sync, nullptr) << err;
    int payload_fd = open(phone.path("/sdcard/keep").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(payload_fd, 0);
    EXPECT_NE(wex_sync_push_file(sync, payload_fd, 1, 0644, "/sdcard/esc/pwned", nullptr, nullptr,
                                 err, sizeof(err)),
              0);
    close(payload_fd);
    wex_sync_abort(sync);

    sync = wex_sync_open(carrier, err, sizeof(err));
    ASSERT_NE(sync, nullptr) << err;
    EXPECT_EQ(wex_sync_push_link(sync, "/data/system", "/sdcard/link", err, sizeof(err)), 0) << err;
    payload_fd = open(phone.path("/sdcard/keep").c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_EQ(wex_sync_push_file(sync, payload_fd, 1, 0644, "/sdcard/esc", nullptr, nullptr, err,
                                 sizeof(err)),
              0)
        << err;
    close(payload_fd);
    EXPECT_EQ(wex_sync_close(sync), 0);
    wex_sync_conn_free(carrier);
    wex_close(conn);

    EXPECT_EQ(names_in(phone.path("/data/system")), system_before);
    EXPECT_EQ(read_file(phone.path("/data/system/victim")), "v");
    char target[256] = "";
    EXPECT_GT(readlink(phone.path("/sdcard/link").c_str(), target, sizeof(target) - 1), 0);
    EXPECT_STREQ(target, "/data/system");
    struct stat st;
    ASSERT_EQ(lstat(phone.path("/sdcard/esc").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode)) << "the link itself was replaced";
}

// A host that opens "sync:" and unplugs at once, again and again: the
// service never reaches a Transport that has gone, and the daemon (the same
// process) serves the next host.
TEST_F(PhoneTest, UnplugRightAfterOpeningSync) {
    ASSERT_TRUE(phone.start());
    int pid = phone.wait_for_daemon_idle();
    ASSERT_GT(pid, 0);
    for (int i = 0; i < 20; i++) { // bounded
        wex_conn *c = usb_connect(phone);
        ASSERT_NE(c, nullptr);
        ASSERT_TRUE(open_stream(c, 1, "sync:"));
        wex_close(c);
    }
    wex_conn *c = usb_connect(phone);
    ASSERT_NE(c, nullptr);
    Streams s;
    ASSERT_TRUE(open_stream(c, 1, "getversion:"));
    EXPECT_TRUE(read_until(c, &s, [&] { return has(s, 1, A_CLSE); }));
    wex_close(c);
    EXPECT_EQ(phone.daemon_pid(), pid);
    EXPECT_EQ(phone.logcat().find("AddressSanitizer"), std::string::npos);
}

// Sets a property through the daemon's property service over USB.
bool set_property_over_usb(const Phone &phone, const std::string &name, const std::string &value) {
    wex_conn *c = usb_connect(phone);
    if (c == nullptr) return false;
    Streams s;
    bool closed = open_stream(c, 1, "setproperty:" + name + ":" + value) &&
                  read_until(c, &s, [&] { return has(s, 1, A_CLSE); });
    wex_close(c);
    return closed;
}

// Each "true" asks for the TCP listener again; one listener serves the port,
// and no other one retries its bind in the background.
TEST_F(PhoneTest, RepeatedWirelessEnableStartsOneListener) {
    ASSERT_TRUE(phone.start());
    for (int i = 0; i < 3; i++)
        ASSERT_TRUE(set_property_over_usb(phone, "wex.wireless.enable", "true"));
    ASSERT_TRUE(phone.wait_for_logcat("begin server_socket_thread, port = 6666"));
    // A second listener would have retried its bind by now.
    EXPECT_FALSE(phone.wait_for_logcat("cannot bind socket yet", 1, 2500));
    std::string log = phone.logcat();
    size_t listeners = 0;
    for (size_t at = 0; (at = log.find("begin server_socket_thread", at)) != std::string::npos;
         at++)
        listeners++;
    EXPECT_EQ(listeners, 1u);
}

// A pull of a FIFO is refused at once with a "FAIL", the stream goes on, and
// after the host unplugs the next one is served: no service thread waits on
// the FIFO holding the USB link.
TEST_F(PhoneTest, PullOfAFifoIsRefusedAndTheNextHostIsServed) {
    ASSERT_TRUE(phone.start());
    ASSERT_EQ(mkfifo(phone.path("/sdcard/fifo").c_str(), 0644), 0);
    ASSERT_TRUE(write_file(phone.path("/sdcard/plain"), "plain"));
    {
        wex_conn *conn = usb_connect(phone);
        ASSERT_NE(conn, nullptr);
        wex_sync_conn *carrier = wex_sync_conn_new(conn, kPacketWaitMs);
        char err[512] = "";
        wex_sync *sync = wex_sync_open(carrier, err, sizeof(err));
        ASSERT_NE(sync, nullptr) << err;
        for (const char *path : {"/sdcard/fifo"}) {
            int sink = open("/dev/null", O_WRONLY | O_CLOEXEC);
            uint64_t size = 0;
            err[0] = 0;
            EXPECT_EQ(
                wex_sync_pull_file(sync, path, sink, &size, nullptr, nullptr, err, sizeof(err)), 1)
                << path;
            EXPECT_STREQ(err, "not a regular file") << path;
            close(sink);
        }
        wex_sync_status status = {};
        EXPECT_EQ(wex_sync_stat(sync, "/sdcard/plain", &status, err, sizeof(err)), 0) << err;
        EXPECT_EQ(status.size, 5u);
        wex_sync_abort(sync);
        wex_sync_conn_free(carrier);
        wex_close(conn); // unplugged
    }
    // Unblock a daemon that would still wait in the FIFO's open, so the
    // phone can stop.
    auto release_fifo = [&] {
        int w = open(phone.path("/sdcard/fifo").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (w >= 0) close(w);
    };
    wex_conn *next = usb_connect(phone);
    release_fifo();
    ASSERT_NE(next, nullptr);
    Streams s;
    ASSERT_TRUE(open_stream(next, 1, "getversion:"));
    EXPECT_TRUE(read_until(next, &s, [&] { return has(s, 1, A_CLSE); }));
    wex_close(next);
}

// Number of entries in a /proc directory (a process's threads or
// descriptors), or -1.
int count_entries(const std::string &dir) {
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) return -1;
    int n = 0;
    for (dirent *e; (e = readdir(d)) != nullptr;)
        if (e->d_name[0] != '.') n++;
    closedir(d);
    return n;
}

// Over TCP the same pull is refused too, and once the host has gone the
// daemon is back to its threads and descriptors: nothing waits on the FIFO.
TEST_F(PhoneTest, PullOfAFifoOverTcpLeavesNothingBehind) {
    ASSERT_TRUE(phone.start());
    ASSERT_EQ(mkfifo(phone.path("/sdcard/fifo").c_str(), 0644), 0);
    char home[] = "/tmp/hostile_tcp.XXXXXX";
    ASSERT_NE(mkdtemp(home), nullptr);
    auto wex_tcp = [&](const std::vector<std::string> &args) {
        std::vector<std::string> argv = {"env",
                                         "-u",
                                         "WEX_WIRELESS_KEY",
                                         std::string("HOME=") + home,
                                         WEX_BIN,
                                         "-t",
                                         phone.info("tcp"),
                                         "--identity",
                                         phone.info("identity_key")};
        argv.insert(argv.end(), args.begin(), args.end());
        return phone.exec(argv);
    };
    ASSERT_TRUE(set_property_over_usb(phone, "wex.wireless.enable", "true"));
    ASSERT_TRUE(phone.wait_for_logcat("begin server_socket_thread"));
    // The first connection hands the host's key over.
    CommandResult first = wex_tcp({"get-state"});
    ASSERT_EQ(first.status, 0) << first.err;

    int pid = phone.daemon_pid();
    std::string proc = "/proc/" + std::to_string(pid);
    auto level = [&] {
        return std::make_pair(count_entries(proc + "/task"), count_entries(proc + "/fd"));
    };
    // Settled: the first host's Transport has gone.
    std::pair<int, int> before = level();
    (void)wait_until([&] {
        std::pair<int, int> now = level();
        bool same = now == before;
        before = now;
        return same;
    });
    CommandResult pulled = wex_tcp({"pull", "/sdcard/fifo", std::string(home) + "/fifo"});
    auto release_fifo = [&] {
        int w = open(phone.path("/sdcard/fifo").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (w >= 0) close(w);
    };
    bool back = wait_until([&] { return level() == before; });
    std::pair<int, int> after = level();
    release_fifo();
    EXPECT_EQ(pulled.status, 1);
    EXPECT_NE(pulled.err.find("not a regular file"), std::string::npos) << pulled.err;
    EXPECT_TRUE(back) << "threads " << before.first << " -> " << after.first << ", descriptors "
                      << before.second << " -> " << after.second;
    std::filesystem::remove_all(home);
}

// True when the process `pid` has a file open whose path contains `part`.
bool has_open_file(int pid, const std::string &part) {
    std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) return false;
    bool found = false;
    for (dirent *e; !found && (e = readdir(d)) != nullptr;) {
        char target[512];
        ssize_t n = readlink((dir + "/" + e->d_name).c_str(), target, sizeof(target) - 1);
        if (n <= 0) continue;
        target[n] = 0;
        found = strstr(target, part.c_str()) != nullptr;
    }
    closedir(d);
    return found;
}

// A daemon killed half-way through a push leaves nothing behind in the
// target's directory, and the next push to the target succeeds.
TEST_F(PhoneTest, KilledDaemonLeavesNoTemporaryFile) {
    ASSERT_TRUE(phone.start({.data_port = false}));
    ASSERT_EQ(mkdir(phone.path("/sdcard/in").c_str(), 0755), 0);
    ASSERT_TRUE(write_file(phone.path("/sdcard/in/big"), "old"));
    int pid = phone.wait_for_daemon_idle();
    ASSERT_GT(pid, 0);
    {
        wex_conn *conn = usb_connect(phone);
        ASSERT_NE(conn, nullptr);
        wex_sync_conn *carrier = wex_sync_conn_new(conn, kPacketWaitMs);
        char err[512] = "";
        wex_sync *sync = wex_sync_open(carrier, err, sizeof(err));
        ASSERT_NE(sync, nullptr) << err;
        std::string path = "/sdcard/in/big,0100644";
        std::string chunk(65536, 'x');
        std::string push = sync_record("SEND", (uint32_t)path.size(), path) +
                           sync_record("DATA", (uint32_t)chunk.size(), chunk);
        ASSERT_EQ(wex_sync_write(sync, push.data(), push.size()), 0);
        ASSERT_EQ(wex_sync_flush(sync), 0);
        // The push has begun once the daemon holds a file in the directory.
        EXPECT_TRUE(wait_until([&] { return has_open_file(pid, "/storage/emulated/0/in/"); }));
        ASSERT_EQ(kill(pid, SIGKILL), 0);
        wex_sync_abort(sync);
        wex_sync_conn_free(carrier);
        wex_close(conn);
    }
    ASSERT_TRUE(wait_until([&] {
        int now = phone.daemon_pid();
        return now > 0 && now != pid;
    }));
    ASSERT_GT(phone.wait_for_daemon_idle(), 0);
    EXPECT_EQ(names_in(phone.path("/sdcard/in")), std::vector<std::string>{"big"});
    EXPECT_EQ(read_file(phone.path("/sdcard/in/big")), "old");
}

// ---------------------------------------------------------------------------
// A hostile phone: `wex pull` against a stand-in on loopback TCP whose
// listing names entries that would land outside the local directory.

// Reads exactly `n` bytes; false at the end or after 10 s of silence.
bool read_exact(int fd, void *buf, size_t n) {
    uint8_t *p = static_cast<uint8_t *>(buf);
    while (n > 0) {
        pollfd pfd = {fd, POLLIN, 0};
        if (poll(&pfd, 1, 10000) != 1) return false;
        ssize_t r = read(fd, p, n);
        if (r <= 0) return false;
        p += r;
        n -= (size_t)r;
    }
    return true;
}

bool send_packet(int fd, uint32_t command, uint32_t arg0, uint32_t arg1, const std::string &data) {
    amessage msg = {};
    msg.command = command;
    msg.arg0 = arg0;
    msg.arg1 = arg1;
    msg.data_length = (uint32_t)data.size();
    amessage_seal(&msg, reinterpret_cast<const uint8_t *>(data.data()));
    uint8_t header[PACKET_HEADER_SIZE];
    amessage_encode(&msg, header);
    std::string out(reinterpret_cast<char *>(header), sizeof(header));
    out += data;
    return write(fd, out.data(), out.size()) == (ssize_t)out.size();
}

std::string dent(const char *name, uint32_t mode, uint32_t size) {
    return std::string("DENT", 4) + le32(mode) + le32(size) + le32(0) +
           le32((uint32_t)strlen(name)) + name;
}

// Serves one host connection as a phone whose directory /d lists the names
// "../escape", "a/b", "good" (and "." and "..").
void hostile_phone(int fd) {
    std::map<uint32_t, std::string> input; // sync bytes per host stream
    uint32_t next_id = 100;
    for (int packets = 0; packets < 200; packets++) { // bounded
        uint8_t header[PACKET_HEADER_SIZE];
        if (!read_exact(fd, header, sizeof(header))) return;
        amessage msg;
        amessage_decode(header, &msg);
        if (msg.data_length > MAX_PAYLOAD) return;
        std::string data(msg.data_length, '\0');
        if (msg.data_length > 0 && !read_exact(fd, data.data(), data.size())) return;
        if (msg.command == A_CNXN) {
            if (!send_packet(fd, A_CNXN, A_VERSION, MAX_PAYLOAD, std::string("device::9") + '\0'))
                return;
        } else if (msg.command == A_OPEN) {
            uint32_t id = next_id++;
            if (!send_packet(fd, A_OKAY, id, msg.arg0, "")) return;
        } else if (msg.command == A_CLSE) {
            (void)send_packet(fd, A_CLSE, msg.arg1, msg.arg0, "");
        } else if (msg.command == A_WRTE) {
            uint32_t host = msg.arg0, ours = msg.arg1;
            if (!send_packet(fd, A_OKAY, ours, host, "")) return;
            std::string &in = input[host];
            in += data;
            while (in.size() >= 8) {
                std::string id = in.substr(0, 4);
                uint32_t length = get_le32(reinterpret_cast<const uint8_t *>(in.data()) + 4);
                if (id == "QUIT") {
                    (void)send_packet(fd, A_CLSE, ours, host, "");
                    in.clear();
                    break;
                }
                if (in.size() < 8 + length) break;
                std::string path = in.substr(8, length);
                in.erase(0, 8 + length);
                std::string reply;
                if (id == "STAT") {
                    bool dir = path == "/d";
                    reply = "STAT" + le32(dir ? 040755 : 0100644) + le32(4) + le32(0);
                } else if (id == "LIST") {
                    reply = dent(".", 040755, 0) + dent("..", 040755, 0) +
                            dent("../escape", 0100644, 4) + dent("a/b", 0100644, 4) +
                            dent("good", 0100644, 4) + std::string("DONE", 4) +
                            std::string(16, '\0');
                } else if (id == "RECV") {
                    // Whatever is asked for has contents: a host that follows
                    // the names writes them where they lead.
                    std::string text = path == "/d/good" ? "good" : "evil";
                    reply = sync_record("DATA", 4, text) + sync_record("DONE", 0);
                } else {
                    reply = sync_record("FAIL", 4, "nope");
                }
                if (!send_packet(fd, A_WRTE, ours, host, reply)) return;
            }
        }
    }
}

TEST(HostilePhone, PullRefusesNamesThatLeaveTheLocalDirectory) {
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&address), length), 0);
    ASSERT_EQ(listen(listener, 1), 0);
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length), 0);
    std::thread phone([listener] {
        pollfd pfd = {listener, POLLIN, 0};
        if (poll(&pfd, 1, 30000) != 1) return;
        int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        hostile_phone(fd);
        close(fd);
    });

    char root[] = "/tmp/hostile_pull.XXXXXX";
    ASSERT_NE(mkdtemp(root), nullptr);
    std::string local = std::string(root) + "/deep/down";
    std::filesystem::create_directories(local);
    std::string tcp = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));
    CommandResult r = run_command({WEX_BIN, "-t", tcp, "pull", "/d", local}, "", 30000);
    phone.join();
    close(listener);

    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("skipping \"../escape\" in /d: not a plain file name"), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("skipping \"a/b\" in /d"), std::string::npos) << r.err;
    EXPECT_EQ(read_file(local + "/d/good"), "good");
    std::vector<std::string> everything;
    for (const auto &e : std::filesystem::recursive_directory_iterator(root))
        everything.push_back(e.path().string().substr(strlen(root)));
    std::sort(everything.begin(), everything.end());
    EXPECT_EQ(everything, (std::vector<std::string>{"/deep", "/deep/down", "/deep/down/d",
                                                    "/deep/down/d/good"}));
    std::filesystem::remove_all(root);
}

} // namespace

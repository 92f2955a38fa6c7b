// File sync on an emulated phone over its USB link: wex push and pull with
// and without the data port, pushes cut off by unplugging, "QUIT" during a
// data-port transfer, many sync streams at once, and the one-shot file
// services.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "packet_format.h"
#include "phone.h"
#include "usb_host.h"
#include "usb_link.h"
#include "wex_sync.h"

namespace {

std::string pattern(size_t n, unsigned seed) {
    std::string s(n, '\0');
    uint32_t x = seed * 2654435761u + 7;
    for (size_t i = 0; i < n; i++) {
        x = x * 1103515245u + 12345u;
        s[i] = (char)(x >> 16);
    }
    return s;
}

bool write_file(const std::string &path, const std::string &data, mode_t mode = 0644) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) return false;
    bool ok = write(fd, data.data(), data.size()) == (ssize_t)data.size();
    close(fd);
    return ok;
}

std::vector<std::string> names_in(const std::string &dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto &e : std::filesystem::directory_iterator(dir, ec))
        out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

std::string record(const char *id, uint32_t value) {
    uint8_t b[8];
    memcpy(b, id, 4);
    put_le32(b + 4, value);
    return std::string(reinterpret_cast<char *>(b), 8);
}

std::string request(const char *id, const std::string &path) {
    return record(id, (uint32_t)path.size()) + path;
}

// A sync session of the library on a connected phone.
struct Session {
    wex_conn *conn = nullptr;
    wex_sync_conn *carrier = nullptr;
    wex_sync *sync = nullptr;

    explicit Session(const Phone &phone) {
        conn = usb_connect(phone);
        if (conn == nullptr) return;
        carrier = wex_sync_conn_new(conn, kPacketWaitMs);
        char err[512] = "";
        sync = wex_sync_open(carrier, err, sizeof(err));
        EXPECT_NE(sync, nullptr) << err;
    }
    ~Session() {
        if (sync != nullptr) wex_sync_abort(sync);
        wex_sync_conn_free(carrier);
        wex_close(conn);
    }
    bool ok() const { return sync != nullptr; }
    bool send(const std::string &bytes) {
        return wex_sync_write(sync, bytes.data(), bytes.size()) == 0 && wex_sync_flush(sync) == 0;
    }
    std::string receive(size_t n) {
        std::string out(n, '\0');
        ssize_t got = wex_sync_read(sync, out.data(), n);
        out.resize(got > 0 ? (size_t)got : 0);
        return out;
    }
    int port() { return usb_link_dataport_fd(wex_usb_link(conn)); }
    // Unplugs without a word to the phone.
    void unplug() { shutdown(wex_fd(conn), SHUT_RDWR); }
};

// Reads the 16-byte header the link puts on the data port for a request.
std::string dataport_header(int port) {
    std::string out;
    while (out.size() < 16) {
        pollfd p = {port, POLLIN, 0};
        if (poll(&p, 1, kPacketWaitMs) != 1) break;
        char buf[16];
        ssize_t n = read(port, buf, 16 - out.size());
        if (n <= 0 && errno != EAGAIN) break;
        if (n > 0) out.append(buf, (size_t)n);
    }
    return out;
}

bool dataport_write(int port, const std::string &data) {
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = send(port, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n > 0) {
            done += (size_t)n;
            continue;
        }
        pollfd p = {port, POLLOUT, 0};
        if (n < 0 && errno == EAGAIN && poll(&p, 1, kPacketWaitMs) == 1) continue;
        return false;
    }
    return true;
}

class SyncTest : public PhoneTest {
  protected:
    void SetUp() override {
        PhoneTest::SetUp();
        if (IsSkipped()) return;
        char dir[] = "/tmp/sync_e2e.XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        local_ = dir;
    }
    void TearDown() override {
        if (!local_.empty()) std::filesystem::remove_all(local_);
        PhoneTest::TearDown();
    }
    CommandResult wex(std::vector<std::string> args) {
        args.insert(args.begin(),
                    {WEX_BIN, "-u", phone.info("usb"), "--identity", phone.info("identity_key")});
        return run_command(args, "", 30000);
    }
    std::string local_;
};

class SyncBothPaths : public SyncTest, public ::testing::WithParamInterface<bool> {};

// Files of the sizes that matter around packet and record boundaries, a
// link and a mode go to the phone and come back as they were.
TEST_P(SyncBothPaths, PushAndPullKeepBytesModesAndLinks) {
    bool data_port = GetParam();
    ASSERT_TRUE(phone.start({.data_port = data_port}));
    {
        Session probe(phone);
        ASSERT_TRUE(probe.ok());
        EXPECT_EQ(wex_sync_uses_data_port(probe.sync), data_port);
    }
    const size_t sizes[] = {0, 1, 4095, 4096, 4097, 65536, 65537, 5 << 20};
    std::string tree = local_ + "/tree";
    ASSERT_EQ(mkdir(tree.c_str(), 0755), 0);
    for (size_t size : sizes)
        ASSERT_TRUE(write_file(tree + "/s" + std::to_string(size), pattern(size, (unsigned)size)));
    ASSERT_TRUE(write_file(tree + "/x", "#!/bin/sh\n", 0750));
    ASSERT_EQ(symlink("s1", (tree + "/ln").c_str()), 0);

    CommandResult pushed = wex({"push", tree, "/sdcard/tree"});
    ASSERT_EQ(pushed.status, 0) << pushed.err;
    EXPECT_EQ(pushed.err, ""); // no progress bar without a terminal
    for (size_t size : sizes)
        EXPECT_EQ(read_file(phone.path("/sdcard/tree/s" + std::to_string(size))),
                  pattern(size, (unsigned)size))
            << size;
    struct stat st;
    ASSERT_EQ(lstat(phone.path("/sdcard/tree/x").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0777u); // group and others get the owner's bits
    char target[16] = {};
    EXPECT_GT(readlink(phone.path("/sdcard/tree/ln").c_str(), target, sizeof(target) - 1), 0);
    EXPECT_STREQ(target, "s1");

    std::string back = local_ + "/back";
    CommandResult pulled = wex({"pull", "/sdcard/tree", back});
    ASSERT_EQ(pulled.status, 0) << pulled.err;
    for (size_t size : sizes)
        EXPECT_EQ(read_file(back + "/s" + std::to_string(size)), pattern(size, (unsigned)size))
            << size;
    EXPECT_EQ(read_file(back + "/ln"), pattern(1, 1)); // a link is pulled as what it leads to
    ASSERT_EQ(stat((back + "/x").c_str(), &st), 0);
    // On the PC the phone's mode goes through the user's file-creation mask.
    mode_t mask = umask(0);
    umask(mask);
    EXPECT_EQ(st.st_mode & 0777, 0777u & ~mask);
}

INSTANTIATE_TEST_SUITE_P(Paths, SyncBothPaths, ::testing::Values(true, false),
                         [](const auto &info) { return info.param ? "DataPort" : "Stream"; });

// Unplugging in the middle of a push leaves the file that was there, and no
// partial file beside it.
TEST_P(SyncBothPaths, PushCutOffByUnpluggingKeepsTheOldFile) {
    bool data_port = GetParam();
    ASSERT_TRUE(phone.start({.data_port = data_port}));
    std::string dir = phone.path("/sdcard/cut");
    ASSERT_EQ(mkdir(dir.c_str(), 0777), 0);
    ASSERT_TRUE(write_file(dir + "/victim", "old content"));
    {
        Session s(phone);
        ASSERT_TRUE(s.ok());
        if (data_port) {
            ASSERT_TRUE(s.send(request("SEND", "/sdcard/cut/victim,33188,1000000")));
            std::string header = dataport_header(s.port());
            ASSERT_EQ(header.substr(0, 4), "NEED");
            ASSERT_TRUE(dataport_write(s.port(), pattern(300000, 1)));
        } else {
            // Two packets at least, so that the first has been taken when the
            // second is sent.
            ASSERT_TRUE(s.send(request("SEND", "/sdcard/cut/victim,33188") + record("DATA", 65536) +
                               pattern(30000, 1)));
        }
        s.unplug();
    }
    // The phone has noticed: its transfer failed, or its read of the stream.
    ASSERT_TRUE(phone.wait_for_logcat_line(
        data_port ? "ioctl send error" : "handle_send_file.*read (data|buffer) error"));
    EXPECT_TRUE(wait_until([&] { return names_in(dir) == std::vector<std::string>{"victim"}; }))
        << ::testing::PrintToString(names_in(dir));
    EXPECT_EQ(read_file(dir + "/victim"), "old content");

    // The next push to the same path goes through.
    ASSERT_TRUE(write_file(local_ + "/f", "new content"));
    CommandResult pushed = wex({"push", local_ + "/f", "/sdcard/cut/victim"});
    EXPECT_EQ(pushed.status, 0) << pushed.err;
    EXPECT_EQ(read_file(dir + "/victim"), "new content");
}

// Twenty sync streams push at once over one connection; every file arrives
// whole.
TEST_P(SyncBothPaths, TwentyPushesOnSeparateStreamsAtOnce) {
    ASSERT_TRUE(phone.start({.data_port = GetParam()}));
    wex_conn *conn = usb_connect(phone);
    ASSERT_NE(conn, nullptr);
    wex_sync_conn *carrier = wex_sync_conn_new(conn, kPacketWaitMs);
    constexpr int kStreams = 20;
    std::vector<std::string> errors(kStreams);
    std::vector<std::thread> threads;
    for (int i = 0; i < kStreams; i++) {
        std::string name = "/f" + std::to_string(i);
        ASSERT_TRUE(write_file(local_ + name, pattern(50000 + (size_t)i * 4099, (unsigned)i)));
        threads.emplace_back([&, i, name] {
            char err[512] = "";
            wex_sync *s = wex_sync_open(carrier, err, sizeof(err));
            if (s == nullptr) {
                errors[i] = err;
                return;
            }
            int fd = open((local_ + name).c_str(), O_RDONLY | O_CLOEXEC);
            int r =
                wex_sync_push_file(s, fd, 50000 + (uint64_t)i * 4099, 0100644,
                                   ("/sdcard" + name).c_str(), nullptr, nullptr, err, sizeof(err));
            close(fd);
            if (r != 0) errors[i] = err;
            if (wex_sync_close(s) != 0 && errors[i].empty()) errors[i] = "close failed";
        });
    }
    for (std::thread &t : threads)
        t.join();
    wex_sync_conn_free(carrier);
    wex_close(conn);
    for (int i = 0; i < kStreams; i++) {
        EXPECT_EQ(errors[i], "") << i;
        EXPECT_EQ(read_file(phone.path("/sdcard/f" + std::to_string(i))),
                  pattern(50000 + (size_t)i * 4099, (unsigned)i))
            << i;
    }
}

// "QUIT" while the data port moves a pushed file: the phone tells the link,
// waits for the file and answers the push before it closes the stream.
TEST_F(SyncTest, QuitDuringADataPortTransferWaitsForIt) {
    ASSERT_TRUE(phone.start());
    ASSERT_TRUE(write_file(local_ + "/q", pattern(200000, 5)));
    Session s(phone);
    ASSERT_TRUE(s.ok());
    ASSERT_TRUE(wex_sync_uses_data_port(s.sync));
    ASSERT_TRUE(s.send(request("SEND", "/sdcard/q,33188,200000") + record("QUIT", 5)));
    int fd = open((local_ + "/q").c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_EQ(usb_link_dataport_send(wex_usb_link(s.conn), fd, 200000, kPacketWaitMs), 0);
    close(fd);
    EXPECT_EQ(s.receive(8), record("OKAY", 0));
    EXPECT_EQ(s.receive(1), ""); // and then the stream ends
    EXPECT_TRUE(wex_sync_ended(s.sync));
    EXPECT_EQ(read_file(phone.path("/sdcard/q")), pattern(200000, 5));
    EXPECT_NE(read_file(phone.info("usb_transfer_control")).find("transfer_control 5"),
              std::string::npos);
}

// An empty file over the data port is its size and nothing else.
TEST_F(SyncTest, EmptyFileOverTheDataPort) {
    ASSERT_TRUE(phone.start());
    ASSERT_TRUE(write_file(phone.path("/sdcard/empty"), ""));
    Session s(phone);
    ASSERT_TRUE(s.ok());
    ASSERT_TRUE(s.send(request("RECV", "/sdcard/empty")));
    EXPECT_EQ(s.receive(8), record("OKAY", 0));
    // The stream goes on, and no data-port header came for the file.
    ASSERT_TRUE(s.send(request("STAT", "/sdcard/empty")));
    EXPECT_EQ(s.receive(4), "STAT");
    pollfd p = {s.port(), POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 0), 0);
}

TEST_F(SyncTest, OneShotServicesInsideAndOutsideStorage) {
    ASSERT_TRUE(phone.start());
    ASSERT_TRUE(write_file(phone.path("/sdcard/keep"), "k"));
    wex_conn *conn = usb_connect(phone);
    ASSERT_NE(conn, nullptr);
    wex_sync_conn *carrier = wex_sync_conn_new(conn, kPacketWaitMs);
    struct Case {
        const char *service;
        int answer; // 0 "OKAY", 1 "FAIL"
    } cases[] = {
        {"mkdir:/sdcard/one/two", 0},
        {"mkdir:/data/local/tmp/three", 0},
        {"mkdir:/system/four", 1},
        {"mkdir:/sdcard/../system/five", 1},
        {"filemove:/sdcard/one,/data/local/tmp/three", 0},
        {"filemove:/sdcard/keep,/system/keep", 1},
        {"filemove:/sdcard/../cache/zoro.log,/sdcard/log", 1},
        {"filemove:/sdcard/keep", 1},
        {"filerm:/system/bin/sh", 1},
        {"filerm:/sdcard/../system/bin", 1},
        {"filerm:/data/local/tmp/three", 0},
        {"filerm:/data/local/tmp/three", 1},
    };
    for (const Case &c : cases) {
        char err[512] = "";
        EXPECT_EQ(wex_sync_one_shot(carrier, c.service, err, sizeof(err)), c.answer)
            << c.service << ": " << err;
    }
    wex_sync_conn_free(carrier);
    wex_close(conn);
    EXPECT_FALSE(std::filesystem::exists(phone.path("/data/local/tmp/three")));
    EXPECT_FALSE(std::filesystem::exists(phone.path("/system/four")));
    EXPECT_FALSE(std::filesystem::exists(phone.path("/system/five")));
    EXPECT_TRUE(std::filesystem::exists(phone.path("/system/bin/sh")));
    EXPECT_EQ(read_file(phone.path("/sdcard/keep")), "k");
}

// Failures name the path and the phone's reason, and show in the exit
// status.
TEST_F(SyncTest, FailuresNameThePathAndExitNonZero) {
    ASSERT_TRUE(phone.start());
    ASSERT_TRUE(write_file(local_ + "/f", "x"));
    struct Case {
        std::vector<std::string> args;
        const char *message;
    } cases[] = {
        {{"push", local_ + "/f", "/system/f"}, "/system/"},
        {{"pull", "/sdcard/missing", local_ + "/m"},
         "/sdcard/missing on the phone: No such file or directory"},
        {{"pull", "/cache", local_ + "/f/sub"}, "on the PC: Not a directory"},
        {{"stat", "/sdcard/missing"}, "/sdcard/missing on the phone: No such file or directory"},
        {{"push", local_ + "/missing", "/sdcard/m"},
         "/missing on the PC: No such file or directory"},
        {{"rm", "/system/bin/sh"}, "/system/bin/sh"},
        {{"mkdir", "/system/x"}, "/system/x"},
    };
    for (const Case &c : cases) {
        CommandResult r = wex(c.args);
        EXPECT_EQ(r.status, 1) << c.args[0] << ": " << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.args[0] << ": " << r.err;
    }
    CommandResult ok = wex({"stat", "/sdcard/"});
    EXPECT_EQ(ok.status, 0) << ok.err;
    EXPECT_NE(ok.out.find("directory"), std::string::npos) << ok.out;
}

} // namespace

// A pull under the user's file-creation mask gives files and directories the
// phone's modes masked by it, goes into the current directory when no LOCAL
// is given, ends with a summary line, and skips a link to a directory with
// a warning unless -L asks to follow it.
TEST_F(SyncTest, PullUnderUmaskDefaultLocalSummaryAndLinks) {
    ASSERT_TRUE(phone.start());
    ASSERT_EQ(phone
                  .device({"sh", "-c",
                           "mkdir -p /sdcard/d/sub && echo f > /sdcard/d/f && echo x > /sdcard/d/x "
                           "&& chmod 666 /sdcard/d/f && chmod 777 /sdcard/d/x /sdcard/d/sub && "
                           "echo s > /sdcard/d/sub/s && ln -s /sdcard/d/sub /sdcard/d/ln"})
                  .status,
              0);
    std::string prefix = "cd " + local_ + " && umask 077 && " + WEX_BIN + " -u " +
                         phone.info("usb") + " --identity " + phone.info("identity_key");
    CommandResult r = run_command({"sh", "-c", prefix + " pull /sdcard/d"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(
        std::regex_match(r.out, std::regex("3 files pulled, 6 B in [0-9.]+ s \\(.*/s\\)\n")))
        << r.out;
    EXPECT_EQ(r.err, "wex: warning: skipping /sdcard/d/ln on the phone: a link to a directory "
                     "(-L follows it)\n");
    struct Mode {
        const char *path;
        mode_t mode;
    };
    for (const Mode &m : {Mode{"/d", 0700}, Mode{"/d/f", 0600}, Mode{"/d/x", 0700},
                          Mode{"/d/sub", 0700}, Mode{"/d/sub/s", 0600}}) {
        struct stat st;
        ASSERT_EQ(lstat((local_ + m.path).c_str(), &st), 0) << m.path;
        EXPECT_EQ(st.st_mode & 07777, m.mode) << m.path;
    }
    EXPECT_NE(access((local_ + "/d/ln").c_str(), F_OK), 0);

    std::filesystem::remove_all(local_ + "/d");
    r = run_command({"sh", "-c", prefix + " pull -L /sdcard/d"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(local_ + "/d/ln/s"), "s\n");
    EXPECT_EQ(r.err, "");
}

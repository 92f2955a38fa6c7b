// The sync service and the one-shot file services, driven through a socket
// pair as the host would drive them through a stream. A fake Transport
// stands in for the link, so that data-port transfers can be made to block,
// fail or deliver chosen bytes.
#include "file_sync_service.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "packet_format.h"
#include "transport.h"
#include "wex_utils.h"

// fsync and rename are wrapped (see CMakeLists.txt) to record the order in
// which a push makes its file durable and puts it in place.
static std::mutex file_events_lock;
static std::vector<std::string> file_events;

extern "C" int __real_fsync(int fd);
extern "C" int __real_rename(const char *from, const char *to);

extern "C" int __wrap_fsync(int fd) {
    struct stat st;
    std::string what = fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) ? "sync dir" : "sync file";
    {
        std::lock_guard<std::mutex> g(file_events_lock);
        file_events.push_back(what);
    }
    return __real_fsync(fd);
}

extern "C" int __wrap_rename(const char *from, const char *to) {
    {
        std::lock_guard<std::mutex> g(file_events_lock);
        file_events.push_back(std::string("rename to ") + to);
    }
    return __real_rename(from, to);
}

namespace {

constexpr int kWaitMs = 5000;

// What the fake link does with data-port requests.
struct FakeLink {
    std::mutex lock;
    std::condition_variable changed;
    bool data_port = false;
    std::string incoming; // the bytes a push receives
    int fail_errno = 0;   // a transfer fails with this error
    bool hold = false;    // transfers wait until released
    int in_flight = 0;
    int most_in_flight = 0;
    int transfers = 0;
    std::string sent; // the bytes a pull sent
    std::vector<int> controls;

    void release() {
        std::lock_guard<std::mutex> g(lock);
        hold = false;
        changed.notify_all();
    }
    // Waits until `n` transfers have started; false after kWaitMs.
    bool wait_started(int n) {
        std::unique_lock<std::mutex> g(lock);
        return changed.wait_for(g, std::chrono::milliseconds(kWaitMs),
                                [&] { return transfers >= n; });
    }
    // Waits until a pull has sent `n` bytes; false after kWaitMs.
    bool wait_sent(size_t n) {
        std::unique_lock<std::mutex> g(lock);
        return changed.wait_for(g, std::chrono::milliseconds(kWaitMs),
                                [&] { return sent.size() == n; });
    }
    bool wait_controls(size_t n) {
        std::unique_lock<std::mutex> g(lock);
        return changed.wait_for(g, std::chrono::milliseconds(kWaitMs),
                                [&] { return controls.size() >= n; });
    }
};

FakeLink *fake;

// Both transfer directions: count, wait while held, then move the bytes.
int fake_transfer(int file, int length, bool to_host) {
    std::unique_lock<std::mutex> g(fake->lock);
    fake->transfers++;
    fake->in_flight++;
    fake->most_in_flight = std::max(fake->most_in_flight, fake->in_flight);
    fake->changed.notify_all();
    fake->changed.wait_for(g, std::chrono::milliseconds(kWaitMs), [] { return !fake->hold; });
    fake->in_flight--;
    if (fake->fail_errno != 0) {
        errno = fake->fail_errno;
        return -1;
    }
    if (to_host) {
        std::string bytes((size_t)length, '\0');
        if (pread(file, bytes.data(), bytes.size(), 0) != length) return -1;
        fake->sent = bytes;
        fake->changed.notify_all();
        return 0;
    }
    if ((size_t)length != fake->incoming.size()) {
        errno = EPROTO;
        return -1;
    }
    return write(file, fake->incoming.data(), fake->incoming.size()) == length ? 0 : -1;
}

int fake_available(Transport *) {
    std::lock_guard<std::mutex> g(fake->lock);
    return fake->data_port ? 1 : 0;
}
int fake_get(Transport *, int file, int length) {
    return fake_transfer(file, length, false);
}
int fake_send(Transport *, int file, int length) {
    return fake_transfer(file, length, true);
}
int fake_control(Transport *, int value) {
    std::lock_guard<std::mutex> g(fake->lock);
    fake->controls.push_back(value);
    fake->changed.notify_all();
    return 0;
}

std::string le32(uint32_t v) {
    uint8_t b[4];
    put_le32(b, v);
    return std::string(reinterpret_cast<char *>(b), 4);
}

std::string record(uint32_t id, uint32_t value, const std::string &tail = "") {
    return le32(id) + le32(value) + tail;
}

std::string request(uint32_t id, const std::string &path) {
    return record(id, (uint32_t)path.size(), path);
}

// A push through the stream: SEND, DATA records of at most `chunk` bytes,
// DONE.
std::string push_records(const std::string &target, const std::string &data, size_t chunk = 65536) {
    std::string out = request(ID_SEND, target);
    for (size_t at = 0; at < data.size(); at += chunk) {
        std::string part = data.substr(at, chunk);
        out += record(ID_DATA, (uint32_t)part.size(), part);
    }
    return out + record(ID_DONE, 0);
}

std::string pattern(size_t n, unsigned seed = 1) {
    std::string s(n, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; i++) {
        x = x * 1103515245u + 12345u;
        s[i] = (char)(x >> 16);
    }
    return s;
}

std::string slurp(const std::string &path) {
    std::string out;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "<missing>";
    char buf[65536];
    for (ssize_t n; (n = read(fd, buf, sizeof(buf))) > 0;)
        out.append(buf, (size_t)n);
    close(fd);
    return out;
}

void spit(const std::string &path, const std::string &data) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, data.data(), data.size()), (ssize_t)data.size());
    close(fd);
}

std::vector<std::string> names_in(const std::string &dir) {
    std::vector<std::string> out;
    for (const auto &e : std::filesystem::directory_iterator(dir))
        out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// One sync service on a socket pair, with a scratch directory.
class SyncService : public ::testing::Test {
  protected:
    void SetUp() override {
        signal(SIGPIPE, SIG_IGN);
        umask(0);
        link_ = std::make_unique<FakeLink>();
        fake = link_.get();
        char dir[] = "/tmp/file_sync_test.XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        dir_ = dir;
        set_restore_mode(1); // the scratch directory lies outside storage
        transport_.data_port_available = fake_available;
        transport_.get_file_from_remote = fake_get;
        transport_.send_file_to_remote = fake_send;
        transport_.transfer_control = fake_control;
        // The test's own reference keeps the service's from being the last.
        transport_.ref_count = 2;
    }

    void TearDown() override {
        finish();
        set_restore_mode(0);
        std::filesystem::remove_all(dir_);
        fake = nullptr;
    }

    void start() {
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        host_ = fds[0];
        // As the main thread does when the stream opens: the service gets a
        // reference of its own, which it drops when it ends.
        pthread_mutex_lock(&transport_list_lock);
        transport_.ref_count++;
        pthread_mutex_unlock(&transport_list_lock);
        service_ = std::thread(file_sync_service, fds[1], &transport_);
    }

    // Closes the host's end and waits for the service to end.
    void finish() {
        if (host_ >= 0) {
            close(host_);
            host_ = -1;
        }
        if (service_.joinable()) service_.join();
    }

    void send(const std::string &bytes) {
        ASSERT_EQ(write_fully(host_, bytes.data(), (int)bytes.size()), 0);
    }

    // Reads exactly `n` bytes, or fewer when the stream ends or stays silent
    // for kWaitMs.
    std::string receive(size_t n) {
        std::string out;
        while (out.size() < n) {
            pollfd p = {host_, POLLIN, 0};
            if (poll(&p, 1, kWaitMs) != 1) break;
            char buf[65536];
            ssize_t r = read(host_, buf, std::min(sizeof(buf), n - out.size()));
            if (r <= 0) break;
            out.append(buf, (size_t)r);
        }
        return out;
    }

    // Reads one 8-byte reply; its text too for "FAIL". Returns "OKAY 0",
    // "FAIL text", ... or "" when the stream ended.
    std::string reply() {
        std::string r = receive(8);
        if (r.size() != 8) return "";
        uint32_t value = get_le32(reinterpret_cast<const uint8_t *>(r.data()) + 4);
        std::string id = r.substr(0, 4);
        if (id == "FAIL") return "FAIL " + receive(value);
        return id + " " + std::to_string(value);
    }

    // True when the service has closed the stream with nothing more to say.
    bool stream_ended() { return receive(1).empty(); }

    std::string at(const std::string &name) const { return dir_ + "/" + name; }

    std::unique_ptr<FakeLink> link_;
    Transport transport_ = {};
    std::string dir_;
    int host_ = -1;
    std::thread service_;
};

TEST_F(SyncService, StatAnswersStatOrNestWithLstatFields) {
    spit(at("file"), "12345");
    ASSERT_EQ(symlink("file", at("link").c_str()), 0);
    start();
    struct Case {
        std::string path;
        const char *id;
    } cases[] = {{at("file"), "STAT"}, {at("link"), "STAT"}, {at("missing"), "NEST"}};
    for (const Case &c : cases) {
        send(request(ID_STAT, c.path));
        std::string r = receive(16);
        ASSERT_EQ(r.size(), 16u) << c.path;
        const uint8_t *b = reinterpret_cast<const uint8_t *>(r.data());
        EXPECT_EQ(r.substr(0, 4), c.id) << c.path;
        struct stat st = {};
        (void)lstat(c.path.c_str(), &st); // zeros for the missing path
        EXPECT_EQ(get_le32(b + 4), (uint32_t)st.st_mode) << c.path;
        EXPECT_EQ(get_le32(b + 8), (uint32_t)st.st_size) << c.path;
        EXPECT_EQ(get_le32(b + 12), (uint32_t)st.st_mtime) << c.path;
    }
}

TEST_F(SyncService, ListGivesEveryEntryThenDone) {
    spit(at("a"), "xyz");
    ASSERT_EQ(mkdir(at("d").c_str(), 0755), 0);
    start();
    send(request(ID_LIST, dir_));
    std::vector<std::string> seen;
    for (int i = 0; i < 10; i++) {
        std::string r = receive(20);
        ASSERT_EQ(r.size(), 20u);
        const uint8_t *b = reinterpret_cast<const uint8_t *>(r.data());
        if (r.substr(0, 4) == "DONE") {
            EXPECT_EQ(r, record(ID_DONE, 0) + std::string(12, '\0'));
            break;
        }
        ASSERT_EQ(r.substr(0, 4), "DENT");
        std::string name = receive(get_le32(b + 16));
        struct stat st;
        ASSERT_EQ(lstat(at(name).c_str(), &st), 0) << name;
        EXPECT_EQ(get_le32(b + 4), (uint32_t)st.st_mode) << name;
        EXPECT_EQ(get_le32(b + 8), (uint32_t)st.st_size) << name;
        seen.push_back(name);
    }
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<std::string>{".", "..", "a", "d"}));

    // A directory that does not exist lists nothing but the end.
    send(request(ID_LIST, at("missing")));
    EXPECT_EQ(receive(20), record(ID_DONE, 0) + std::string(12, '\0'));
}

TEST_F(SyncService, PathOf1024BytesIsServedAnd1025EndsTheStream) {
    start();
    send(request(ID_STAT, "/" + std::string(1023, 'n')));
    EXPECT_EQ(receive(16).substr(0, 4), "NEST");
    send(request(ID_STAT, "/" + std::string(1024, 'n')));
    EXPECT_EQ(reply(), "FAIL invalid namelen");
    EXPECT_TRUE(stream_ended());
}

TEST_F(SyncService, DataOf65536IsAcceptedAnd65537Refused) {
    std::string big = pattern(65536);
    start();
    send(push_records(at("f") + ",0100644", big));
    EXPECT_EQ(reply(), "OKAY 0");
    EXPECT_EQ(slurp(at("f")), big);

    spit(at("g"), "old");
    send(request(ID_SEND, at("g") + ",0100644") + record(ID_DATA, 65537) + pattern(65537));
    EXPECT_EQ(reply(), "FAIL oversize data message");
    EXPECT_TRUE(stream_ended());
    EXPECT_EQ(slurp(at("g")), "old");
    EXPECT_EQ(names_in(dir_), (std::vector<std::string>{"f", "g"}));
}

TEST_F(SyncService, PushOutsideStorageGetsNoReply) {
    set_restore_mode(0);
    spit(at("there"), "");
    start();
    // The push is dropped in silence: the next answer is the STAT's.
    send(request(ID_SEND, at("f") + ",0100644"));
    send(request(ID_STAT, at("there")));
    EXPECT_EQ(receive(16).substr(0, 4), "STAT");
    EXPECT_EQ(names_in(dir_), (std::vector<std::string>{"there"}));
}

TEST_F(SyncService, ModeTextsMakeWidenedFilesAndLinks) {
    struct Case {
        const char *name;
        const char *attributes; // after the name
        mode_t mode;            // type and permission bits of the result
        const char *content;    // file content or link target
    } cases[] = {
        {"plain", ",0100644", S_IFREG | 0666, "text"},
        {"owner_only", ",0100700", S_IFREG | 0777, "x"},
        {"setuid_dropped", ",0104755", S_IFREG | 0777, "x"},
        {"no_mode", "", S_IFREG | 0666, "y"},
        {"bad_mode", ",rw", S_IFREG | 0666, "z"},
        {"link", ",0120777", S_IFLNK | 0777, "some/target"},
    };
    start();
    for (const Case &c : cases) {
        std::string data = c.content;
        if (S_ISLNK(c.mode)) data.push_back('\0'); // a link target ends in a NUL
        send(push_records(at(c.name) + c.attributes, data));
        EXPECT_EQ(reply(), "OKAY 0") << c.name;
        struct stat st;
        ASSERT_EQ(lstat(at(c.name).c_str(), &st), 0) << c.name;
        EXPECT_EQ(st.st_mode, c.mode) << c.name << " " << std::oct << st.st_mode;
        if (S_ISLNK(c.mode)) {
            char target[256] = {};
            ASSERT_GT(readlink(at(c.name).c_str(), target, sizeof(target) - 1), 0);
            EXPECT_STREQ(target, c.content);
        } else {
            EXPECT_EQ(slurp(at(c.name)), c.content) << c.name;
        }
    }
}

TEST_F(SyncService, PushCreatesMissingParentsAndReplacesFileOrLink) {
    spit(at("old"), "previous");
    ASSERT_EQ(symlink("elsewhere", at("oldlink").c_str()), 0);
    start();
    send(push_records(at("a/b/c") + ",0100644", "deep"));
    EXPECT_EQ(reply(), "OKAY 0");
    EXPECT_EQ(slurp(at("a/b/c")), "deep");
    send(push_records(at("old") + ",0100644", "new"));
    EXPECT_EQ(reply(), "OKAY 0");
    EXPECT_EQ(slurp(at("old")), "new");
    send(push_records(at("oldlink") + ",0120777", std::string("there") + '\0'));
    EXPECT_EQ(reply(), "OKAY 0");
    char target[64] = {};
    ASSERT_GT(readlink(at("oldlink").c_str(), target, sizeof(target) - 1), 0);
    EXPECT_STREQ(target, "there");
    EXPECT_EQ(names_in(dir_), (std::vector<std::string>{"a", "old", "oldlink"}));
}

TEST_F(SyncService, InterruptedPushKeepsTheOldFileAndLeavesNothingBehind) {
    spit(at("f"), "the old content");
    spit(at("f.tmp"), "a stale temporary file");
    start();
    send(request(ID_SEND, at("f") + ",0100644") + record(ID_DATA, 1000) + pattern(400));
    finish(); // the host goes, half-way through a DATA record
    EXPECT_EQ(slurp(at("f")), "the old content");
    EXPECT_EQ(names_in(dir_), (std::vector<std::string>{"f", "f.tmp"}));

    // Neither the interrupted push nor the stale file stands in the way.
    start();
    send(push_records(at("f") + ",0100644", pattern(100000), 4096));
    EXPECT_EQ(reply(), "OKAY 0");
    EXPECT_EQ(slurp(at("f")), pattern(100000));
    EXPECT_EQ(names_in(dir_), (std::vector<std::string>{"f", "f.tmp"}));
}

// The "OKAY" of a push means the file survives a power cut: its bytes are
// synced before it is renamed over the target, and the directory after.
TEST_F(SyncService, PushIsDurableBeforeItsOkay) {
    fake->incoming = pattern(3000);
    struct Case {
        const char *name;
        bool data_port;
        std::string records;
    } cases[] = {
        {"stream", false, push_records(at("stream") + ",0100644", pattern(3000))},
        {"port", true, request(ID_SEND, at("port") + ",0100644,3000")},
        {"link", false, push_records(at("link") + ",0120777", std::string("t") + '\0')},
    };
    start();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fake->data_port = c.data_port;
        {
            std::lock_guard<std::mutex> g(file_events_lock);
            file_events.clear();
        }
        send(c.records);
        ASSERT_EQ(reply(), "OKAY 0");
        std::vector<std::string> events;
        {
            std::lock_guard<std::mutex> g(file_events_lock);
            events = file_events;
        }
        auto position = [&](const std::string &event) {
            return std::find(events.begin(), events.end(), event) - events.begin();
        };
        long rename_at = position("rename to " + at(c.name));
        long dir_at = position("sync dir");
        ASSERT_LT(rename_at, (long)events.size());
        EXPECT_LT(rename_at, dir_at);
        EXPECT_LT(dir_at, (long)events.size());
        if (std::string(c.name) != "link") {
            EXPECT_LT(position("sync file"), rename_at);
        }
    }
}

// While a push is in progress nothing shows in the target's directory: a
// daemon that dies half-way leaves nothing behind.
TEST_F(SyncService, PushInProgressHasNoNameInTheDirectory) {
    fake->data_port = true;
    fake->hold = true;
    fake->incoming = pattern(4000);
    spit(at("f"), "old");
    start();
    send(request(ID_SEND, at("f") + ",0100644,4000"));
    ASSERT_TRUE(fake->wait_started(1));
    EXPECT_EQ(names_in(dir_), (std::vector<std::string>{"f"}));
    EXPECT_EQ(slurp(at("f")), "old");
    fake->release();
    EXPECT_EQ(reply(), "OKAY 0");
    EXPECT_EQ(slurp(at("f")), pattern(4000));
    EXPECT_EQ(names_in(dir_), (std::vector<std::string>{"f"}));
}

// Without unnamed files, a push removes the temporary files that a daemon
// that died left for its target, and only those: not another target's, not
// another name, not those of pushes in progress.
TEST_F(SyncService, NewPushRemovesStaleTemporariesOfItsTarget) {
    file_sync_use_unnamed_files_for_test(false);
    fake->data_port = true;
    fake->hold = true;
    fake->incoming = pattern(2000);
    for (const char *name : {".t.0badf00d.tmp", ".u.0badf00d.tmp", ".t.zzzzzzzz.tmp", "t.tmp"})
        spit(at(name), "left behind");
    start();
    send(request(ID_SEND, at("t") + ",0100644,2000"));
    ASSERT_TRUE(fake->wait_started(1));
    std::vector<std::string> live = names_in(dir_);

    // A second stream pushes the same target while the first push runs.
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    pthread_mutex_lock(&transport_list_lock);
    transport_.ref_count++;
    pthread_mutex_unlock(&transport_list_lock);
    std::thread second(file_sync_service, fds[1], &transport_);
    std::string push = request(ID_SEND, at("t") + ",0100644,2000");
    ASSERT_EQ(write_fully(fds[0], push.data(), (int)push.size()), 0);
    bool started = fake->wait_started(2);
    std::vector<std::string> names = names_in(dir_);
    fake->release();
    EXPECT_EQ(reply(), "OKAY 0");
    close(fds[0]);
    second.join();
    file_sync_use_unnamed_files_for_test(true);
    ASSERT_TRUE(started);

    // The first push's file, the second's, and the others' remain.
    ASSERT_EQ(live.size(), 4u);
    EXPECT_EQ(std::count(live.begin(), live.end(), ".t.0badf00d.tmp"), 0);
    EXPECT_EQ(names.size(), 5u);
    for (const std::string &name : live) {
        EXPECT_EQ(std::count(names.begin(), names.end(), name), 1) << name;
    }
    EXPECT_EQ(slurp(at("t")), pattern(2000));
    EXPECT_EQ(names_in(dir_),
              (std::vector<std::string>{".t.zzzzzzzz.tmp", ".u.0badf00d.tmp", "t", "t.tmp"}));
}

TEST_F(SyncService, FailedPushRepliesOnceAndConsumesTheRest) {
    ASSERT_EQ(mkdir(at("dir").c_str(), 0755), 0);
    spit(at("file"), "");
    start();
    // The target is a directory (the rename fails) or lies below a file (the
    // file cannot be created); either way exactly one FAIL, and the stream
    // goes on.
    send(push_records(at("dir") + ",0100644", pattern(70000)));
    EXPECT_EQ(reply(), "FAIL Is a directory");
    send(push_records(at("file/x") + ",0100644", pattern(70000)));
    EXPECT_EQ(reply(), "FAIL Not a directory");
    send(request(ID_STAT, at("dir")));
    EXPECT_EQ(receive(16).substr(0, 4), "STAT");
    EXPECT_EQ(names_in(dir_), (std::vector<std::string>{"dir", "file"}));
}

TEST_F(SyncService, PullThroughTheStreamInDataRecords) {
    struct Case {
        size_t size;
    } cases[] = {{0}, {1}, {65536}, {65537}, {200000}};
    for (const Case &c : cases)
        spit(at("p" + std::to_string(c.size)), pattern(c.size, 3));
    start();
    for (const Case &c : cases) {
        send(request(ID_RECV, at("p" + std::to_string(c.size))));
        std::string got;
        for (int i = 0; i < 10; i++) {
            std::string r = reply();
            if (r == "DONE 0") break;
            ASSERT_EQ(r.substr(0, 5), "DATA ") << r;
            size_t n = std::stoul(r.substr(5));
            ASSERT_LE(n, 65536u);
            got += receive(n);
        }
        EXPECT_EQ(got, pattern(c.size, 3)) << c.size;
    }
    send(request(ID_RECV, at("missing")));
    EXPECT_EQ(reply(), "FAIL No such file or directory");
}

// A pull never waits on its source: a FIFO would wait for a writer for ever
// (and the service holds its Transport meanwhile), and so would a terminal
// with nothing to read. The refusal is one "FAIL" and the stream goes on,
// through the stream and through the data port alike. /dev/null, which hosts
// pull to learn whether the data port is used, reads as an empty file.
TEST_F(SyncService, PullNeverWaitsOnItsSource) {
    ASSERT_EQ(mkfifo(at("fifo").c_str(), 0644), 0);
    ASSERT_EQ(symlink(at("fifo").c_str(), at("to-fifo").c_str()), 0);
    ASSERT_EQ(mkdir(at("dir").c_str(), 0755), 0);
    spit(at("plain"), "plain");
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    std::string terminal = ptsname(master);
    struct Case {
        std::string path;
        const char *stream_reply;
        const char *port_reply;
    } cases[] = {
        {at("fifo"), "FAIL not a regular file", "FAIL not a regular file"},
        {at("to-fifo"), "FAIL not a regular file", "FAIL not a regular file"},
        {at("dir"), "FAIL Is a directory", "FAIL Is a directory"},
        {terminal, "FAIL Resource temporarily unavailable", "FAIL Illegal seek"},
        {"/dev/null", "DONE 0", "OKAY 0"},
    };
    start();
    for (bool data_port : {false, true}) {
        fake->data_port = data_port;
        for (const Case &c : cases) {
            SCOPED_TRACE(c.path + (data_port ? " (data port)" : ""));
            send(request(ID_RECV, c.path));
            std::string r = reply();
            // Let a service stuck in the FIFO's open go, so the test can end.
            int writer = open(at("fifo").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (writer >= 0) close(writer);
            ASSERT_EQ(r, data_port ? c.port_reply : c.stream_reply);
        }
        send(request(ID_RECV, at("plain")));
        if (data_port) {
            EXPECT_EQ(reply(), "OKAY 5");
            EXPECT_TRUE(fake->wait_sent(5));
        } else {
            EXPECT_EQ(reply(), "DATA 5");
            EXPECT_EQ(receive(5), "plain");
            EXPECT_EQ(reply(), "DONE 0");
        }
    }
    close(master);
}

// ---------------------------------------------------------------------------
// Through the data port

TEST_F(SyncService, DataPortPushAndPull) {
    fake->data_port = true;
    fake->incoming = pattern(5000);
    spit(at("out"), pattern(7000, 2));
    spit(at("empty"), "");
    start();

    send(request(ID_SEND, at("in") + ",0100644,5000"));
    EXPECT_EQ(reply(), "OKAY 0");
    EXPECT_EQ(slurp(at("in")), pattern(5000));

    send(request(ID_RECV, at("out")));
    EXPECT_EQ(reply(), "OKAY 7000");
    send(request(ID_STAT, at("out"))); // the pull runs on its own thread
    EXPECT_EQ(receive(16).substr(0, 4), "STAT");
    ASSERT_TRUE(fake->wait_sent(7000));
    EXPECT_EQ(fake->sent, pattern(7000, 2));

    // An empty file: its size and nothing else.
    int before = fake->transfers;
    send(request(ID_RECV, at("empty")));
    EXPECT_EQ(reply(), "OKAY 0");
    send(record(ID_QUIT, 0));
    EXPECT_TRUE(stream_ended());
    EXPECT_EQ(fake->transfers, before);

    // A link's target still comes in the stream.
    finish();
    start();
    send(push_records(at("ln") + ",0120777,0", std::string("t") + '\0'));
    EXPECT_EQ(reply(), "OKAY 0");
    struct stat st;
    ASSERT_EQ(lstat(at("ln").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
}

TEST_F(SyncService, DataPortFailureKeepsTheOldFile) {
    fake->data_port = true;
    fake->fail_errno = EIO;
    spit(at("f"), "old");
    start();
    send(request(ID_SEND, at("f") + ",0100644,10"));
    EXPECT_EQ(reply(), "FAIL Input/output error");
    EXPECT_EQ(slurp(at("f")), "old");
    send(request(ID_RECV, at("f")));
    EXPECT_EQ(reply(), "OKAY 3");
    EXPECT_EQ(reply(), "FAIL Input/output error");
    EXPECT_EQ(names_in(dir_), (std::vector<std::string>{"f"}));
}

TEST_F(SyncService, QuitDuringATransferWaitsForIt) {
    fake->data_port = true;
    fake->hold = true;
    fake->incoming = pattern(3000);
    start();
    send(request(ID_SEND, at("f") + ",0100644,3000"));
    ASSERT_TRUE(fake->wait_started(1));
    EXPECT_EQ(file_sync_transfers_running(), 1);
    send(record(ID_QUIT, 77));
    ASSERT_TRUE(fake->wait_controls(1));
    EXPECT_EQ(fake->controls, std::vector<int>{77});
    fake->release();
    // The push's answer comes before the stream ends.
    EXPECT_EQ(reply(), "OKAY 0");
    EXPECT_TRUE(stream_ended());
    EXPECT_EQ(slurp(at("f")), pattern(3000));
    finish();
    EXPECT_EQ(file_sync_transfers_running(), 0);
}

TEST_F(SyncService, SecondTransferOfAStreamWaitsForTheFirst) {
    fake->data_port = true;
    fake->hold = true;
    fake->incoming = pattern(100);
    start();
    send(request(ID_SEND, at("a") + ",0100644,100"));
    send(request(ID_SEND, at("b") + ",0100644,100"));
    ASSERT_TRUE(fake->wait_started(1));
    fake->release();
    EXPECT_EQ(reply(), "OKAY 0");
    EXPECT_EQ(reply(), "OKAY 0");
    EXPECT_EQ(fake->transfers, 2);
    EXPECT_EQ(fake->most_in_flight, 1);
    EXPECT_EQ(slurp(at("a")), pattern(100));
    EXPECT_EQ(slurp(at("b")), pattern(100));
}

// ---------------------------------------------------------------------------
// One-shot services

std::string run_one_shot(void (*service)(int, void *), const std::string &argument) {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    service(fds[1], strdup(argument.c_str()));
    std::string out;
    char buf[16];
    for (ssize_t n; (n = read(fds[0], buf, sizeof(buf))) > 0;)
        out.append(buf, (size_t)n);
    close(fds[0]);
    return out;
}

TEST_F(SyncService, OneShotServicesAnswerOkayOrFail) {
    spit(at("src"), "moved");
    set_restore_mode(0);
    // Outside storage, or escaping it with "..", everything is refused.
    EXPECT_EQ(run_one_shot(file_move_service, at("src") + "," + at("dst")), "FAIL");
    EXPECT_EQ(run_one_shot(file_rm_service, at("src")), "FAIL");
    EXPECT_EQ(run_one_shot(file_mkdir_service, at("new")), "FAIL");
    EXPECT_EQ(run_one_shot(file_rm_service, "/sdcard/.." + at("src")), "FAIL");
    EXPECT_EQ(run_one_shot(file_mkdir_service, "/data/local/tmp/../.." + at("new")), "FAIL");
    EXPECT_EQ(names_in(dir_), std::vector<std::string>{"src"});

    set_restore_mode(1);
    EXPECT_EQ(run_one_shot(file_move_service, at("src")), "FAIL"); // no target
    EXPECT_EQ(run_one_shot(file_mkdir_service, at("new/sub")), "OKAY");
    EXPECT_EQ(run_one_shot(file_move_service, at("src") + "," + at("new")), "OKAY");
    EXPECT_EQ(slurp(at("new/src")), "moved");
    EXPECT_EQ(run_one_shot(file_rm_service, at("new")), "OKAY");
    EXPECT_EQ(run_one_shot(file_rm_service, at("new")), "FAIL");
    EXPECT_TRUE(names_in(dir_).empty());
}

} // namespace

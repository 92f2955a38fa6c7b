/*
 * Checks the wex_utils helpers group by group: hex decoding, marker messages, full and partial
 * reads and writes, the storage path rule, descriptors and child reaping, and the directory
 * helpers. Read and write errors come from linker wraps that consult two global fault lists. Each
 * I/O test arms a list for one descriptor just before its call and empties it afterwards, so reads
 * and writes on every other descriptor go to the real call. Filesystem tests work inside a fresh
 * temporary directory that the WexUtilsFs fixture creates and removes.
 */
#include "wex_utils.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

// The test binary is linked with --wrap=read and --wrap=write, so the
// module's reads and writes pass through here. An armed fault makes the next
// calls on one descriptor fail with the listed errnos, in order; everything
// else goes to the real call.
struct injected_faults {
    // -1 matches no open descriptor, so an unarmed list is never taken.
    int fd = -1;
    std::vector<int> errors;
};
static injected_faults read_faults, write_faults;

// Moves the first listed errno into errno and returns true, telling the wrapper to return -1
// without the real call. Once the list is empty, calls pass through again.
static bool take_fault(injected_faults &f, int fd) {
    if (fd != f.fd || f.errors.empty()) return false;
    errno = f.errors.front();
    f.errors.erase(f.errors.begin());
    return true;
}

extern "C" ssize_t __real_read(int fd, void *buf, size_t n);
extern "C" ssize_t __real_write(int fd, const void *buf, size_t n);
// With --wrap, GNU ld sends the module's references to read to __wrap_read and __real_read to the
// libc function, so the module's reads reach this hook.
extern "C" ssize_t __wrap_read(int fd, void *buf, size_t n) {
    return take_fault(read_faults, fd) ? -1 : __real_read(fd, buf, n);
}
extern "C" ssize_t __wrap_write(int fd, const void *buf, size_t n) {
    return take_fault(write_faults, fd) ? -1 : __real_write(fd, buf, n);
}

namespace {

// Owns both ends; close_end marks an end -1 so the destructor never closes a number twice.
struct SocketPair {
    int fd[2] = {-1, -1};
    SocketPair() { EXPECT_EQ(make_socket_pair(fd), 0); }
    ~SocketPair() {
        close_end(0);
        close_end(1);
    }
    void close_end(int i) {
        if (fd[i] >= 0) close(fd[i]);
        fd[i] = -1;
    }
    void set_nonblocking(int i) {
        // F_SETFL gets the current flags plus O_NONBLOCK, so the other status flags stay.
        ASSERT_EQ(fcntl(fd[i], F_SETFL, fcntl(fd[i], F_GETFL) | O_NONBLOCK), 0);
    }
};

// 7 is odd, so the byte pattern repeats only every 256 bytes, and a shifted or missing byte shows
// in comparisons.
std::vector<char> pattern(size_t n) {
    std::vector<char> v(n);
    for (size_t i = 0; i < n; i++)
        v[i] = static_cast<char>(i * 7 + 3);
    return v;
}

class WexUtilsFs : public ::testing::Test {
  protected:
    std::string root;
    void SetUp() override {
        // mkdtemp fills in the XXXXXX in place in the string's buffer, so root takes the created
        // name.
        std::string tmpl = std::filesystem::temp_directory_path() / "wex_utils_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        root = tmpl;
    }
    void TearDown() override {
        std::error_code ec;
        // The error_code overload keeps TearDown from throwing even when nothing was created.
        std::filesystem::remove_all(root, ec);
    }
    std::string at(const std::string &rel) const { return root + "/" + rel; }
    static void make_file(const std::string &path, const char *text = "x") {
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0) << path;
        ASSERT_EQ(write_fully(fd, text, static_cast<int>(strlen(text))), 0);
        close(fd);
    }
    // lstat looks at a link itself, so a dangling link exists and a link to a directory is not a
    // directory.
    static bool is_dir(const std::string &path) {
        struct stat st;
        return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    static bool exists(const std::string &path) {
        struct stat st;
        return lstat(path.c_str(), &st) == 0;
    }
};

bool is_cloexec(int fd) {
    int flags = fcntl(fd, F_GETFD);
    return flags >= 0 && (flags & FD_CLOEXEC) != 0;
}

} // namespace

// Exactly len characters are decoded. Any non-hex one among them (space, NUL or sign) gives -1,
// and characters past len are ignored: "1234zz" with 4 gives 0x1234. len 0 gives 0, and a negative
// len gives -1. The split literal keeps "\0" and "2" apart, so the middle byte is a NUL rather
// than an octal escape.
TEST(WexUtilsHex, DecodesExactlyLenDigits) {
    struct {
        const char *text;
        int len;
        int expected;
    } cases[] = {
        {"00fF", 4, 255},
        {"12 4", 4, -1},
        {"1\0"
         "2",
         3, -1},
        {"", 0, 0},
        {"zz", 0, 0},
        {"ABCDEF", 6, 0xabcdef},
        {"abcdef", 6, 0xabcdef},
        {"0123456", 7, 0x123456},
        {"fg", 2, -1},
        {"1234zz", 4, 0x1234},
        {"-1", 2, -1},
        {"1", -1, -1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(hex_value(c.text, c.len), c.expected) << '"' << c.text << "\" len " << c.len;
}

// The writer end is closed after the seven markers, so one read_some gets them all and then the
// end. A total of 7 * WEX_MARKER_LEN bytes shows no terminator followed any marker.
TEST(WexUtilsMarkers, SendMsgWritesSixteenBytesWithoutTerminator) {
    const char *markers[] = {WEX_EACCES, WEX_ENEST, WEX_ESPIPE, WEX_ENOSPC,
                             WEX_FINISH, WEX_BREAK, WEX_EMPTY};
    SocketPair p;
    std::string expected;
    for (const char *m : markers) {
        send_msg(p.fd[0], m);
        expected += m;
    }
    p.close_end(0);
    char buf[256];
    int n = read_some(p.fd[1], buf, sizeof(buf));
    ASSERT_EQ(n, 7 * WEX_MARKER_LEN);
    EXPECT_EQ(std::string(buf, n), expected);
    EXPECT_EQ(std::string(WEX_ENEST), "_##WEX_ENEST###_");
    EXPECT_EQ(std::string(WEX_BREAK), "_###WEX_BREAK##_");
}

TEST(WexUtilsMarkers, SendMsgLogsAFailedWrite) {
    signal(SIGPIPE, SIG_IGN);
    SocketPair p;
    p.close_end(1);

    // The log line goes to standard error; catch it in a memory file.
    int log_fd = memfd_create("wex_utils_log", MFD_CLOEXEC);
    ASSERT_GE(log_fd, 0);
    // Flushing before each switch keeps buffered standard error output in the file it was meant
    // for.
    fflush(stderr);
    int saved = dup(2);
    dup2(log_fd, 2);
    send_msg(p.fd[0], WEX_BREAK);
    fflush(stderr);
    dup2(saved, 2);
    close(saved);

    char buf[4096] = {};
    // pread from offset 0 because the memfd's offset sits after the logged text; the buffer keeps
    // a final NUL for strstr.
    ASSERT_GE(pread(log_fd, buf, sizeof(buf) - 1, 0), 0);
    close(log_fd);
    EXPECT_NE(strstr(buf, "wex_utils:send_msg[L-"), nullptr) << buf;
    EXPECT_NE(strstr(buf, "send_msg: write '_###WEX_BREAK##_' error"), nullptr) << buf;
}

// errno is preset to EBADF, so the 0 after read_fully's -1 shows it cleared errno at end of
// stream. read_some returns the 2048 bytes there were, then 0.
TEST(WexUtilsIo, ShortStreamFailsReadFullyButNotReadSome) {
    const std::vector<char> data = pattern(4096);
    const int half = 2048;
    for (bool whole : {true, false}) {
        SocketPair p;
        ASSERT_EQ(write_fully(p.fd[0], data.data(), half), 0);
        p.close_end(0);
        std::vector<char> buf(data.size());
        if (whole) {
            errno = EBADF;
            EXPECT_EQ(read_fully(p.fd[1], buf.data(), static_cast<int>(buf.size())), -1);
            EXPECT_EQ(errno, 0) << "end of stream is not an error";
        } else {
            ASSERT_EQ(read_some(p.fd[1], buf.data(), static_cast<int>(buf.size())), half);
            EXPECT_EQ(read_some(p.fd[1], buf.data(), 1), 0);
        }
        EXPECT_EQ(memcmp(buf.data(), data.data(), half), 0);
    }
}

TEST(WexUtilsIo, ReadAndWriteWholeBuffersAcrossManyChunks) {
    // Larger than a socket buffer, so both sides loop.
    const std::vector<char> data = pattern(1 << 20);
    SocketPair p;
    // The child writes 1 MiB while the parent reads, since write_fully blocks once the socket
    // buffer fills. _exit ends the child without running the copied test framework's exit
    // handlers.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int rc = write_fully(p.fd[0], data.data(), static_cast<int>(data.size()));
        _exit(rc == 0 ? 0 : 1);
    }
    p.close_end(0);
    std::vector<char> buf(data.size());
    EXPECT_EQ(read_fully(p.fd[1], buf.data(), static_cast<int>(buf.size())), 0);
    EXPECT_EQ(buf, data);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // 0 means the child exited with code 0, that is, write_fully returned 0.
    EXPECT_EQ(status, 0);
}

TEST(WexUtilsIo, ErrorsAndLimits) {
    signal(SIGPIPE, SIG_IGN);
    char buf[64] = {};

    // Negative and zero lengths.
    SocketPair p;
    errno = 0;
    // A negative length fails at once; errno is checked only for read_fully, which sets EINVAL.
    EXPECT_EQ(read_fully(p.fd[0], buf, -1), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(write_fully(p.fd[0], buf, -5), -1);
    EXPECT_EQ(read_some(p.fd[0], buf, -1), -1);
    EXPECT_EQ(write_some(p.fd[0], buf, -1), -1);
    EXPECT_EQ(read_fully(p.fd[0], buf, 0), 0);
    EXPECT_EQ(read_some(p.fd[0], buf, 0), 0);
    EXPECT_EQ(write_fully(p.fd[0], buf, 0), 0);

    // A non-blocking empty socket: every read fails at once with EAGAIN, so
    // read_fully gives up instead of spinning, and read_some reports the
    // error because nothing was read.
    p.set_nonblocking(1);
    errno = 0;
    EXPECT_EQ(read_fully(p.fd[1], buf, sizeof(buf)), -1);
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_EQ(read_some(p.fd[1], buf, sizeof(buf)), -1);
    EXPECT_EQ(errno, EAGAIN);

    // Data then an error: read_some returns what it had.
    ASSERT_EQ(write_fully(p.fd[0], "0123456789", 10), 0);
    EXPECT_EQ(read_some(p.fd[1], buf, sizeof(buf)), 10);
    EXPECT_EQ(memcmp(buf, "0123456789", 10), 0);

    // Writing into a full buffer: write_some stops with the count written,
    // which is exactly what the peer receives; write_fully fails.
    const std::vector<char> big = pattern(8 << 20);
    p.set_nonblocking(0);
    int written = write_some(p.fd[0], big.data(), static_cast<int>(big.size()));
    ASSERT_GT(written, 0);
    ASSERT_LT(written, static_cast<int>(big.size()));
    errno = 0;
    EXPECT_EQ(write_fully(p.fd[0], big.data(), static_cast<int>(big.size())), -1);
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_EQ(write_some(p.fd[0], big.data(), 1), -1);
    std::vector<char> got(big.size());
    // read_some on the non-blocking end reads until EAGAIN and returns everything queued, exactly
    // the count write_some reported.
    EXPECT_EQ(read_some(p.fd[1], got.data(), static_cast<int>(got.size())), written);
    EXPECT_EQ(memcmp(got.data(), big.data(), static_cast<size_t>(written)), 0);

    // A closed peer.
    SocketPair q;
    q.close_end(1);
    errno = 0;
    EXPECT_EQ(write_fully(q.fd[0], "x", 1), -1);
    EXPECT_EQ(errno, EPIPE);
    EXPECT_EQ(write_some(q.fd[0], "x", 1), -1);
    // A descriptor of -1 reaches the real read and fails with EBADF.
    EXPECT_EQ(read_fully(-1, buf, 1), -1);
    EXPECT_EQ(errno, EBADF);
}

TEST(WexUtilsIo, ReadFullyToleratesThreeErrorsPerCall) {
    struct {
        std::vector<int> errors;
        int expected;
        int expected_errno;
    } cases[] = {
        {{EAGAIN, EAGAIN, EAGAIN}, 0, 0},
        {{EAGAIN, EAGAIN, EAGAIN, EAGAIN}, -1, EAGAIN},
        {{EAGAIN, EIO, EINTR, EAGAIN, EIO}, -1, EIO},
        {{EINTR, EINTR, EINTR, EINTR, EINTR, EINTR, EINTR, EINTR}, 0, 0},
        {{EINTR, EAGAIN, EINTR, EIO, EINTR, EAGAIN, EINTR}, 0, 0},
    };
    // Four bytes already wait and the writer is closed; read_fully tolerates up to three errors
    // other than EINTR per call. In the third case EAGAIN, EIO and EAGAIN are the three (EINTR is
    // not counted), so the next EIO ends the call with errno EIO. Eight EINTRs alone still
    // succeed.
    for (const auto &c : cases) {
        SocketPair p;
        ASSERT_EQ(write_fully(p.fd[0], "abcd", 4), 0);
        p.close_end(0); // later reads end instead of blocking
        read_faults = {p.fd[1], c.errors};
        char buf[4] = {};
        errno = 0;
        EXPECT_EQ(read_fully(p.fd[1], buf, 4), c.expected) << c.errors.size() << " errors";
        if (c.expected == 0) {
            EXPECT_EQ(memcmp(buf, "abcd", 4), 0);
        } else {
            EXPECT_EQ(errno, c.expected_errno);
            // It gave up before reading anything.
            EXPECT_EQ(read_some(p.fd[1], buf, 4), 4);
        }
        read_faults = {};
    }

    // The count starts afresh with each call.
    SocketPair p;
    ASSERT_EQ(write_fully(p.fd[0], "abcd", 4), 0);
    char buf[2];
    // Each call gets three fresh EAGAINs and still reads its two bytes, so the second call is not
    // charged with the first call's errors.
    for (int i = 0; i < 2; i++) {
        read_faults = {p.fd[1], {EAGAIN, EAGAIN, EAGAIN}};
        EXPECT_EQ(read_fully(p.fd[1], buf, 2), 0) << "call " << i;
    }
    read_faults = {};
}

TEST(WexUtilsIo, InterruptedCallsOnlyRetriedByTheFullVariants) {
    SocketPair p;
    char buf[4];

    // write_fully retries through EINTR but fails on the first EAGAIN, unlike read_fully, and the
    // partial variants return -1 on a single EINTR. Each fault comes before the real write, so
    // only "abcd" reaches the socket, which read_some then reads.
    write_faults = {p.fd[0], {EINTR, EINTR, EINTR}};
    EXPECT_EQ(write_fully(p.fd[0], "abcd", 4), 0);
    write_faults = {p.fd[0], {EAGAIN}};
    errno = 0;
    EXPECT_EQ(write_fully(p.fd[0], "efgh", 4), -1);
    EXPECT_EQ(errno, EAGAIN);
    write_faults = {p.fd[0], {EINTR}};
    EXPECT_EQ(write_some(p.fd[0], "efgh", 4), -1);
    EXPECT_EQ(errno, EINTR);

    read_faults = {p.fd[1], {EINTR}};
    EXPECT_EQ(read_some(p.fd[1], buf, 4), -1);
    EXPECT_EQ(errno, EINTR);
    read_faults = {};
    ASSERT_EQ(read_some(p.fd[1], buf, 4), 4);
    EXPECT_EQ(memcmp(buf, "abcd", 4), 0);
    write_faults = {};
}

TEST(WexUtilsStorage, PathRuleWithAndWithoutRestoreMode) {
    struct {
        const char *path;
        bool allowed;
    } cases[] = {
        {"/data/local/tmp/f", true},
        {"/sdcard/f", true},
        {"/sdcard/", true},
        {"/storage_int/0/f", true},
        {"/storage_int/x", true},
        {"/storage/emulated/0/DCIM/a.jpg", true},
        {"/storage/emulated/1/f", true},
        {"/storage/emulated/legacy/f", true},
        {"/storage/sdcard0/f", true},
        {"/storage/sdcard1/f", true},
        {"/sdcard/..foo", true},
        {"/sdcard/foo../x", true},
        {"/sdcard/.../x", true},
        {"/sdcard/./x", true},
        {"/sdcard", false},
        {"/sdcardx/f", false},
        {"/data/local/tmp", false},
        {"/data/local/tmpx/f", false},
        {"/storage/emulated/2/f", false},
        {"/storage/sdcard2/f", false},
        {"/system/bin/sh", false},
        {"sdcard/f", false},
        {"", false},
        {"/sdcard/../x", false},
        {"/sdcard/a/../../x", false},
        {"/sdcard/..", false},
        {"/sdcard//../x", false},
        {"/storage_int/0/a/..", false},
    };
    EXPECT_EQ(is_restore_mode(), 0);
    // Restore mode lets every path through, and the 0, 1, 0 order checks that it switches back
    // off. The rule wants a prefix followed by a slash ("/sdcard" fails, "/sdcard/" passes) and no
    // ".." component anywhere. Names that merely contain dots pass.
    for (int mode : {0, 1, 0}) {
        set_restore_mode(mode);
        EXPECT_EQ(is_restore_mode(), mode);
        for (const auto &c : cases) {
            // For example, "/system/bin/sh" gives -1 with mode 0 and 0 with mode 1.
            int expected = mode != 0 || c.allowed ? 0 : -1;
            EXPECT_EQ(check_storage_path(c.path), expected)
                << '"' << c.path << "\" restore mode " << mode;
        }
    }
}

TEST(WexUtilsDescriptors, SocketPairIsConnectedAndCloseOnExec) {
    SocketPair p;
    EXPECT_TRUE(is_cloexec(p.fd[0]));
    EXPECT_TRUE(is_cloexec(p.fd[1]));
    send_msg(p.fd[1], "ping");
    char buf[4];
    ASSERT_EQ(read_fully(p.fd[0], buf, 4), 0);
    EXPECT_EQ(memcmp(buf, "ping", 4), 0);
}

TEST(WexUtilsDescriptors, ReapChildWaitsClosesAndFrees) {
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) _exit(3);
    // With the write end closed in the parent, the read end given to reap_child is the parent's
    // only descriptor of the pipe.
    close(fds[1]);

    auto *record = static_cast<reap_child_record *>(calloc(1, sizeof(reap_child_record)));
    ASSERT_NE(record, nullptr);
    record->pid = child;
    record->fd = fds[0];
    EXPECT_EQ(reap_child(record), nullptr);

    // EBADF shows reap_child closed the read end; ECHILD shows it waited for the child.
    errno = 0;
    EXPECT_EQ(fcntl(fds[0], F_GETFD), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(waitpid(child, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

TEST_F(WexUtilsFs, MkdirsCreatesParentsMakePathCreatesAll) {
    // mkdirs creates only the parents of its path; make_path creates every component and accepts
    // doubled and trailing slashes.
    ASSERT_EQ(mkdirs(at("m/a/b/c").c_str()), 0);
    EXPECT_TRUE(is_dir(at("m/a")));
    EXPECT_TRUE(is_dir(at("m/a/b")));
    EXPECT_FALSE(exists(at("m/a/b/c")));
    EXPECT_EQ(mkdirs(at("m/a/b/c").c_str()), 0) << "existing parents are fine";

    ASSERT_EQ(make_path(at("p//a/b/c/").c_str()), 0);
    EXPECT_TRUE(is_dir(at("p/a/b/c")));
    EXPECT_EQ(make_path(at("p/a/b/c").c_str()), 0);

    // A file as the last component is passed over; one in the middle stops
    // the walk.
    make_file(at("p/a/file"));
    EXPECT_EQ(make_path(at("p/a/file").c_str()), 0);
    EXPECT_EQ(make_path(at("p/a/file/d").c_str()), -1);
    EXPECT_EQ(mkdirs(at("p/a/file/d/e").c_str()), -1);
    EXPECT_EQ(errno, ENOTDIR);

    // Relative paths.
    ASSERT_EQ(chdir(root.c_str()), 0);
    ASSERT_EQ(make_path("r/s"), 0);
    EXPECT_TRUE(is_dir(at("r/s")));
    ASSERT_EQ(mkdirs("q/t/u"), 0);
    EXPECT_TRUE(is_dir(at("q/t")));
    EXPECT_FALSE(exists(at("q/t/u")));
}

TEST_F(WexUtilsFs, OverlongPathsAreRefused) {
    std::string deep = root;
    while (deep.size() < 4096)
        deep += "/abcdefghij";
    errno = 0;
    EXPECT_EQ(mkdirs(deep.c_str()), -1);
    EXPECT_EQ(errno, ENAMETOOLONG);
    // make_path reports the same errno but returns 1, not -1.
    EXPECT_EQ(make_path(deep.c_str()), 1);
    EXPECT_EQ(errno, ENAMETOOLONG);

    // Just under the limit still works for mkdirs.
    std::string fits = root + "/";
    while (fits.size() < 4095)
        fits += fits.size() % 100 == 0 ? '/' : 'a';
    ASSERT_EQ(fits.size(), 4095u);
    EXPECT_EQ(mkdirs(fits.c_str()), 0);
    EXPECT_TRUE(is_dir(fits.substr(0, fits.rfind('/'))));
}

// The tree holds a hidden directory, 300 files in one directory, and links to a directory and a
// file outside it. Afterwards the outside file is still there, so links are removed rather than
// followed.
TEST_F(WexUtilsFs, UnlinkRecursiveRemovesLinksNotTheirTargets) {
    ASSERT_EQ(make_path(at("outside/keep").c_str()), 0);
    make_file(at("outside/keep/file"));
    ASSERT_EQ(make_path(at("tree/a/b").c_str()), 0);
    ASSERT_EQ(make_path(at("tree/.hidden").c_str()), 0);
    make_file(at("tree/f"));
    make_file(at("tree/a/b/g"));
    for (int i = 0; i < 300; i++)
        make_file(at("tree/a/n" + std::to_string(i)));
    ASSERT_EQ(symlink(at("outside").c_str(), at("tree/a/link").c_str()), 0);
    ASSERT_EQ(symlink(at("outside/keep/file").c_str(), at("tree/flink").c_str()), 0);

    EXPECT_EQ(unlink_recursive(at("tree").c_str()), 0);
    EXPECT_FALSE(exists(at("tree")));
    EXPECT_TRUE(exists(at("outside/keep/file")));

    // A plain file, a link to a directory, and a missing path.
    make_file(at("single"));
    EXPECT_EQ(unlink_recursive(at("single").c_str()), 0);
    EXPECT_FALSE(exists(at("single")));
    ASSERT_EQ(symlink(at("outside").c_str(), at("dlink").c_str()), 0);
    EXPECT_EQ(unlink_recursive(at("dlink").c_str()), 0);
    EXPECT_TRUE(exists(at("outside/keep/file")));
    errno = 0;
    EXPECT_EQ(unlink_recursive(at("missing").c_str()), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(WexUtilsFs, MovePathIntoDirectoryOrToNewName) {
    ASSERT_EQ(make_path(at("x").c_str()), 0);
    ASSERT_EQ(make_path(at("d").c_str()), 0);
    make_file(at("x/f"), "one");
    make_file(at("x/g"), "two");
    make_file(at("x/h"), "three");

    // Into an existing directory, with or without a trailing slash, the source keeps its base
    // name; a target that does not exist becomes the new name.
    EXPECT_EQ(move_path(at("x/f").c_str(), at("d").c_str()), 0);
    EXPECT_TRUE(exists(at("d/f")));
    EXPECT_FALSE(exists(at("x/f")));
    EXPECT_EQ(move_path(at("x/g").c_str(), at("d/").c_str()), 0);
    EXPECT_TRUE(exists(at("d/g")));

    EXPECT_EQ(move_path(at("x/h").c_str(), at("renamed").c_str()), 0);
    EXPECT_TRUE(exists(at("renamed")));
    EXPECT_FALSE(exists(at("x/h")));

    // A directory with a trailing slash keeps its own name inside the target.
    EXPECT_EQ(move_path(at("x/").c_str(), at("d").c_str()), 0);
    EXPECT_TRUE(is_dir(at("d/x")));

    errno = 0;
    EXPECT_EQ(move_path(at("nothing").c_str(), at("d").c_str()), -1);
    EXPECT_EQ(errno, ENOENT);
    // A target below a regular file gives ENOTDIR.
    EXPECT_EQ(move_path(at("renamed").c_str(), at("renamed/sub").c_str()), -1);
    EXPECT_EQ(errno, ENOTDIR);
}

TEST_F(WexUtilsFs, ConcatPathFileSearchesPath) {
    ASSERT_EQ(make_path(at("bin1/tool").c_str()), 0); // a directory, not a program
    ASSERT_EQ(make_path(at("bin2").c_str()), 0);
    ASSERT_EQ(make_path(at("bin3").c_str()), 0);
    make_file(at("bin2/tool"));
    make_file(at("bin3/tool"));
    make_file(at("bin3/other"));
    make_file(at("local"));

    // PATH has empty elements, a doubled separator and a trailing slash. bin1/tool is a directory
    // and is passed over, so "tool" is found in bin2, and "//tool" gives the same file. is_in_path
    // agrees with concat_path_file in every case.
    std::string path = ":" + at("bin1") + "::" + at("bin2") + "/:" + at("bin3");
    ASSERT_EQ(setenv("PATH", path.c_str(), 1), 0);
    struct {
        const char *name;
        std::string expected;
    } cases[] = {
        {"tool", at("bin2/tool")},
        {"//tool", at("bin2/tool")},
        {"other", at("bin3/other")},
        {"local", ""}, // empty elements do not mean the current directory
        {"missing", ""},
        {"", ""},
    };
    ASSERT_EQ(chdir(root.c_str()), 0);
    for (const auto &c : cases) {
        char *found = concat_path_file(c.name);
        EXPECT_EQ(found ? std::string(found) : std::string(), c.expected) << c.name;
        EXPECT_EQ(is_in_path(c.name), c.expected.empty() ? 0 : 1) << c.name;
        free(found);
    }

    // With PATH unset the search still finds "sh" in /bin.
    ASSERT_EQ(unsetenv("PATH"), 0);
    char *sh = concat_path_file("sh");
    EXPECT_STREQ(sh, "/bin/sh");
    free(sh);
}

// A symbolic link inside storage cannot lead out of it: what a path really
// reaches counts, its existing components resolved. The last component is
// followed only for the path that is used through it (a move's target).
TEST_F(WexUtilsFs, StorageRuleResolvesSymbolicLinks) {
    char real_root[PATH_MAX];
    // Prefixes are built from the realpath of root, since the temporary directory may itself sit
    // behind a link and the rule judges what a path really reaches.
    ASSERT_NE(realpath(root.c_str(), real_root), nullptr);
    std::string t = real_root;
    for (const char *d : {"/store", "/store/sub", "/outside", "/int", "/real"})
        ASSERT_EQ(mkdir((t + d).c_str(), 0755), 0) << d;
    struct Link {
        const char *target;
        const char *at;
    } links[] = {
        {"../outside", "/store/esc"}, // leads out of storage
        {"/nope/gone", "/store/dangling"},
        {"sub", "/store/inner"},  // stays inside
        {"store", "/card"},       // a prefix that is a link into storage
        {"../outside", "/int/0"}, // planted where a nested prefix would be
        {"real", "/pfx"},         // a prefix that is a link elsewhere
    };
    for (const Link &l : links)
        ASSERT_EQ(symlink(l.target, (t + l.at).c_str()), 0) << l.at;
    int file = open((t + "/store/file").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(file, 0);
    close(file);
    std::string prefixes_text[] = {t + "/store/", t + "/card/", t + "/int/", t + "/int/0/",
                                   t + "/pfx/"};
    const char *prefixes[5];
    for (int i = 0; i < 5; i++)
        prefixes[i] = prefixes_text[i].c_str();
    wex_utils_set_storage_prefixes_for_test(prefixes, 5);

    struct Case {
        const char *path;
        bool entry;  // check_storage_path
        bool follow; // check_storage_path_follow
    } cases[] = {
        {"/store/new/deeper/f", true, true},
        {"/store/esc/pwned", false, false},
        {"/store/esc", true, false},
        {"/store/esc/", false, false},
        {"/store/esc/.", false, false},
        {"/store/dangling/x", false, false},
        {"/store/dangling", true, false},
        {"/store/inner/f", true, true},
        {"/store/inner", true, true},
        {"/store/file/x", true, true},
        {"/card/x", true, true},
        {"/int/0/x", false, false},
        {"/int/x", true, true},
        {"/pfx/x", true, true},
        {"/outside/x", false, false},
    };
    // "/store/esc" passes check_storage_path because its last component, a link, is not followed,
    // but it fails the follow variant. A trailing slash or "." makes the link resolve, and both
    // fail. "/int/0/" is a listed prefix, yet it leads out, so "/int/0/x" fails.
    for (const Case &c : cases) {
        std::string path = t + c.path;
        EXPECT_EQ(check_storage_path(path.c_str()), c.entry ? 0 : -1) << c.path;
        EXPECT_EQ(check_storage_path_follow(path.c_str()), c.follow ? 0 : -1) << c.path;
    }
    // Restore mode passes even the path that leads out of storage.
    set_restore_mode(1);
    EXPECT_EQ(check_storage_path((t + "/store/esc/pwned").c_str()), 0);
    set_restore_mode(0);
    wex_utils_set_storage_prefixes_for_test(nullptr, 0);
}

// reopen_dir puts a new stream in *dir; "one" lists ".", ".." and "a", three entries. A missing
// directory gives -1 and leaves *dir null.
TEST_F(WexUtilsFs, ReopenDirReplacesTheStream) {
    ASSERT_EQ(make_path(at("one").c_str()), 0);
    make_file(at("one/a"));
    DIR *dir = nullptr;
    ASSERT_EQ(reopen_dir(at("one").c_str(), &dir), 0);
    ASSERT_NE(dir, nullptr);
    EXPECT_TRUE(is_cloexec(dirfd(dir)));
    int entries = 0;
    while (readdir(dir) != nullptr)
        entries++;
    EXPECT_EQ(entries, 3);

    // Reopening starts the listing again.
    ASSERT_EQ(reopen_dir(at("one").c_str(), &dir), 0);
    entries = 0;
    while (readdir(dir) != nullptr)
        entries++;
    EXPECT_EQ(entries, 3);

    EXPECT_EQ(reopen_dir(at("gone").c_str(), &dir), -1);
    EXPECT_EQ(dir, nullptr);
}

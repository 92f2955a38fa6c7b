// Tests of the log line formatter (zoro_log) and of the log file with its
// ring (zoro_logger).
#include "zoro_log.h"
#include "zoro_logger.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

const std::string kMarker("\n~@~@~@:LOG_HISTORY:@~@~@~\n", 27);
const std::string kNoEntry = ": 2, No such file or directory";

std::string read_file(const std::string &path) {
    std::string text;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        ADD_FAILURE() << "cannot open " << path << ": " << strerror(errno);
        return text;
    }
    char buffer[65536];
    for (int i = 0; i < 1024; ++i) { // bounded: the files here stay below 64 MiB
        ssize_t n = read(fd, buffer, sizeof(buffer));
        if (n <= 0) {
            break;
        }
        text.append(buffer, (size_t)n);
    }
    close(fd);
    return text;
}

void write_file(const std::string &path, const std::string &text) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ((ssize_t)text.size(), write(fd, text.data(), text.size()));
    close(fd);
}

// Text of `length` bytes ending in a newline whose bytes depend on `seed` and
// on their position, so that a misplaced or repeated piece shows.
std::string make_line(size_t length, unsigned seed) {
    std::string text;
    for (size_t i = 0; i + 1 < length; ++i) {
        text += (char)('!' + (seed * 7 + i * 13 + i / 91) % 94);
    }
    text += '\n';
    return text;
}

// Compares large byte strings, naming the first differing offset instead of
// printing megabytes.
::testing::AssertionResult same_bytes(const std::string &expected, const std::string &actual) {
    if (expected == actual) {
        return ::testing::AssertionSuccess();
    }
    size_t i = 0;
    while (i < expected.size() && i < actual.size() && expected[i] == actual[i]) {
        ++i;
    }
    return ::testing::AssertionFailure() << "sizes " << expected.size() << " (expected) and "
                                         << actual.size() << " (actual), first difference at " << i;
}

// A private directory under TMPDIR holding only plain files and, at most,
// directories that stay empty; removed with its files.
class TempDir {
  public:
    TempDir() {
        const char *base = getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/zoro_log_test.XXXXXX";
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back('\0');
        if (mkdtemp(name.data()) == nullptr) {
            ADD_FAILURE() << "mkdtemp: " << strerror(errno);
            return;
        }
        path_ = name.data();
    }
    ~TempDir() {
        if (path_.empty()) {
            return;
        }
        DIR *dir = opendir(path_.c_str());
        if (dir != nullptr) {
            for (int i = 0; i < 100; ++i) {
                struct dirent *entry = readdir(dir);
                if (entry == nullptr) {
                    break;
                }
                std::string name = entry->d_name;
                if (name != "." && name != "..") {
                    std::string child = path_ + "/" + name;
                    if (unlink(child.c_str()) != 0) {
                        rmdir(child.c_str());
                    }
                }
            }
            closedir(dir);
        }
        rmdir(path_.c_str());
    }
    std::string file(const char *name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

// Sends standard error (where the platform log stand-in writes) to a file
// while alive.
class StderrTo {
  public:
    explicit StderrTo(const std::string &path) : path_(path) {
        saved_ = dup(STDERR_FILENO);
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        EXPECT_GE(fd, 0) << path;
        dup2(fd, STDERR_FILENO);
        close(fd);
    }
    ~StderrTo() {
        dup2(saved_, STDERR_FILENO);
        close(saved_);
    }
    std::string text() const { return read_file(path_); }

  private:
    std::string path_;
    int saved_;
};

// Each test starts from a fresh logger whose files live in a directory of its
// own; open_log() opens the log file there.
class LoggerTest : public ::testing::Test {
  protected:
    void SetUp() override { logger_reset_for_test(); }
    void TearDown() override { logger_reset_for_test(); }
    void open_log() { ASSERT_EQ(0, logger_init_at(log_path.c_str(), last_path.c_str())); }
    void write_lines(const std::vector<std::string> &lines, std::string *all) {
        for (const std::string &line : lines) {
            log_write(line.data(), line.size());
            *all += line;
        }
    }

    TempDir dir;
    std::string log_path = dir.file("zoro.log");
    std::string last_path = dir.file("zoro_last.log");
};

// ---- Line format ----------------------------------------------------------

TEST(LogFormat, Lines) {
    struct Case {
        const char *file;
        const char *function;
        int line;
        bool with_errno;
        int err;
        const char *format;
        const char *arg;
        const char *expected;
    } cases[] = {
        {"/x/daemon/wex.cpp", "wex_main", 57, true, ENOENT, "the %s not exist, exit",
         "/dev/android_wex",
         "wex:wex_main[L-57]: the /dev/android_wex not exist, exit: 2, No such file or "
         "directory\n"},
        // Debug lines carry no errno suffix.
        {"daemon/transport_usb.cpp", "usb_open", 12, false, ENOENT, "opened %s", "fd",
         "transport_usb:usb_open[L-12]: opened fd\n"},
        // The suffix is added even when errno is 0.
        {"sockets.cpp", "local_socket_close", 3, true, 0, "closing %s", "it",
         "sockets:local_socket_close[L-3]: closing it: 0, Success\n"},
        {"/src/daemon/zoro", "main", 1, false, 0, "%s", "no extension",
         "zoro:main[L-1]: no extension\n"},
        {"/x.d/wex_xfer", "xfer", 9, false, 0, "%s", "dot in the directory only",
         "wex_xfer:xfer[L-9]: dot in the directory only\n"},
        {"/x/zorp/hov.test.cpp", "f", 2, false, 0, "%s", "last extension only",
         "hov.test:f[L-2]: last extension only\n"},
        // Formatted text is not read as a format again.
        {"a/b.cpp", "g", 4, false, 0, "%s", "100%d %s", "b:g[L-4]: 100%d %s\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.expected);
        char out[ZORO_LOG_LINE_MAX];
        size_t length = log_format_line(out, sizeof(out), c.file, c.function, c.line, c.with_errno,
                                        c.err, c.format, c.arg);
        EXPECT_EQ(std::string(c.expected), std::string(out, length));
        EXPECT_EQ('\0', out[length]);
    }
}

TEST(LogFormat, LongLinesAreCutToTheBuffer) {
    const std::string prefix = "wex:wex_main[L-7]: ";
    const size_t line_max = ZORO_LOG_LINE_MAX - 1; // longest line, newline included
    struct Case {
        size_t message_length;
        bool with_errno;
    } cases[] = {
        {line_max - prefix.size() - 1, false}, // fills the buffer exactly: nothing cut
        {line_max - prefix.size(), false},     // one byte too long: the newline replaces it
        {4050, true},                          // the errno suffix is cut short
        {10000, true},                         // the message alone overflows
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message_length);
        std::string message(c.message_length, 'm');
        std::string full = prefix + message + (c.with_errno ? kNoEntry : "") + "\n";
        std::string expected = full.size() <= line_max ? full : full.substr(0, line_max - 1) + "\n";

        // Guard bytes after the buffer show any write past its end.
        std::vector<char> out(ZORO_LOG_LINE_MAX + 64, '#');
        size_t length = log_format_line(out.data(), ZORO_LOG_LINE_MAX, "daemon/wex.cpp", "wex_main",
                                        7, c.with_errno, ENOENT, "%s", message.c_str());
        ASSERT_LE(length, line_max);
        EXPECT_EQ(expected, std::string(out.data(), length));
        EXPECT_EQ('\0', out[length]);
        EXPECT_EQ(std::string(64, '#'), std::string(out.data() + ZORO_LOG_LINE_MAX, 64));
    }
}

TEST(LogFormat, TinyBuffersStayBounded) {
    char out[16];
    memset(out, '#', sizeof(out));
    EXPECT_EQ(7u, log_format_line(out, 8, "wex.cpp", "wex_main", 1, true, 0, "x"));
    EXPECT_EQ(std::string("wex:we\n\0", 8), std::string(out, 8));
    EXPECT_EQ('#', out[8]);

    memset(out, '#', sizeof(out));
    EXPECT_EQ(0u, log_format_line(out, 1, "wex.cpp", "wex_main", 1, true, 0, "x"));
    EXPECT_EQ('\0', out[0]);
    EXPECT_EQ('#', out[1]);
    EXPECT_EQ(0u, log_format_line(out, 0, "wex.cpp", "wex_main", 1, true, 0, "x"));
    EXPECT_EQ('\0', out[0]);
}

// ---- Entry points ----------------------------------------------------------

// Lines reach the platform log at once and the log file through the ring.
TEST_F(LoggerTest, LinesGoToPlatformLogAndThroughRingToFile) {
    open_log();
    const std::string error_line =
        "wex:wex_main[L-31]: the /dev/android_wex not exist, exit" + kNoEntry + "\n";
    const std::string debug_line = "fdevent:fdevent_loop[L-32]: rate 5%\n";
    {
        StderrTo capture(dir.file("stderr"));
        errno = ENOENT;
        log_error("/x/daemon/wex.cpp", "wex_main", 31, "the %s not exist, exit",
                  "/dev/android_wex");
        log_debug("daemon/fdevent.cpp", "fdevent_loop", 32, "rate %d%%", 5);
        EXPECT_EQ("E/wex_debug: " + error_line + "D/wex_debug: " + debug_line, capture.text());
    }
    EXPECT_EQ("", read_file(log_path));
    logger_flush();
    EXPECT_EQ(error_line + debug_line, read_file(log_path));
}

TEST_F(LoggerTest, ErrnoIsLeftUnchanged) {
    open_log();
    // In the C locale a non-ASCII wide character makes the formatting fail
    // with EILSEQ inside the formatter; the line keeps the rest.
    std::string output;
    {
        StderrTo capture(dir.file("stderr"));
        errno = EACCES;
        log_error("daemon/wex.cpp", "wex_main", 4, "wide %ls", L"\u00e9");
        EXPECT_EQ(EACCES, errno);
        errno = EPERM;
        log_debug("daemon/wex.cpp", "wex_main", 5, "wide %ls", L"\u00e9");
        EXPECT_EQ(EPERM, errno);
        output = capture.text();
    }
    EXPECT_EQ("E/wex_debug: wex:wex_main[L-4]: : 13, Permission denied\n"
              "D/wex_debug: wex:wex_main[L-5]: \n",
              output);

    // With a file size limit of 0 the flush's write fails with EFBIG.
    struct rlimit old_limit;
    ASSERT_EQ(0, getrlimit(RLIMIT_FSIZE, &old_limit));
    struct rlimit no_growth = {0, old_limit.rlim_max};
    struct sigaction ignore = {}, old_action;
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(0, sigaction(SIGXFSZ, &ignore, &old_action));
    ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &no_growth));
    errno = EINTR;
    logger_flush();
    int flush_errno = errno;
    setrlimit(RLIMIT_FSIZE, &old_limit);
    sigaction(SIGXFSZ, &old_action, nullptr);
    EXPECT_EQ(EINTR, flush_errno);
    EXPECT_EQ("", read_file(log_path)); // the write did fail
}

TEST_F(LoggerTest, FatalLogsThenAbortsWithoutFlushing) {
    GTEST_FLAG_SET(death_test_style, "fast"); // the child shares the open log file
    open_log();
    EXPECT_EXIT(
        {
            errno = ENOENT;
            log_fatal("/x/daemon/wex.cpp", "wex_main", 40, "cannot %s", "go on");
        },
        ::testing::KilledBySignal(SIGABRT),
        "E/wex_debug: wex:wex_main\\[L-40\\]: cannot go on: 2, No such file or directory");
    EXPECT_EQ("", read_file(log_path));
}

// ---- Log file and ring -----------------------------------------------------

TEST_F(LoggerTest, InitMovesPreviousLogAsideAndStartsEmpty) {
    write_file(log_path, "previous run\n");
    write_file(last_path, "run before that\n");
    mode_t old_mask = umask(0);
    open_log();
    umask(old_mask);

    EXPECT_EQ("previous run\n", read_file(last_path));
    struct stat st;
    ASSERT_EQ(0, stat(log_path.c_str(), &st));
    EXPECT_EQ(0, st.st_size);
    EXPECT_EQ(0664u, st.st_mode & 0777);

    // The descriptor is meant to be inherited by child processes.
    int log_fd = -1;
    DIR *fds = opendir("/proc/self/fd");
    ASSERT_NE(nullptr, fds);
    for (int i = 0; i < 4096 && log_fd < 0; ++i) {
        struct dirent *entry = readdir(fds);
        if (entry == nullptr) {
            break;
        }
        char target[4096];
        std::string link = std::string("/proc/self/fd/") + entry->d_name;
        ssize_t n = readlink(link.c_str(), target, sizeof(target));
        if (n > 0 && std::string(target, (size_t)n) == log_path) {
            log_fd = atoi(entry->d_name);
        }
    }
    closedir(fds);
    ASSERT_GE(log_fd, 0);
    EXPECT_EQ(0, fcntl(log_fd, F_GETFD) & FD_CLOEXEC);
}

TEST_F(LoggerTest, OpenFailureIsLoggedAndLinesGoToPlatformLogOnly) {
    std::string missing = dir.file("missing");
    std::string path = missing + "/zoro.log";
    std::string output;
    {
        StderrTo capture(dir.file("stderr"));
        errno = 0;
        EXPECT_EQ(-1, logger_init_at(path.c_str(), (missing + "/zoro_last.log").c_str()));
        EXPECT_EQ(ENOENT, errno);
        std::string line = make_line(4000, 1);
        for (int i = 0; i < 5; ++i) {
            log_write(line.data(), line.size());
        }
        logger_flush();
        output = capture.text();
    }
    EXPECT_EQ(0u, output.find("E/wex_debug: zoro_logger:logger_init_at[L-")) << output;
    EXPECT_NE(std::string::npos, output.find("]: open log path error" + kNoEntry + "\n")) << output;
    EXPECT_NE(0, access(missing.c_str(), F_OK));
}

TEST_F(LoggerTest, RingReachesFileOnlyOnFlush) {
    // Lines logged before the file is open wait in the ring.
    std::string all;
    write_lines({"early\n"}, &all);
    open_log();
    // One byte short of a full ring: nothing is written yet.
    write_lines({make_line(3000, 1), make_line(8191 - 3000 - all.size(), 2)}, &all);
    ASSERT_EQ(8191u, all.size());
    EXPECT_EQ("", read_file(log_path));

    logger_flush();
    EXPECT_TRUE(same_bytes(all, read_file(log_path)));
    logger_flush(); // an empty ring adds nothing
    write_lines({"after the flush\n"}, &all);
    logger_flush();
    EXPECT_TRUE(same_bytes(all, read_file(log_path)));
}

TEST_F(LoggerTest, WrappingLineWritesTheLastRingfulOldestFirst) {
    open_log();
    std::string all;
    write_lines({make_line(4000, 1), make_line(4000, 2), make_line(500, 3)}, &all);
    // The ring from offset 308 to its end, then its first 308 bytes (the tail
    // of the 500-byte line): the last 8192 bytes logged, in order. The first
    // 308 bytes are lost.
    std::string expected = all.substr(308);
    EXPECT_TRUE(same_bytes(expected, read_file(log_path)));

    std::string later = make_line(100, 4);
    log_write(later.data(), later.size());
    EXPECT_TRUE(same_bytes(expected, read_file(log_path)));
    logger_flush();
    EXPECT_TRUE(same_bytes(expected + later, read_file(log_path)));
}

TEST_F(LoggerTest, LineEndingAtTheRingsEndIsNotLost) {
    open_log();
    std::string all;
    write_lines({make_line(8000, 1), make_line(192, 2), make_line(50, 3)}, &all);
    logger_flush();
    EXPECT_TRUE(same_bytes(all, read_file(log_path)));
}

TEST_F(LoggerTest, AfterTwoMiBTheFileRestartsBehindTheHistoryMarker) {
    open_log();
    // 512 lines of 4096 bytes: every second line fills the ring, so 256
    // flushes bring the file to exactly 2 MiB.
    std::string first_pass;
    for (unsigned i = 0; i < 512; ++i) {
        std::string line = make_line(4096, i);
        log_write(line.data(), line.size());
        first_pass += line;
    }
    ASSERT_EQ((size_t)ZORO_LOGGER_WRAP_SIZE, first_pass.size());
    ASSERT_TRUE(same_bytes(first_pass, read_file(log_path)));

    // The next flush still goes where the file ended; then the marker is
    // written at offset 0.
    std::string newest = "first line of the next pass\n";
    log_write(newest.data(), newest.size());
    logger_flush();
    EXPECT_TRUE(
        same_bytes(kMarker + first_pass.substr(kMarker.size()) + newest, read_file(log_path)));

    // The following flush overwrites the marker from offset 0 and puts it
    // after its own output.
    std::string next = make_line(100, 999);
    log_write(next.data(), next.size());
    logger_flush();
    EXPECT_TRUE(
        same_bytes(next + kMarker + first_pass.substr(next.size() + kMarker.size()) + newest,
                   read_file(log_path)));
}

} // namespace

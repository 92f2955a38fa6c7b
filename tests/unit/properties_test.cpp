// The platform stand-in: the property store, reboot requests and the
// platform log's line format.
#include "properties.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "android_log.h"
#include "android_reboot.h"

namespace {

class PropertyStore : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/zoro-props-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        setenv("ZORO_PROPERTY_DIR", dir_.c_str(), 1);
    }

    void TearDown() override {
        for (const std::string &name : entries())
            unlink((dir_ + "/" + name).c_str());
        rmdir(dir_.c_str());
        unsetenv("ZORO_PROPERTY_DIR");
    }

    // Every name in the store, hidden ones included.
    std::vector<std::string> entries() const {
        std::vector<std::string> names;
        DIR *d = opendir(dir_.c_str());
        if (!d) return names;
        while (struct dirent *e = readdir(d)) {
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
                names.push_back(e->d_name);
        }
        closedir(d);
        return names;
    }

    bool path_exists(const char *name) const {
        return access((dir_ + "/" + name).c_str(), F_OK) == 0;
    }

    // Polls `condition` every millisecond for up to five seconds.
    template <typename F> static bool wait_for(F condition) {
        for (int i = 0; i < 5000; i++) {
            if (condition()) return true;
            usleep(1000);
        }
        return condition();
    }

    static std::string get(const char *key, const char *fallback = "<unset>") {
        char value[PROPERTY_VALUE_MAX];
        int len = property_get(key, value, fallback);
        EXPECT_EQ(len, (int)strlen(value));
        return value;
    }

    std::string dir_;
};

TEST_F(PropertyStore, RoundTripAndDefaults) {
    char value[PROPERTY_VALUE_MAX];
    EXPECT_EQ(property_get("a.b", value, nullptr), 0);
    EXPECT_STREQ(value, "");
    EXPECT_EQ(get("a.b"), "<unset>");

    ASSERT_EQ(property_set("a.b", "hello"), 0);
    EXPECT_EQ(get("a.b"), "hello");
    ASSERT_EQ(property_set("a.b", "hi"), 0);
    EXPECT_EQ(get("a.b"), "hi");
    // An empty value reads as unset.
    ASSERT_EQ(property_set("a.b", ""), 0);
    EXPECT_EQ(get("a.b"), "<unset>");
    // The store holds the raw value and nothing else.
    ASSERT_EQ(property_set("c", "x y\tz"), 0);
    EXPECT_EQ(get("c"), "x y\tz");
    EXPECT_EQ(entries().size(), 2u);
}

TEST_F(PropertyStore, ValuesUpTo91Characters) {
    const std::string longest(91, 'v');
    ASSERT_EQ(property_set("k", longest.c_str()), 0);
    EXPECT_EQ(get("k"), longest);

    errno = 0;
    EXPECT_EQ(property_set("k", std::string(92, 'w').c_str()), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(get("k"), longest);
}

TEST_F(PropertyStore, BadKeysAreRefused) {
    const std::string longest_key(PROPERTY_KEY_MAX - 1, 'k');
    ASSERT_EQ(property_set(longest_key.c_str(), "ok"), 0);
    EXPECT_EQ(get(longest_key.c_str()), "ok");

    const std::string too_long(PROPERTY_KEY_MAX, 'k');
    const char *const bad[] = {
        "",      ".",      "..",        ".tmp.x",        "a/b", "/etc/passwd",
        "../up", "sp ace", "new\nline", too_long.c_str()};
    for (const char *key : bad) {
        SCOPED_TRACE(key);
        errno = 0;
        EXPECT_EQ(property_set(key, "x"), -1);
        EXPECT_EQ(errno, EINVAL);
        EXPECT_EQ(get(key), "<unset>");
    }
    EXPECT_EQ(property_set(nullptr, "x"), -1);
    EXPECT_EQ(entries().size(), 1u);
}

TEST_F(PropertyStore, ReadOnlyIsSetOnce) {
    ASSERT_EQ(property_set("ro.once", "first"), 0);
    errno = 0;
    EXPECT_EQ(property_set("ro.once", "second"), -1);
    EXPECT_EQ(errno, EPERM);
    EXPECT_EQ(get("ro.once"), "first");
    // Only the "ro." prefix makes a property read-only.
    ASSERT_EQ(property_set("rox.twice", "1"), 0);
    EXPECT_EQ(property_set("rox.twice", "2"), 0);
    EXPECT_EQ(entries().size(), 2u);
}

// Several processes race to set the same "ro.*" property: exactly one wins,
// the others get EPERM, and the winner's value stays.
TEST_F(PropertyStore, ReadOnlyRaceHasOneWinner) {
    enum { WRITERS = 8 };
    int gate[2];
    ASSERT_EQ(pipe(gate), 0);
    pid_t pids[WRITERS];
    for (int i = 0; i < WRITERS; ++i) {
        pids[i] = fork();
        ASSERT_GE(pids[i], 0);
        if (pids[i] == 0) {
            close(gate[1]);
            char byte;
            while (read(gate[0], &byte, 1) < 0 && errno == EINTR) {
            }
            char value[16];
            snprintf(value, sizeof(value), "writer-%d", i);
            if (property_set("ro.race", value) == 0) _exit(0);
            _exit(errno == EPERM ? 1 : 2);
        }
    }
    close(gate[0]);
    close(gate[1]); // releases every writer at once
    int winner = -1;
    int refused = 0;
    for (int i = 0; i < WRITERS; ++i) {
        int status;
        ASSERT_EQ(waitpid(pids[i], &status, 0), pids[i]);
        ASSERT_TRUE(WIFEXITED(status));
        if (WEXITSTATUS(status) == 0) {
            EXPECT_EQ(winner, -1);
            winner = i;
        } else {
            EXPECT_EQ(WEXITSTATUS(status), 1);
            ++refused;
        }
    }
    ASSERT_NE(winner, -1);
    EXPECT_EQ(refused, WRITERS - 1);
    EXPECT_EQ(get("ro.race"), "writer-" + std::to_string(winner));
    EXPECT_EQ(entries().size(), 1u); // no temporary file left behind
}

// Writers in threads and in other processes replace one property with values
// of different lengths while a reader checks that it only ever sees a whole
// value: one repeated letter at the length that belongs to that letter.
TEST_F(PropertyStore, ConcurrentSettersNeverTear) {
    enum { THREADS = 3, PROCESSES = 2, ROUNDS = 300, READS = 3000 };
    static const int lengths[THREADS + PROCESSES] = {91, 1, 45, 90, 7};
    auto value_for = [](int writer) { return std::string(lengths[writer], (char)('a' + writer)); };
    auto write_rounds = [&](int writer) {
        const std::string value = value_for(writer);
        int failures = 0;
        for (int r = 0; r < ROUNDS; ++r)
            failures += property_set("torn.test", value.c_str()) != 0;
        return failures;
    };
    ASSERT_EQ(property_set("torn.test", value_for(0).c_str()), 0);

    std::vector<pid_t> children;
    for (int p = 0; p < PROCESSES; ++p) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) _exit(write_rounds(THREADS + p) == 0 ? 0 : 1);
        children.push_back(pid);
    }
    std::atomic<int> thread_failures{0};
    std::vector<std::thread> writers;
    for (int t = 0; t < THREADS; ++t)
        writers.emplace_back([&, t] { thread_failures += write_rounds(t); });

    int torn = 0;
    for (int i = 0; i < READS; ++i) {
        char value[PROPERTY_VALUE_MAX];
        int len = property_get("torn.test", value, "");
        int writer = value[0] - 'a';
        bool whole = len > 0 && writer >= 0 && writer < THREADS + PROCESSES &&
                     value_for(writer) == std::string(value, (size_t)len);
        torn += !whole;
    }
    for (std::thread &t : writers)
        t.join();
    for (pid_t pid : children) {
        int status;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    EXPECT_EQ(thread_failures.load(), 0);
    EXPECT_EQ(torn, 0);
    EXPECT_EQ(entries().size(), 1u);
}

TEST_F(PropertyStore, RebootRequestSetsPowerctl) {
    struct Case {
        const char *reason;
        const char *expected;
    };
    const Case cases[] = {
        {nullptr, "reboot"},
        {"", "reboot"},
        {"recovery", "reboot,recovery"},
        {"bootloader", "reboot,bootloader"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.expected);
        ASSERT_EQ(android_reboot_with_reason(c.reason), 0);
        EXPECT_EQ(get("sys.powerctl"), c.expected);
    }
    // "reboot," plus 84 characters is the longest value a property holds.
    EXPECT_EQ(android_reboot_with_reason(std::string(84, 'r').c_str()), 0);
    errno = 0;
    EXPECT_EQ(android_reboot_with_reason(std::string(85, 'r').c_str()), -1);
    EXPECT_EQ(errno, EINVAL);
}

// Control requests are taken one at a time by init; while an init serves the
// store (its marker is there), quick successive requests queue instead of
// replacing each other, and one that init never takes fails.
TEST_F(PropertyStore, ControlRequestsQueueWhileInitServes) {
    // No init: the newer request replaces the older.
    ASSERT_EQ(property_set("ctl.stop", "zygote"), 0);
    ASSERT_EQ(property_set("ctl.stop", "surfaceflinger"), 0);
    EXPECT_EQ(get("ctl.stop"), "surfaceflinger");
    unlink((dir_ + "/ctl.stop").c_str());

    FILE *marker = fopen((dir_ + "/.control").c_str(), "w");
    ASSERT_NE(marker, nullptr);
    fclose(marker);
    // A stand-in for init: takes each request as init does, by renaming it.
    std::vector<std::string> taken;
    std::atomic<bool> done{false};
    std::thread init([&] {
        for (int i = 0; i < 5000 && !done; i++) { // bounded: about 5 s
            std::string path = dir_ + "/ctl.stop", hidden = dir_ + "/.taken";
            if (rename(path.c_str(), hidden.c_str()) == 0) {
                char value[PROPERTY_VALUE_MAX] = {};
                FILE *f = fopen(hidden.c_str(), "r");
                if (f) {
                    size_t n = fread(value, 1, sizeof(value) - 1, f);
                    fclose(f);
                    taken.emplace_back(value, n);
                }
                unlink(hidden.c_str());
            }
            usleep(1000);
        }
    });
    for (const char *service : {"zygote", "surfaceflinger", "zygote"})
        EXPECT_EQ(property_set("ctl.stop", service), 0) << service;
    EXPECT_TRUE(wait_for([&] { return !path_exists("ctl.stop"); }));
    done = true;
    init.join();
    EXPECT_EQ(taken, (std::vector<std::string>{"zygote", "surfaceflinger", "zygote"}));

    // Nobody takes the first: the second gives up.
    ASSERT_EQ(property_set("sys.powerctl", "reboot"), 0);
    errno = 0;
    EXPECT_EQ(property_set("sys.powerctl", "reboot,recovery"), -1);
    EXPECT_EQ(errno, EBUSY);
    EXPECT_EQ(get("sys.powerctl"), "reboot");
}

// Runs one __android_log_print call with standard error on a pipe and
// returns what it wrote.
template <typename... Args> std::string capture_log(int prio, const char *tag, Args... args) {
    int fds[2];
    if (pipe(fds) != 0) return "<pipe failed>";
    int saved = dup(STDERR_FILENO);
    dup2(fds[1], STDERR_FILENO);
    __android_log_print(prio, tag, args...);
    dup2(saved, STDERR_FILENO);
    close(saved);
    close(fds[1]);
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof(buf))) > 0)
        out.append(buf, (size_t)n);
    close(fds[0]);
    return out;
}

TEST(PlatformLog, OneLinePerMessageLine) {
    EXPECT_EQ(capture_log(ANDROID_LOG_ERROR, "wex_debug", "%s", "wex:f[L-1]: boom: 2, x\n"),
              "E/wex_debug: wex:f[L-1]: boom: 2, x\n");
    EXPECT_EQ(capture_log(ANDROID_LOG_DEBUG, "wex_debug", "n=%d", 5), "D/wex_debug: n=5\n");
    EXPECT_EQ(capture_log(ANDROID_LOG_DEBUG, "t", "%s", "two\nlines\n"), "D/t: two\nD/t: lines\n");
    EXPECT_EQ(capture_log(ANDROID_LOG_ERROR, "t", "%s", ""), "E/t: \n");

    // An over-long message is shortened and still ends its line.
    const std::string huge(20000, 'h');
    std::string out = capture_log(ANDROID_LOG_ERROR, "t", "%s", huge.c_str());
    ASSERT_GT(out.size(), 4000u);
    EXPECT_LT(out.size(), 8193u);
    EXPECT_EQ(out.compare(0, 5, "E/t: "), 0);
    EXPECT_EQ(out.back(), '\n');
    EXPECT_EQ(out.find('\n'), out.size() - 1);
}

} // namespace

// The backup lister, run as the "backuplist:" service against small trees
// with fixed owners, modes and times, compared with golden listings.
#include "wex_backuplist_service.h"

#include <dirent.h>
#include <errno.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/sysmacros.h>
#include <sys/un.h>

#include <string>
#include <thread>

#include "log_capture.h"
#include "service_fixture.h"

// The test binary is linked with --wrap=rewinddir: an armed rewind reports
// ESPIPE, as a stream that cannot seek does, and may first move a directory
// away so that it cannot be opened again either.
static bool rewind_fails = false;
static std::string move_away_from, move_away_to;

extern "C" void __real_rewinddir(DIR *dir);
extern "C" void __wrap_rewinddir(DIR *dir) {
    __real_rewinddir(dir);
    if (!rewind_fails) return;
    if (!move_away_from.empty()) rename(move_away_from.c_str(), move_away_to.c_str());
    errno = ESPIPE;
}

namespace {

TEST(StringList, GrowsAndSortsByByteValue) {
    string_list list = {};
    const char *names[] = {"b", "a", "B", ".x", "a\xff", "ab", "", "Z"};
    for (int round = 0; round < 50; round++) // many growth steps
        for (const char *name : names)
            ASSERT_EQ(string_list_append(&list, name, strlen(name)), 0);
    ASSERT_EQ(list.count, 400u);
    EXPECT_GE(list.capacity, list.count);
    string_list_sort(&list);
    const char *order[] = {"", ".x", "B", "Z", "a", "ab", "a\xff", "b"};
    for (size_t i = 0; i < list.count; i++)
        ASSERT_STREQ(list.items[i], order[i / 50]) << i;
    string_list_free(&list);
    EXPECT_EQ(list.count, 0u);
    EXPECT_EQ(list.items, nullptr);
}

class Lister : public ScratchTest {
  protected:
    // tree/ holds a file of each kind the long format leaves out, a hidden
    // file, an uppercase name (sorted first) and "lost+found".
    void make_tree() {
        dir("tree");
        file("tree/b.txt", "0123456789");
        file("tree/.hidden", "abc", 0600);
        file("tree/Z", "z");
        dir("tree/a");
        file("tree/a/c.bin", "", 0640);
        dir("tree/a/d", 0700);
        dir("tree/lost+found", 0700);
        file("tree/lost+found/e", "e");
        ASSERT_EQ(symlink("b.txt", at("tree/link").c_str()), 0);
        attributes("tree/link", 0777);
        ASSERT_EQ(mkfifo(at("tree/fifo").c_str(), 0644), 0);
        attributes("tree/fifo", 0644);
        ASSERT_EQ(mknod(at("tree/dev").c_str(), S_IFCHR | 0600, makedev(1, 3)), 0);
        attributes("tree/dev", 0600);
        int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address = {};
        address.sun_family = AF_UNIX;
        snprintf(address.sun_path, sizeof(address.sun_path), "%s", at("tree/sock").c_str());
        ASSERT_EQ(bind(s, reinterpret_cast<sockaddr *>(&address), sizeof(address)), 0);
        close(s);
        attributes("tree/sock", 0755);
        // Directory times last: making entries changes them.
        attributes("tree/a/d", 0700);
        attributes("tree/a", 0755);
        attributes("tree", 0755);
    }

    // The size field of a directory's long line: directory sizes depend on
    // the file system.
    std::string dir_size(const std::string &name) {
        struct stat st;
        EXPECT_EQ(lstat(at(name).c_str(), &st), 0);
        char text[32];
        snprintf(text, sizeof(text), "%8lld", (long long)st.st_size);
        return text;
    }

    std::string list(const std::string &argument) {
        return run_service(backuplist_service, argument);
    }
};

TEST_F(Lister, GoldenListings) {
    make_tree();
    const std::string t = at("tree");
    const std::string a = "16877 1023     1023     " + dir_size("tree/a") + " 1400000000 a\n";
    const std::string d = "16832 1023     1023     " + dir_size("tree/a/d") + " 1400000000 d\n";
    const std::string b = "33188 1023     1023           10 1400000000 b.txt\n";
    const std::string z = "33188 1023     1023            1 1400000000 Z\n";
    const std::string hidden = "33152 1023     1023            3 1400000000 .hidden\n";
    const std::string c = "33184 1023     1023            0 1400000000 c.bin\n";
    const std::string below = "\n" + t + "/a:\n" + c + d + "\n" + t + "/a/d:\n";
    const struct {
        std::string argument;
        std::string listing;
    } cases[] = {
        // One file: its long line, named by its last component.
        {"-l:" + t + "/b.txt", b},
        // Devices, sockets, fifos and links are left out; subdirectories
        // follow in byte order, each under its header.
        {"-lR:" + t, "\n" + t + ":\n" + z + a + b + below},
        {"-lRa:" + t, "\n" + t + ":\n" + hidden + z + a + b + below},
        {"-lRa:" + t + "/", "\n" + t + ":\n" + hidden + z + a + b + below},
        {"-n:" + t, z + a + b},
        // Without the long format every kind is named; "lost+found" never.
        {"-a:" + t, ".hidden\nZ\na\nb.txt\ndev\nfifo\nlink\nsock\n"},
        {"-d:" + t, t + "\n"},
        {"-ld:" + t + "/a", a},
        {"-F:" + t + "/a", "c.bind"},
        {"-l:" + t + "/link", ""},
        // The empty option text is one more path, which does not exist.
        {":" + t + "/a", std::string(WEX_ENEST) + "c.bin\nd\n"},
        {"-l:" + t + "/missing", WEX_ENEST},
        {"-l:" + t + "/b.txt/x", ""},          // ENOTDIR: no marker
        {"-l:/" + std::string(1100, 'x'), ""}, // longer than the lister's buffer
        {"-l" + t, ""},                        // no ':' to split at
        {"-lz:" + t, ""},                      // unknown option letter
    };
    LogCapture log;
    for (const auto &c : cases)
        EXPECT_EQ(list(c.argument), c.listing) << c.argument;
    EXPECT_EQ(log.count("ls: Unknown option '-z'. Aborting."), 1u);
}

TEST_F(Lister, UnreadablePathAnswersEacces) {
    dir("closed", 0700);
    file("closed/f", "x");
    ASSERT_EQ(chown(at("closed").c_str(), 0, 0), 0);
    // Not root any more (root stays the saved user), so the closed
    // directory cannot be searched.
    ASSERT_EQ(setresuid(65534, 65534, 0), 0);
    std::string listing = list("-l:" + at("closed/f"));
    ASSERT_EQ(setresuid(0, 0, 0), 0);
    EXPECT_EQ(listing, WEX_EACCES);
}

TEST_F(Lister, PathsLongerThanTheBufferAreRefusedNotOverrun) {
    // tree/NNN.../NNN.../f: the deepest entries do not fit 1024 bytes.
    dir("tree");
    std::string deep = "tree";
    const std::string name(250, 'n');
    for (int i = 0; i < 4; i++) {
        deep += "/" + name;
        ASSERT_EQ(mkdir(at(deep).c_str(), 0755), 0);
    }
    file(deep.substr(0, deep.size() - 251) + "/f", "1"); // fits
    file(deep + "/g", "2");                              // does not
    LogCapture log;
    std::string listing = list("-R:" + at("tree"));
    EXPECT_NE(listing.find("\nf\n"), std::string::npos) << listing;
    EXPECT_EQ(listing.find("\ng\n"), std::string::npos);
    EXPECT_EQ(listing.find(WEX_ESPIPE), std::string::npos);
}

TEST_F(Lister, StreamThatCannotRewindIsReopenedOrReported) {
    make_tree();
    const std::string t = at("tree");
    const std::string whole = list("-lRa:" + t);
    ASSERT_NE(whole.find("/a/d:\n"), std::string::npos);

    // Rewinds report ESPIPE: each stream is opened again and the listing is
    // the same.
    rewind_fails = true;
    EXPECT_EQ(list("-lRa:" + t), whole);
    EXPECT_EQ(list("-s:" + t + "/a").substr(0, 6), "total ");

    // Nor can the directory be opened again: the listing ends with the
    // ESPIPE marker after what was written.
    move_away_from = t;
    move_away_to = at("gone");
    LogCapture log;
    std::string listing = list("-lR:" + t);
    rewind_fails = false;
    std::string expected_start = "\n" + t + ":\n";
    EXPECT_EQ(listing.substr(0, expected_start.size()), expected_start);
    ASSERT_GE(listing.size(), (size_t)WEX_MARKER_LEN);
    EXPECT_EQ(listing.substr(listing.size() - WEX_MARKER_LEN), WEX_ESPIPE);
    EXPECT_EQ(listing.find("/a:"), std::string::npos);
    EXPECT_EQ(log.count(" rewinddir error 3"), 1u);
}

TEST_F(Lister, ConcurrentListingsKeepTheirOwnOutput) {
    // Two trees with different names, listed at the same time, many times:
    // each stream must carry exactly its own tree.
    std::string expected[2];
    for (int t = 0; t < 2; t++) {
        std::string top = t == 0 ? "p" : "q";
        dir(top);
        for (int i = 0; i < 1500; i++) {
            char name[16];
            snprintf(name, sizeof(name), "%s%04d", top.c_str(), i);
            int fd = open(at(top + "/" + name).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
            ASSERT_GE(fd, 0);
            close(fd);
            expected[t] += std::string(name) + "\n";
        }
    }
    for (int round = 0; round < 4; round++) {
        std::string out[2];
        std::thread other([&] { out[1] = list("-a:" + at("q")); });
        out[0] = list("-a:" + at("p"));
        other.join();
        ASSERT_EQ(out[0], expected[0]) << round;
        ASSERT_EQ(out[1], expected[1]) << round;
    }
}

} // namespace

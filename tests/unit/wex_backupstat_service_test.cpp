// The statistics services: "backupstat:" over files and trees, its markers
// and refusals, concurrent requests, and "partion-info:" of a file system of
// known size.
#include "wex_backupstat_service.h"

#include <stdio.h>
#include <sys/stat.h>

#include <string>
#include <thread>

#include "log_capture.h"
#include "service_fixture.h"

namespace {

class BackupStat : public ScratchTest {
  protected:
    std::string stat_of(const std::string &path) { return run_service(backupstat_service, path); }
    long long size_of(const std::string &name) {
        struct stat st;
        EXPECT_EQ(lstat(at(name).c_str(), &st), 0) << name;
        return (long long)st.st_size;
    }
};

TEST_F(BackupStat, AnswersAttributesAndTotal) {
    dir("tree");
    file("tree/ten", "0123456789");
    file("tree/.hidden", "abc", 0600);
    dir("tree/sub", 0700);
    file("tree/sub/seven", "1234567");
    ASSERT_EQ(symlink("ten", at("tree/link").c_str()), 0);
    dir("tree/lost+found", 0700);
    file("tree/lost+found/big", std::string(5000, 'x'));
    attributes("tree/sub", 0700);
    attributes("tree", 0751);
    // Every file, link and directory counts its st_size; "lost+found" and
    // what it holds do not.
    long long total = 10 + 3 + 7 + 3 + size_of("tree/sub") + size_of("tree");
    const std::string tree = "16873:1023:1023:" + std::to_string(total) + ":1400000000:1";

    const struct {
        std::string path;
        std::string answer;
    } cases[] = {
        {at("tree/ten"), "33188:1023:1023:10:1400000000:0"},
        {at("tree"), tree},
        {at("tree") + "/", tree},
        {at("tree/sub"),
         "16832:1023:1023:" + std::to_string(7 + size_of("tree/sub")) + ":1400000000:1"},
        {at("missing"), WEX_ENEST},
        {at("tree/ten/x"), ""}, // ENOTDIR: no marker
        {"/" + std::string(4200, 'x'), ""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(stat_of(c.path), c.answer) << c.path.substr(0, 200);
}

TEST_F(BackupStat, UnreadablePathAnswersEacces) {
    dir("closed", 0700);
    file("closed/f", "x");
    ASSERT_EQ(chown(at("closed").c_str(), 0, 0), 0);
    // access() asks as the real user: both ids change, root stays saved.
    ASSERT_EQ(setresuid(65534, 65534, 0), 0);
    std::string answer = stat_of(at("closed/f"));
    ASSERT_EQ(setresuid(0, 0, 0), 0);
    EXPECT_EQ(answer, WEX_EACCES);
}

TEST_F(BackupStat, TreeDeeperThanTheBufferIsRefusedNotOverrun) {
    // Made level by level: the whole path is too long for the system calls.
    ASSERT_EQ(mkdir(at("deep").c_str(), 0755), 0);
    int fd = open(at("deep").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const std::string name(250, 'n');
    for (size_t length = at("deep").size(); length < 4300; length += 251) {
        ASSERT_EQ(mkdirat(fd, name.c_str(), 0755), 0);
        int next = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        close(fd);
        fd = next;
        ASSERT_GE(fd, 0);
    }
    close(fd);
    LogCapture log;
    std::string answer = stat_of(at("deep"));
    // rm takes trees of any depth; the fixture's removal does not.
    ASSERT_EQ(system(("rm -rf " + at("deep")).c_str()), 0);
    EXPECT_EQ(answer, "");
    EXPECT_EQ(log.count(" count_recursive error"), 1u);
}

TEST_F(BackupStat, ConcurrentRequestsKeepTheirOwnTotals) {
    // Two trees of different sizes counted at the same time, many times.
    std::string answer[2];
    for (int t = 0; t < 2; t++) {
        std::string top = t == 0 ? "p" : "q";
        dir(top);
        for (int i = 0; i < 1000; i++)
            file(top + "/" + std::to_string(i), std::string(t == 0 ? 1 : 3, 'x'));
        attributes(top, 0755);
        answer[t] = stat_of(at(top));
        ASSERT_NE(answer[t], "");
    }
    for (int round = 0; round < 6; round++) {
        std::string out[2];
        std::thread other([&] { out[1] = stat_of(at("q")); });
        out[0] = stat_of(at("p"));
        other.join();
        ASSERT_EQ(out[0], answer[0]) << round;
        ASSERT_EQ(out[1], answer[1]) << round;
    }
}

TEST_F(BackupStat, PartitionInfoAnswersTotalAndFreeBytes) {
    if (!private_tmpfs("fs", 4 << 20)) GTEST_SKIP() << "no private mounts here";
    EXPECT_EQ(run_service(partion_info_service, at("fs")), "4194304:4194304");
    file("fs/half", std::string(2 << 20, 'x'));
    EXPECT_EQ(run_service(partion_info_service, at("fs/half")), "4194304:2097152");
    LogCapture log;
    EXPECT_EQ(run_service(partion_info_service, at("fs/missing")), "");
    EXPECT_EQ(log.count("partion_info_service: statfs '" + at("fs/missing") + "' error"), 1u);
}

} // namespace

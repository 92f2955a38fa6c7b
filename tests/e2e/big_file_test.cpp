// A file larger than the data port takes (2 GiB) still goes to the phone
// whole: wex attaches again announcing no data port and sends it through the
// stream. Slow by nature (a few minutes on a busy machine), hence a binary
// of its own with a longer timeout.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "phone.h"

namespace {

TEST_F(PhoneTest, PushOverTwoGibFallsBackToTheStream) {
    ASSERT_TRUE(phone.start());
    char dir[] = "/var/tmp/big_file_e2e.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string local = std::string(dir) + "/huge";
    // Sparse on the PC: marks at the start and on the last two bytes, which
    // straddle the 2 GiB boundary, show that every part landed where it
    // belongs.
    const off_t size = ((off_t)2 << 30) + 1;
    int fd = open(local.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, size), 0);
    ASSERT_EQ(pwrite(fd, "head", 4, 0), 4);
    ASSERT_EQ(pwrite(fd, "xy", 2, size - 2), 2);
    ASSERT_EQ(close(fd), 0);

    CommandResult r = run_command({WEX_BIN, "-u", phone.info("usb"), "--identity",
                                   phone.info("identity_key"), "push", local, "/sdcard/huge"},
                                  "", 600000);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("1 file pushed, 2.0 GiB"), std::string::npos) << r.out;
    std::string remote = phone.path("/sdcard/huge");
    struct stat st;
    ASSERT_EQ(stat(remote.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, size);
    CommandResult same = run_command({"cmp", local, remote}, "", 300000);
    EXPECT_EQ(same.status, 0) << same.out << same.err;
    unlink(remote.c_str());
    std::filesystem::remove_all(dir);
}

} // namespace

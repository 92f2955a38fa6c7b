// The daemon's USB function on the gadget: switching it on through the
// sysfs controls at start-up, and the data-port query at each opening.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "phone.h"
#include "usb_host.h"

namespace {

const char kGadget[] = "/sys/class/android_usb/android0/";
const char kRegisteredLine[] =
    "D/wex_debug: usb_linux_client:usb_open_thread\\[L-[0-9]+\\]: register_transport usb_fd[0-9]+$";

void write_text(const std::string &path, const std::string &text) {
    int fd = open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(write(fd, text.data(), text.size()), (ssize_t)text.size());
    close(fd);
}

// Records, in order, which of the gadget's control files are written.
class ControlWrites {
  public:
    explicit ControlWrites(const Phone &phone) {
        fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        EXPECT_GE(fd_, 0);
        for (const char *name : {"enable", "functions", "wex_enable"}) {
            std::string path = phone.path(std::string(kGadget) + name);
            int wd = inotify_add_watch(fd_, path.c_str(), IN_MODIFY);
            EXPECT_GE(wd, 0) << path;
            names_[wd] = name;
        }
    }
    ~ControlWrites() { close(fd_); }

    // The writes seen so far, one name per write.
    std::vector<std::string> take() {
        std::vector<std::string> seen;
        alignas(inotify_event) char buffer[4096];
        for (int i = 0; i < 64; i++) { // bounded: a handful of events at most
            ssize_t n = read(fd_, buffer, sizeof(buffer));
            if (n <= 0) break;
            for (ssize_t at = 0; at < n;) {
                const inotify_event *e = reinterpret_cast<const inotify_event *>(buffer + at);
                seen.push_back(names_[e->wd]);
                at += (ssize_t)(sizeof(inotify_event) + e->len);
            }
        }
        return seen;
    }

  private:
    int fd_ = -1;
    std::map<int, std::string> names_;
};

TEST_F(PhoneTest, FunctionIsSwitchedOnWithTheGadgetDownMeanwhile) {
    ASSERT_TRUE(phone.create());
    // As a fresh phone has them: gadget enabled, the function off.
    EXPECT_EQ(read_file(phone.path(std::string(kGadget) + "enable")).substr(0, 1), "1");
    EXPECT_EQ(read_file(phone.path(std::string(kGadget) + "wex_enable")).substr(0, 1), "0");
    const std::string functions = read_file(phone.path(std::string(kGadget) + "functions"));
    ControlWrites writes(phone);

    ASSERT_TRUE(phone.start());
    ASSERT_TRUE(phone.wait_for_logcat_line(kRegisteredLine));
    EXPECT_EQ(writes.take(),
              (std::vector<std::string>{"enable", "wex_enable", "functions", "enable"}));
    EXPECT_EQ(read_file(phone.path(std::string(kGadget) + "enable")).substr(0, 1), "1");
    EXPECT_EQ(read_file(phone.path(std::string(kGadget) + "wex_enable")).substr(0, 1), "1");
    EXPECT_EQ(read_file(phone.path(std::string(kGadget) + "functions")), functions);
}

TEST_F(PhoneTest, FunctionAlreadyOnIsLeftAlone) {
    ASSERT_TRUE(phone.create());
    write_text(phone.path(std::string(kGadget) + "wex_enable"), "1");
    ControlWrites writes(phone);

    ASSERT_TRUE(phone.start());
    ASSERT_TRUE(
        phone.wait_for_logcat_line("D/wex_debug: usb_linux_client:wex_enable_set\\[L-[0-9]+\\]: "
                                   "wex has alreay exist ,force return$"));
    ASSERT_TRUE(phone.wait_for_logcat_line(kRegisteredLine));
    EXPECT_EQ(writes.take(), std::vector<std::string>{});
}

TEST_F(PhoneTest, DisabledGadgetEndsTheDaemon) {
    ASSERT_TRUE(phone.create());
    write_text(phone.path(std::string(kGadget) + "enable"), "0");
    // The daemon ends before start-up can be confirmed, so the start gives up;
    // what counts is the log. A short wait keeps the test quick.
    const char *saved = getenv("ZORO_EMU_TIMEOUT");
    std::string saved_value = saved ? saved : "";
    setenv("ZORO_EMU_TIMEOUT", "3", 1);
    (void)phone.start();
    if (saved)
        setenv("ZORO_EMU_TIMEOUT", saved_value.c_str(), 1);
    else
        unsetenv("ZORO_EMU_TIMEOUT");
    ASSERT_TRUE(phone.wait_for_logcat_line(
        "E/wex_debug: usb_linux_client:wex_enable_set\\[L-[0-9]+\\]: "
        "read /sys/class/android_usb/android0/enable error: 0, Success$"));
    EXPECT_TRUE(wait_until([&] {
        return read_file(phone.state() + "/run/exits").find("signal 6") != std::string::npos;
    }));
    EXPECT_EQ(phone.logcat().find("register_transport"), std::string::npos);
}

// The data-port query runs at each opening of the node: switching the link's
// data port off and replugging makes the next opening report it missing.
TEST_F(PhoneTest, MissingDataPortIsReportedAtTheNextOpening) {
    ASSERT_TRUE(phone.start());
    ASSERT_TRUE(phone.wait_for_logcat_line(kRegisteredLine));
    EXPECT_EQ(phone.logcat().find("not support data port"), std::string::npos);

    CommandResult r = phone.emu({"usb", phone.state(), "data-port", "off"});
    ASSERT_EQ(r.status, 0) << r.err;
    wex_conn *c = usb_attach(phone);
    ASSERT_NE(c, nullptr);
    wex_close(c);

    ASSERT_TRUE(
        phone.wait_for_logcat_line("E/wex_debug: usb_linux_client:usb_open_thread\\[L-[0-9]+\\]: "
                                   "not support data port: data_port = 0: "));
    ASSERT_TRUE(phone.wait_for_logcat_line(kRegisteredLine, 2));
    // The Transport works without it.
    c = usb_connect(phone);
    ASSERT_NE(c, nullptr);
    EXPECT_STREQ(wex_state(c), "device");
    wex_close(c);
}

} // namespace

// End-to-end tests of wireless discovery on emulated phones: switching
// wireless mode on over USB makes the framework answer, and the phone
// announces itself; `wex devices` on the PC side lists the phones of its
// network, `wex -t DEVICE-ID` reaches one, and "false" says bye.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "phone.h"

namespace {

// Runs wex over the phone's USB link.
CommandResult wex_usb(const Phone &phone, const std::vector<std::string> &args) {
    std::vector<std::string> argv = {WEX_BIN, "-u", phone.info("usb"), "--identity",
                                     phone.info("identity_key")};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_command(argv);
}

// Switches announcing on: the framework stand-in answers the discovery
// request with `text`, and the daemon marks the property once it announces.
bool announce(const Phone &phone, const std::string &text) {
    return phone.setprop("emu.framework.wireless", text) &&
           wex_usb(phone, {"setprop", "wex.wireless.enable", "true"}).status == 0 &&
           wait_until([&] { return phone.getprop("wex.wireless.enable") == "true"; });
}

std::vector<std::string> sorted_lines(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    std::sort(lines.begin(), lines.end());
    return lines;
}

// `wex devices --watch` running in the background in network namespace
// `netns`, its output in a file of the phone's state directory.
class Watch {
  public:
    Watch(const Phone &phone, const std::string &netns, const std::string &name)
        : out_(phone.state() + "/" + name + ".out"),
          pid_file_(phone.state() + "/" + name + ".pid") {
        // `timeout` bounds it should the test never stop it.
        std::string script = "echo $$ >'" + pid_file_ + "'; exec timeout 50 ip netns exec '" +
                             netns + "' '" + WEX_BIN + "' devices --watch >'" + out_ + "' 2>&1";
        thread_ = std::thread([script] { run_command({"sh", "-c", script}, "", 55000); });
        wait_until([&] { return !read_file(pid_file_).empty(); });
    }
    ~Watch() {
        int pid = atoi(read_file(pid_file_).c_str());
        if (pid > 0) kill(pid, SIGTERM); // the process this test started
        thread_.join();
    }
    bool saw(const std::string &line) {
        return wait_until([&] { return read_file(out_).find(line) != std::string::npos; });
    }
    std::string output() const { return read_file(out_); }

  private:
    std::string out_, pid_file_;
    std::thread thread_;
};

class DiscoveryTest : public ::testing::Test {
  protected:
    // The shared networks' records live in the run directory, which the
    // suite's setup clears, instead of the machine's /run.
    void SetUp() override { setenv("ZORO_EMU_NET_DIR", ZORO_E2E_RUN_DIR "/nets", 1); }
    void TearDown() override {
        if (HasFailure()) {
            a.keep = b.keep = true;
            fprintf(stderr, "logcat of a:\n%s\n", a.logcat().c_str());
        }
    }
    // Both phones on one PC network of this test's own.
    void start_two() {
        std::string net = "disc" + std::to_string(getpid());
        ASSERT_TRUE(a.create({"--net", net, "--device-name", "Phone A", "--serial", "SERIAL-A"}));
        ASSERT_TRUE(b.create({"--net", net, "--device-name", "Phone B", "--serial", "SERIAL-B"}));
        ASSERT_TRUE(a.start());
        ASSERT_TRUE(b.start());
    }
    std::string line(const Phone &p, const char *name, const char *id, const char *state) {
        return p.info("phone_addr") + ":6666\t" + name + "\t" + id + "\t" + state;
    }
    Phone a, b;
};

TEST_F(DiscoveryTest, TwoPhonesAreListedReachedByIdAndGoAfterFalse) {
    start_two();
    ASSERT_EQ(a.info("pc_netns"), b.info("pc_netns"));
    Watch watch(a, a.info("pc_netns"), "watch");
    ASSERT_TRUE(announce(a, "extension of A"));
    ASSERT_TRUE(announce(b, "extension of B"));

    // Run from either phone's PC side: it is the same namespace.
    CommandResult list = b.exec({WEX_BIN, "devices", "--wait", "1"});
    ASSERT_EQ(list.status, 0) << list.err;
    EXPECT_EQ(sorted_lines(list.out),
              sorted_lines(line(a, "Phone A", "SERIAL-A", "answers") + "\n" +
                           line(b, "Phone B", "SERIAL-B", "answers") + "\n"));

    // The phone on the USB link comes first when a link is named.
    CommandResult usb = a.exec({WEX_BIN, "-u", a.info("usb"), "--identity", a.info("identity_key"),
                                "devices", "--wait", "0.5"});
    ASSERT_EQ(usb.status, 0) << usb.err;
    EXPECT_EQ(usb.out.substr(0, usb.out.find('\n')),
              "usb:" + a.info("usb") + "\tPhone A\tSERIAL-A\tdevice");

    // wex -t with an id finds the phone's address on the network.
    std::string home = b.state() + "/home";
    std::filesystem::create_directories(home);
    CommandResult state = b.exec({"env", "-u", "WEX_WIRELESS_KEY", "HOME=" + home, WEX_BIN, "-t",
                                  "SERIAL-B", "--identity", b.info("identity_key"), "get-state"});
    EXPECT_EQ(state.status, 0) << state.err;
    EXPECT_EQ(state.out, "device\n");

    // The watch heard both announce themselves (its own search may have come
    // before or after they began, so the state is either).
    EXPECT_TRUE(watch.saw("found\t" + line(a, "Phone A", "SERIAL-A", ""))) << watch.output();
    EXPECT_TRUE(watch.saw("found\t" + line(b, "Phone B", "SERIAL-B", ""))) << watch.output();
    ASSERT_EQ(wex_usb(a, {"setprop", "wex.wireless.enable", "false"}).status, 0);
    EXPECT_TRUE(watch.saw("gone\t" + line(a, "Phone A", "SERIAL-A", ""))) << watch.output();
    EXPECT_EQ(watch.output().find("gone\t" + line(b, "Phone B", "SERIAL-B", "")),
              std::string::npos);
    EXPECT_EQ(a.getprop("wex.wireless.enable"), "false");
    // B is still there.
    CommandResult after = a.exec({WEX_BIN, "devices", "--wait", "1"});
    EXPECT_EQ(after.out, line(b, "Phone B", "SERIAL-B", "answers") + "\n");
}

TEST_F(DiscoveryTest, OneNoticeGoesOutOnEachInterface) {
    ASSERT_TRUE(a.create({"--second-net"}));
    ASSERT_TRUE(a.start());
    Watch first(a, a.info("pc_netns"), "first");
    Watch second(a, a.info("pc2_netns"), "second");
    ASSERT_TRUE(announce(a, "x"));
    std::string name = a.info("device_name"), id = a.info("serial");
    EXPECT_TRUE(first.saw("found\t" + a.info("phone_addr") + ":6666\t" + name + "\t" + id))
        << first.output();
    EXPECT_TRUE(second.saw("found\t" + a.info("phone2_addr") + ":6666\t" + name + "\t" + id))
        << second.output();
}

} // namespace

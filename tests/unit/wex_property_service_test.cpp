// Tests of the property services (wex_property_service) with the wireless
// client's virtual properties and the remote-control stubs: each service runs
// on one end of a socket pair against a private property store, and the test
// reads its whole answer from the other end.
#include "wex_property_service.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "log_capture.h"
#include "properties.h"
#include "services.h"
#include "wex_remote_ctrl_stub.h"
#include "wex_utils.h"

namespace {

class PropertyService : public ::testing::Test {
  protected:
    void SetUp() override {
        char dir[] = "/tmp/wex_property_test.XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        dir_ = dir;
        setenv("ZORO_PROPERTY_DIR", dir_.c_str(), 1);
    }

    void TearDown() override {
        unsetenv("ZORO_PROPERTY_DIR");
        ASSERT_EQ(unlink_recursive(dir_.c_str()), 0);
    }

    // Runs `service` with a heap copy of `argument` (or no argument) on one
    // end of a socket pair and returns everything it wrote before closing.
    std::string run(service_fn service, const char *argument) {
        int fds[2];
        EXPECT_EQ(make_socket_pair(fds), 0);
        service(fds[0], argument != nullptr ? strdup(argument) : nullptr);
        std::string out;
        char buffer[256];
        for (int i = 0; i < 64; i++) { // bounded: answers are short
            pollfd p = {fds[1], POLLIN, 0};
            if (poll(&p, 1, 5000) != 1) {
                ADD_FAILURE() << "the service left its stream open";
                break;
            }
            ssize_t n = read(fds[1], buffer, sizeof(buffer));
            if (n <= 0) break;
            out.append(buffer, (size_t)n);
        }
        close(fds[1]);
        return out;
    }

    // The stored value, read from the store itself so that an empty value
    // and an unset property differ.
    std::string get(const std::string &name) {
        FILE *f = fopen((dir_ + "/" + name).c_str(), "r");
        if (f == nullptr) return "<unset>";
        char value[PROPERTY_VALUE_MAX + 1];
        size_t n = fread(value, 1, sizeof(value), f);
        fclose(f);
        return std::string(value, n);
    }

    std::string dir_;
};

TEST_F(PropertyService, GetProperty) {
    const std::string longest(91, 'v');
    ASSERT_EQ(property_set("sys.zoro.new_version", "1"), 0);
    ASSERT_EQ(property_set("wex.remote_ctrl.support", "true"), 0);
    ASSERT_EQ(property_set("test.plain", "a value: with colons"), 0);
    ASSERT_EQ(property_set("test.longest", longest.c_str()), 0);
    ASSERT_EQ(property_set("test.empty", ""), 0);

    const struct {
        const char *name;
        std::string answer;
    } cases[] = {
        // Virtual: answered by the daemon whatever the store holds, also for
        // longer names with the same beginning.
        {"sys.zoro.new_version", "14091601"},
        {"sys.zoro.new_versionX", "14091601"},
        {"wex.remote_ctrl.support", "false"},
        {"sys.zoro.new_versio", WEX_EMPTY},
        {"test.plain", "a value: with colons"},
        {"test.longest", longest},
        {"test.empty", WEX_EMPTY},
        {"test.unset", WEX_EMPTY},
        {"", WEX_EMPTY},
    };
    LogCapture log;
    for (const auto &c : cases)
        EXPECT_EQ(run(getproperty_service, c.name), c.answer) << c.name;
    EXPECT_NE(log.text().find("this device does not support remote ctrl, call "
                              "wex_remote_ctrl_support stub\n"),
              std::string::npos);
}

TEST_F(PropertyService, SetProperty) {
    const std::string longest(91, 'v');
    const struct {
        std::string argument;
        const char *answer;
        const char *name;   // property to look at afterwards, or null
        std::string stored; // its value then ("<unset>" when unset)
    } cases[] = {
        {"test.a:1", WEX_FINISH, "test.a", "1"},
        {"test.b:x:y:z", WEX_FINISH, "test.b", "x:y:z"},
        {"test.c:" + longest, WEX_FINISH, "test.c", longest},
        {"test.d:" + longest + "v", WEX_BREAK, "test.d", "<unset>"}, // 92 characters
        {"test.a:", WEX_FINISH, "test.a", ""},                       // the empty value
        {"ro.once:1", WEX_FINISH, "ro.once", "1"},
        {"ro.once:2", WEX_BREAK, "ro.once", "1"},
        {"bad/name:1", WEX_BREAK, nullptr, ""},
        {"test.e", WEX_BREAK, "test.e", "<unset>"}, // no ':', no value
        {"", WEX_BREAK, nullptr, ""},
        // Handled by the wireless client, never written to the store.
        {"wex.wireless.enable:maybe", WEX_FINISH, "wex.wireless.enable", "<unset>"},
        {"wex.wireless.enable:false", WEX_FINISH, "wex.wireless.enable", "<unset>"},
        {"wex.wireless.enableX:false", WEX_FINISH, "wex.wireless.enableX", "<unset>"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(run(setproperty_service, c.argument.c_str()), c.answer) << c.argument;
        if (c.name != nullptr) {
            EXPECT_EQ(get(c.name), c.stored) << c.argument;
        }
    }
}

TEST_F(PropertyService, VersionAndRemoteControl) {
    EXPECT_EQ(run(getversion_service, nullptr), "9");

    LogCapture log;
    EXPECT_EQ(run(remote_ctrl_service, "anything"), "FAIL");
    wex_remote_ctrl_init(nullptr);
    EXPECT_EQ(wex_remote_ctrl_event_proc("x", 1), -1);
    EXPECT_EQ(wex_remote_ctrl_disable(), -1);
    std::string text = log.text();
    for (const char *hook : {"init", "proc", "event_proc", "disable"})
        EXPECT_NE(text.find(std::string("this device does not support remote ctrl, call "
                                        "wex_remote_ctrl_") +
                            hook + " stub\n"),
                  std::string::npos)
            << hook;
}

} // namespace

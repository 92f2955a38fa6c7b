// Tests of the network-sharing command services (wex_usn_service): the
// set-address argument and its mask length, the activity manager's exact
// argument vectors, and the two reachability tests on loopback.
#include "wex_usn_service.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "device_programs.h"
#include "log_capture.h"
#include "wex_utils.h"

namespace {

TEST(UsnAddress, FieldsAndMaskLength) {
    struct Case {
        const char *argument;
        const char *fields[5];
        int masklen;
    } cases[] = {
        {"192.168.42.129:255.255.255.0:192.168.42.1:8.8.8.8:8.8.4.4",
         {"192.168.42.129", "255.255.255.0", "192.168.42.1", "8.8.8.8", "8.8.4.4"},
         24},
        {"h:255.255.128.0:g", {"h", "255.255.128.0", "g", "", ""}, 17},
        {"h:160.0.0.0", {"h", "160.0.0.0", "", "", ""}, 1},
        {"h:300.0.0.0:g:d1:d2", {"h", "300.0.0.0", "g", "d1", "d2"}, 8},
        {"h:65535.255.255.0::d1", {"h", "65535.255.255.0", "", "d1", ""}, 16},
        {"h:-1.255.0.0", {"h", "-1.255.0.0", "", "", ""}, 8},
        // Missing parts count as 0, extra ones are ignored; the other fields
        // stay as given.
        {"h:255.255:g:d1:d2", {"h", "255.255", "g", "d1", "d2"}, 16},
        {"h:255.255.255.255.255:g", {"h", "255.255.255.255.255", "g", "", ""}, 32},
        {"h::g", {"h", "", "g", "", ""}, 0},
        {"h:m:", {"h", "m", "", "", ""}, 0},
        {"a:b:c:d:e:f", {"a", "b", "c", "d", "e"}, 0},
        {"", {"", "", "", "", ""}, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.argument);
        // address starts uninitialised, so usn_parse_address must set every field, empty ones
        // included, and masklen.
        usn_address address;
        usn_parse_address(c.argument, &address);
        for (int i = 0; i < 5; i++)
            EXPECT_STREQ(address.field[i], c.fields[i]) << i;
        EXPECT_EQ(address.masklen, c.masklen);
    }
}

TEST(UsnCommands, ActivityManagerArgumentVectors) {
    ProgramDir programs;
    std::string record = programs.dir() + "/args";
    // The script appends its arguments, each in brackets, plus a newline to the record file. An
    // empty argument therefore shows as [], and the exact vector can be compared.
    programs.add("am", "printf '[%s]' \"$@\" >> '" + record + "'\necho >> '" + record + "'");
    std::string am = programs.dir() + "/am";
    usn_set_am_for_test(am.c_str());
    struct Case {
        // The open and close services take no argument; captureless lambdas give them the same
        // signature as setusnaddress_service.
        int (*run)(const char *);
        const char *argument;
        const char *args;
    } cases[] = {
        {[](const char *) { return openusn_service(); }, "",
         "[startservice][-a][nelo.intent.action.USB_SHARE_NET_ENABLE][--ez][enable][true]"},
        {[](const char *) { return closeusn_service(); }, "",
         "[startservice][-a][nelo.intent.action.USB_SHARE_NET_ENABLE][--ez][enable][false]"},
        {setusnaddress_service, "192.168.42.129:255.255.255.0:192.168.42.1:8.8.8.8:8.8.4.4",
         "[startservice][-a][nelo.intent.action.USB_SHARE_NET_CONFIG][--es][hostip][192.168.42."
         "129][--es][gateway][192.168.42.1][--ei][masklen][24][--es][dns1][8.8.8.8][--es][dns2]["
         "8.8.4.4]"},
        {setusnaddress_service, "10.0.0.2:255.0",
         "[startservice][-a][nelo.intent.action.USB_SHARE_NET_CONFIG][--es][hostip][10.0.0.2][--"
         "es][gateway][][--ei][masklen][8][--es][dns1][][--es][dns2][]"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args);
        // The script appends, so the file is removed first and then holds this case's line alone.
        unlink(record.c_str());
        int fd = c.run(c.argument);
        ASSERT_GE(fd, 0);
        std::string got;
        // The stream carries nothing and ends once am has exited.
        EXPECT_TRUE(read_to_end(fd, &got));
        EXPECT_EQ(got, "");
        close(fd);
        std::string args;
        int r = open(record.c_str(), O_RDONLY | O_CLOEXEC);
        char buffer[1024];
        // A missing record file leaves args empty and fails the comparison below.
        for (ssize_t n; r >= 0 && (n = read(r, buffer, sizeof(buffer))) > 0;)
            args.append(buffer, (size_t)n);
        if (r >= 0) close(r);
        EXPECT_EQ(args, std::string(c.args) + "\n");
    }
    usn_set_am_for_test(nullptr);
}

// A loopback listener; `port` receives its port.
int listener(int backlog, int *port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // address is zeroed, so sin_port is 0 and bind picks a free port, which getsockname then reads
    // back.
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&address), length), 0);
    EXPECT_EQ(listen(fd, backlog), 0);
    EXPECT_EQ(getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length), 0);
    *port = ntohs(address.sin_port);
    return fd;
}

std::string run_check(void (*service)(int, void *), const std::string &argument) {
    int fds[2];
    EXPECT_EQ(make_socket_pair(fds), 0);
    // The service gets the far end and a heap copy of the argument; its whole answer is read until
    // the stream ends.
    service(fds[1], strdup(argument.c_str()));
    std::string answer;
    EXPECT_TRUE(read_to_end(fds[0], &answer));
    close(fds[0]);
    return answer;
}

TEST(UsnChecks, ReachableRefusedAndMalformed) {
    int port = 0;
    int open_listener = listener(4, &port);
    int closed_port = 0;
    close(listener(1, &closed_port)); // nothing listens there any more
    std::string p = std::to_string(port), q = std::to_string(closed_port);
    // check_usn_state_service takes host:port, and check_connect_service takes host:port plus a
    // third field. A missing field or an address that does not parse gives WEX_BREAK, as a refused
    // port does.
    struct Case {
        void (*service)(int, void *);
        std::string argument;
        const char *answer;
    } cases[] = {
        {check_usn_state_service, "127.0.0.1:" + p, WEX_FINISH},
        {check_usn_state_service, "127.0.0.1:" + q, WEX_BREAK},
        {check_usn_state_service, "127.0.0.1", WEX_BREAK},
        {check_usn_state_service, "not-an-address:" + p, WEX_BREAK},
        {check_connect_service, "127.0.0.1:" + p + ":2", WEX_FINISH},
        {check_connect_service, "127.0.0.1:" + q + ":2", WEX_BREAK},
        {check_connect_service, "127.0.0.1:" + p, WEX_BREAK},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.argument);
        EXPECT_EQ(run_check(c.service, c.argument), c.answer);
    }
    close(open_listener);
}

TEST(UsnChecks, SilentAddressGivesUpAfterTheTimeOut) {
    // A listener whose queue is full drops new connection requests without
    // an answer: nothing replies, as at an address where nothing runs.
    int port = 0;
    int full = listener(0, &port);
    int filler = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons((uint16_t)port);
    // The test never accepts the filler's connection, so it keeps the queue occupied, and the
    // check's connect waits without a reply until its time-out.
    ASSERT_EQ(connect(filler, reinterpret_cast<sockaddr *>(&address), sizeof(address)), 0);
    LogCapture log;
    EXPECT_EQ(run_check(check_connect_service, "127.0.0.1:" + std::to_string(port) + ":3"),
              WEX_BREAK);
    EXPECT_EQ(log.count(" connect_retry error"), 1u);
    close(filler);
    close(full);
}

} // namespace

// End-to-end tests of the pipes to the companion app on an emulated phone:
// the host opens pipes with "xfer-open:", the daemon starts the app stand-in
// through `am`, and the stand-in echoes each message (or, on request,
// disconnects, sends a bad magic or data for an old generation).
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "phone.h"
#include "usb_host.h"

namespace {

// One host connection with many streams, each collecting what the phone
// writes to it.
class PipeHost {
  public:
    explicit PipeHost(const Phone &phone) : conn_(usb_connect(phone)) {}
    ~PipeHost() { wex_close(conn_); }
    bool ok() const { return conn_ != nullptr; }

    // Opens `service`; returns the stream's local id, or 0.
    uint32_t open(const std::string &service) {
        uint32_t id = next_id_++;
        streams_[id] = {};
        if (!send_text(conn_, A_OPEN, id, 0, service + '\0')) return 0;
        for (int i = 0; i < 1000 && !streams_[id].opened && !streams_[id].closed; i++)
            if (!pump()) return 0;
        return streams_[id].opened ? id : 0;
    }
    // Waits until stream `id` has received at least `n` bytes or closed.
    const std::string &wait_data(uint32_t id, size_t n) {
        for (int i = 0; i < 100000 && streams_[id].data.size() < n && !streams_[id].closed; i++)
            if (!pump()) break;
        return streams_[id].data;
    }
    // Waits until stream `id` is closed; returns whether it was.
    bool wait_closed(uint32_t id) {
        for (int i = 0; i < 100000 && !streams_[id].closed; i++)
            if (!pump()) break;
        return streams_[id].closed;
    }
    // The pipe's slot number, the first four bytes of an xfer-open stream.
    std::string slot(uint32_t id) { return wait_data(id, 4).substr(0, 4); }
    const std::string &data(uint32_t id) { return streams_[id].data; }
    bool closed(uint32_t id) { return streams_[id].closed; }

    // Sends `bytes` on stream `id`, one packet in flight at a time.
    bool write(uint32_t id, const std::string &bytes) {
        for (size_t off = 0; off < bytes.size(); off += MAX_PAYLOAD) {
            size_t n = std::min(bytes.size() - off, (size_t)MAX_PAYLOAD);
            Stream &s = streams_[id];
            if (s.closed || !send_text(conn_, A_WRTE, id, s.remote, bytes.substr(off, n)))
                return false;
            s.in_flight = true;
            for (int i = 0; i < 100000 && streams_[id].in_flight && !streams_[id].closed; i++)
                if (!pump()) return false;
        }
        return true;
    }
    // Sends one pipe message: a 4-byte big-endian length and the bytes.
    bool message(uint32_t id, const std::string &bytes) {
        uint32_t n = (uint32_t)bytes.size();
        std::string field = {(char)(n >> 24), (char)(n >> 16), (char)(n >> 8), (char)n};
        return write(id, field + bytes);
    }
    bool close_stream(uint32_t id) { return send_text(conn_, A_CLSE, id, streams_[id].remote, ""); }

  private:
    struct Stream {
        uint32_t remote = 0;
        bool opened = false;
        bool closed = false;
        bool in_flight = false;
        std::string data;
    };
    // Handles one packet from the phone.
    bool pump() {
        wex_packet p;
        if (!next_packet(conn_, &p)) return false;
        auto it = streams_.find(p.msg.arg1);
        if (it == streams_.end()) return true;
        Stream &s = it->second;
        switch (p.msg.command) {
        case A_OKAY:
            s.remote = p.msg.arg0;
            s.opened = true;
            s.in_flight = false;
            break;
        case A_WRTE:
            s.data += payload(p);
            return send_text(conn_, A_OKAY, p.msg.arg1, s.remote, "");
        case A_CLSE:
            s.closed = true;
            break;
        }
        return true;
    }
    wex_conn *conn_;
    uint32_t next_id_ = 1;
    std::map<uint32_t, Stream> streams_;
};

class PipeTest : public PhoneTest {
  protected:
    void SetUp() override {
        PhoneTest::SetUp();
        if (IsSkipped()) return;
        ASSERT_TRUE(phone.start());
    }
};

std::string hex4(int n) {
    char text[5];
    snprintf(text, sizeof(text), "%04x", n);
    return text;
}

TEST_F(PipeTest, EightPipesThenRefusalAndReuseWithTheNextGeneration) {
    PipeHost host(phone);
    ASSERT_TRUE(host.ok());
    std::vector<uint32_t> pipes;
    for (int i = 0; i < 8; i++) {
        uint32_t id = host.open("xfer-open:pipe" + std::to_string(i));
        ASSERT_NE(id, 0u);
        EXPECT_EQ(host.slot(id), hex4(i));
        pipes.push_back(id);
    }
    // The ninth is refused: its stream closes without a slot number.
    uint32_t ninth = host.open("xfer-open:pipe8");
    if (ninth != 0) {
        EXPECT_TRUE(host.wait_closed(ninth));
        EXPECT_EQ(host.data(ninth), "");
    }
    EXPECT_TRUE(phone.wait_for_logcat("number of pipes reach to the max"));
    // The app started once, for the first open.
    EXPECT_EQ(read_file(phone.state() + "/run/am"),
              "startservice -n com.volmar.tandrel/.TandrelService\n");

    // Closing pipe 3 frees slot 3 for the next open, one generation on.
    ASSERT_TRUE(host.close_stream(pipes[3]));
    EXPECT_TRUE(phone.wait_for_logcat("tandrel: control slot 3 generation 1: msg-disconnect"));
    uint32_t again = host.open("xfer-open:again");
    ASSERT_NE(again, 0u);
    EXPECT_EQ(host.slot(again), "0003");
    EXPECT_TRUE(phone.wait_for_logcat("tandrel: control slot 3 generation 2: again"));

    // Data the app still sends for generation 1 of slot 3 is dropped; the
    // echo for generation 2 arrives.
    ASSERT_TRUE(host.message(again, "!stale"));
    EXPECT_EQ(host.wait_data(again, 4 + 6), "0003!stale");
    EXPECT_TRUE(phone.wait_for_logcat("pipe 3 is broken, drop the message"));
    // The other pipes are untouched.
    ASSERT_TRUE(host.message(pipes[7], "seven"));
    EXPECT_EQ(host.wait_data(pipes[7], 4 + 5), "0007seven");
}

TEST_F(PipeTest, CloseRequestArgumentForms) {
    PipeHost host(phone);
    ASSERT_TRUE(host.ok());
    std::vector<uint32_t> pipes;
    for (int i = 0; i < 4; i++) {
        pipes.push_back(host.open("xfer-open:p"));
        ASSERT_EQ(host.slot(pipes.back()), hex4(i));
    }
    struct Case {
        const char *argument;
        const char *logged; // in the logcat afterwards
    } cases[] = {
        {"msg-disconnect:0003", "tandrel: control slot 3 generation 1: msg-disconnect"},
        {"bye:0002", "tandrel: control slot 2 generation 1: bye"},
        {"0003", "invalid argument, lack of pipe id"},
        {"msg-disconnect:00x3", "invalid pipe id"},
        {"msg-disconnect:0006", "invalid pipe id"},
        {"msg-disconnect:0008", "invalid pipe id"},
    };
    int invalid = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.argument);
        uint32_t id = host.open(std::string("xfer-close:") + c.argument);
        if (id != 0) {
            EXPECT_TRUE(host.wait_closed(id));
        }
        if (strcmp(c.logged, "invalid pipe id") == 0) invalid++;
        EXPECT_TRUE(phone.wait_for_logcat(c.logged,
                                          strcmp(c.logged, "invalid pipe id") == 0 ? invalid : 1));
    }
    // Asking the app to close a pipe does not free it: pipe 3 still echoes.
    ASSERT_TRUE(host.message(pipes[3], "still"));
    EXPECT_EQ(host.wait_data(pipes[3], 4 + 5), "0003still");
    // The end of the event pipe is told to the app as such.
    uint32_t event = host.open("xfer-open:event pipe");
    ASSERT_EQ(host.slot(event), "0004");
    ASSERT_TRUE(host.close_stream(event));
    EXPECT_TRUE(phone.wait_for_logcat("tandrel: control slot 4 generation 1: event-disconnect"));
    ASSERT_TRUE(host.close_stream(pipes[0]));
    EXPECT_TRUE(phone.wait_for_logcat("tandrel: control slot 0 generation 1: msg-disconnect"));
}

TEST_F(PipeTest, EndOfTheAppConnectionClosesEveryPipe) {
    struct Case {
        const char *request;
        const char *logged;
    } cases[] = {
        {"!badmagic", "protocol fault, close tandrel socket"},
        {"!disconnect", "read xfer packet head error"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.request);
        PipeHost host(phone);
        ASSERT_TRUE(host.ok());
        uint32_t event = host.open("xfer-open:event pipe");
        uint32_t plain = host.open("xfer-open:plain pipe");
        std::string event_slot = host.slot(event), plain_slot = host.slot(plain);
        ASSERT_EQ(event_slot.size(), 4u);
        ASSERT_EQ(plain_slot.size(), 4u);
        ASSERT_TRUE(host.message(plain, c.request));
        EXPECT_TRUE(phone.wait_for_logcat(c.logged));
        EXPECT_TRUE(host.wait_closed(event));
        EXPECT_TRUE(host.wait_closed(plain));
        // Each pipe was told to the app first, which has gone by then.
        EXPECT_TRUE(phone.wait_for_logcat_line("disconnect pipe " +
                                               std::to_string(atoi(event_slot.c_str())) +
                                               " \\(fd = [0-9]+\\) error"));
        EXPECT_TRUE(phone.wait_for_logcat_line("disconnect pipe " +
                                               std::to_string(atoi(plain_slot.c_str())) +
                                               " \\(fd = [0-9]+\\) error"));
    }
    // Each round started the app anew.
    EXPECT_EQ(read_file(phone.state() + "/run/am").size(),
              2 * strlen("startservice -n com.volmar.tandrel/.TandrelService\n"));
}

// Reads the daemon's peak resident memory in KiB, or -1.
long peak_kib(int pid) {
    std::string status = read_file("/proc/" + std::to_string(pid) + "/status");
    size_t at = status.find("VmHWM:");
    return at == std::string::npos ? -1 : atol(status.c_str() + at + 6);
}

TEST_F(PipeTest, EmptyAndLargeMessagesArriveWhole) {
    PipeHost host(phone);
    ASSERT_TRUE(host.ok());
    uint32_t pipe = host.open("xfer-open:sizes");
    ASSERT_EQ(host.slot(pipe), "0000");
    ASSERT_TRUE(host.message(pipe, ""));
    EXPECT_TRUE(phone.wait_for_logcat("tandrel: data slot 0 generation 1 length 0"));

    // 1 MiB in one message: the app gets it whole (its echo is compared
    // byte for byte) while the daemon's peak memory grows by less than half
    // of it (one buffer of the message would be all of it).
    int pid = phone.daemon_pid();
    ASSERT_GT(pid, 0);
    [[maybe_unused]] long before = peak_kib(pid);
    std::string big(1 << 20, '\0');
    for (size_t i = 0; i < big.size(); i++)
        big[i] = (char)(i * 7 + i / 4096);
    ASSERT_TRUE(host.message(pipe, big));
    const std::string &echo = host.wait_data(pipe, 4 + big.size());
    ASSERT_EQ(echo.size(), 4 + big.size());
    EXPECT_TRUE(echo.compare(4, big.size(), big) == 0);
    EXPECT_TRUE(phone.wait_for_logcat("tandrel: data slot 0 generation 1 length 1048576"));
    [[maybe_unused]] long after = peak_kib(pid);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // The sanitizer builds' daemons keep freed memory and shadow all of it,
    // so their figures say nothing about the buffers.
    EXPECT_LT(after - before, 512) << before << " KiB before, " << after << " KiB after";
#endif
}

TEST_F(PipeTest, AppThatNeverConnectsFailsTheOpen) {
    ASSERT_TRUE(phone.setprop("emu.tandrel.installed", "0"));
    PipeHost host(phone);
    ASSERT_TRUE(host.ok());
    uint32_t pipe = host.open("xfer-open:nobody");
    if (pipe != 0) {
        EXPECT_TRUE(host.wait_closed(pipe));
        EXPECT_EQ(host.data(pipe), "");
    }
    EXPECT_TRUE(phone.wait_for_logcat("tandrel app not exist"));
    EXPECT_EQ(read_file(phone.state() + "/run/am"),
              "startservice -n com.volmar.tandrel/.TandrelService\n");
}

TEST_F(PipeTest, WexRelaysLinesAndPrintsTheSlot) {
    std::vector<std::string> argv = {
        WEX_BIN, "-u",   phone.info("usb"), "--identity", phone.info("identity_key"),
        "pipe",  "open", "from wex"};
    CommandResult r = run_command(argv, "one\ntwo\nlast");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "0000\none\ntwo\nlast");
    EXPECT_EQ(phone.info("app"), "connected");
}

} // namespace

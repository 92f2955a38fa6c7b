// The hov network library: the message codec and the property list's text
// form, the loop's timers and control commands, and UDP sockets on
// 127.0.0.1 (datagram sizes, queues, threads).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "hov_array_list.h"
#include "hov_loop.h"
#include "hov_message.h"
#include "hov_property_list.h"
#include "hov_thread.h"
#include "hov_udp_socket.h"

namespace {

// Parses `text` from an allocation of exactly its length, so that a read
// past the end shows under the address sanitizer.
int parse_exact(hov_message *m, const std::string &text) {
    // The buffer is at least one byte because malloc(0) may return null. The copy is freed right
    // after the parse, so any bytes the message keeps, such as a partial body that a later parse
    // completes, must already be copied out of it.
    uint8_t *copy = static_cast<uint8_t *>(malloc(text.size() > 0 ? text.size() : 1));
    memcpy(copy, text.data(), text.size());
    int rc = message_parse(m, copy, text.size());
    free(copy);
    return rc;
}

std::string header(hov_message *m, const char *name) {
    char value[MESSAGE_FIELD_MAX + 1];
    return message_get_header(m, name, value, sizeof(value)) < 0 ? "<none>" : value;
}

// The 127 and 128 character cases bound every field of the head: method, target, reason, header
// name and header value. A head that lacks its closing empty line is malformed, while only a body
// shorter than Content-Length gives MESSAGE_INCOMPLETE.
TEST(HovMessage, ParsesOrRejectsEachForm) {
    const std::string field_max(127, 'x'), field_over(128, 'x');
    struct Case {
        const char *what;
        std::string text;
        int result;
    } cases[] = {
        {"status line", "HTTP/1.1 200 OK\r\nMAN: torvik:zorp/1.0\r\n\r\n", MESSAGE_COMPLETE},
        {"status line, reason with spaces", "HTTP/1.0 404 Not Found\r\n\r\n", MESSAGE_COMPLETE},
        {"request line", "M-SEARCH * HTTP/1.1\r\nSERVICE-TYPE: _zodevice._tcp\r\n\r\n",
         MESSAGE_COMPLETE},
        {"request line without version", "M-SEARCH *\r\n\r\n", MESSAGE_MALFORMED},
        {"request line with two spaces", "M-SEARCH  * HTTP/1.1\r\n\r\n", MESSAGE_MALFORMED},
        {"line ended by a bare line feed", "M-SEARCH * HTTP/1.1\n\r\n", MESSAGE_MALFORMED},
        {"status without code", "HTTP/1.1 OK\r\n\r\n", MESSAGE_MALFORMED},
        {"header without space", "NOTIFY * HTTP/1.1\r\nMAN:x\r\n\r\n", MESSAGE_MALFORMED},
        {"header with two spaces", "NOTIFY * HTTP/1.1\r\nMAN:  x\r\n\r\n", MESSAGE_COMPLETE},
        {"header name with a space", "NOTIFY * HTTP/1.1\r\nM AN: x\r\n\r\n", MESSAGE_MALFORMED},
        {"header with empty value", "NOTIFY * HTTP/1.1\r\nMAN: \r\n\r\n", MESSAGE_COMPLETE},
        {"no empty line", "NOTIFY * HTTP/1.1\r\nMAN: x\r\n", MESSAGE_MALFORMED},
        {"empty", "", MESSAGE_MALFORMED},
        {"body complete", "NOTIFY * HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello", MESSAGE_COMPLETE},
        {"body short", "NOTIFY * HTTP/1.1\r\nContent-Length: 5\r\n\r\nhel", MESSAGE_INCOMPLETE},
        {"length not a number", "NOTIFY * HTTP/1.1\r\nContent-Length: 5x\r\n\r\nhello",
         MESSAGE_MALFORMED},
        {"length over the body limit", "NOTIFY * HTTP/1.1\r\nContent-Length: 99999999\r\n\r\n",
         MESSAGE_MALFORMED},
        {"method of 127", field_max + " * HTTP/1.1\r\n\r\n", MESSAGE_COMPLETE},
        {"method of 128", field_over + " * HTTP/1.1\r\n\r\n", MESSAGE_MALFORMED},
        {"target of 128", "NOTIFY " + field_over + " HTTP/1.1\r\n\r\n", MESSAGE_MALFORMED},
        {"reason of 128", "HTTP/1.1 200 " + field_over + "\r\n\r\n", MESSAGE_MALFORMED},
        {"header name of 128", "NOTIFY * HTTP/1.1\r\n" + field_over + ": v\r\n\r\n",
         MESSAGE_MALFORMED},
        {"header value of 127", "NOTIFY * HTTP/1.1\r\nN: " + field_max + "\r\n\r\n",
         MESSAGE_COMPLETE},
        {"header value of 128", "NOTIFY * HTTP/1.1\r\nN: " + field_over + "\r\n\r\n",
         MESSAGE_MALFORMED},
    };
    // Each case gets a fresh message, so an incomplete parse in one case cannot make the next
    // case's bytes be taken as the rest of its body.
    for (const Case &c : cases) {
        hov_message *m = message_create();
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(parse_exact(m, c.text), c.result) << c.what;
        message_release(m);
    }
}

// The first parse holds 3 of the 5 body bytes and returns MESSAGE_INCOMPLETE. The parsed fields
// are already readable at that point, and the next parse on the same message continues the body
// instead of starting a new message.
TEST(HovMessage, ReadsTheFieldsAndCompletesAShortBodyLater) {
    hov_message *m = message_create();
    ASSERT_EQ(parse_exact(m, "HTTP/1.1 200 OK\r\nMAN: torvik:zorp/1.0\r\nContent-Length: 5\r\n"
                             "\r\nhel"),
              MESSAGE_INCOMPLETE);
    EXPECT_EQ(m->kind, MESSAGE_RESPONSE);
    // The version is packed as major*10 + minor, so HTTP/1.1 gives 1*10 + 1 = 11.
    EXPECT_EQ(m->major * 10 + m->minor, 11);
    EXPECT_EQ(m->status, 200);
    EXPECT_STREQ(m->reason, "OK");
    EXPECT_EQ(header(m, "MAN"), "torvik:zorp/1.0");
    EXPECT_EQ(header(m, "man"), "<none>"); // names match exactly
    // Only "lo" is needed to reach 5 bytes (3 held + 2). The trailing "XYZ" is left out of the
    // body, yet the result is MESSAGE_COMPLETE.
    EXPECT_EQ(parse_exact(m, "loXYZ"), MESSAGE_COMPLETE);
    EXPECT_EQ(std::string((const char *)m->body, m->body_length), "hello");
    // A complete message starts over with the next parse.
    ASSERT_EQ(parse_exact(m, "M-SEARCH * HTTP/1.1\r\n\r\n"), MESSAGE_COMPLETE);
    // The MAN header from the previous message is gone here, which shows that a complete message
    // is cleared before the next parse.
    EXPECT_EQ(m->kind, MESSAGE_REQUEST);
    EXPECT_STREQ(m->method, "M-SEARCH");
    EXPECT_STREQ(m->target, "*");
    EXPECT_EQ(m->body_length, 0u);
    EXPECT_EQ(header(m, "MAN"), "<none>");
    message_release(m);
}

// Every proper prefix is tried. The last 4 bytes are the body, so a prefix of at least size-4
// holds the whole head including its empty line and only lacks body bytes. For example, len =
// size-4 has the head and zero body bytes, giving MESSAGE_INCOMPLETE, while len = 0 and every
// shorter cut are MESSAGE_MALFORMED.
TEST(HovMessage, EveryCutOfAMessageStaysInsideItsBytes) {
    const std::string whole = "NOTIFY * HTTP/1.1\r\nMAN: torvik:zorp/1.0\r\nNTS: zorp:alive\r\n"
                              "Content-Length: 4\r\n\r\nbody";
    hov_message *m = message_create();
    for (size_t len = 0; len < whole.size(); len++) {
        int rc = parse_exact(m, whole.substr(0, len));
        // Cut in the head: malformed; cut in the body: incomplete.
        EXPECT_EQ(rc, len >= whole.size() - 4 ? MESSAGE_INCOMPLETE : MESSAGE_MALFORMED) << len;
        // The message is recreated because after an incomplete result it would treat the next
        // prefix as more body.
        message_release(m);
        m = message_create();
    }
    EXPECT_EQ(parse_exact(m, whole), MESSAGE_COMPLETE);
    message_release(m);
}

// Parsing and then serializing must give the same bytes: the same header order, and Content-Length
// written only when it was among the parsed headers.
TEST(HovMessage, SerializesWhatItParses) {
    struct Case {
        int kind;
        const char *text;
    } cases[] = {
        {MESSAGE_REQUEST, "NOTIFY * HTTP/1.1\r\nMAN: torvik:zorp/1.0\r\nNTS: zorp:alive\r\n"
                          "Content-Length: 3\r\n\r\nabc"},
        {MESSAGE_RESPONSE, "HTTP/1.1 200 OK\r\nMX: 30\r\nContent-Length: 0\r\n\r\n"},
        {MESSAGE_REQUEST, "M-SEARCH * HTTP/1.1\r\n\r\n"},
    };
    for (const Case &c : cases) {
        hov_message *m = message_create();
        ASSERT_EQ(parse_exact(m, c.text), MESSAGE_COMPLETE) << c.text;
        EXPECT_EQ(m->kind, c.kind);
        size_t len = 0;
        uint8_t *out = message_serialize(m, &len);
        ASSERT_NE(out, nullptr);
        // out comes from message_serialize and is handed back with free, so the caller owns it.
        EXPECT_EQ(std::string((const char *)out, len), c.text);
        free(out);
        message_release(m);
    }

    // Built with the setters: fields over 127 characters are refused.
    hov_message *m = message_create();
    message_set_kind(m, MESSAGE_RESPONSE);
    message_set_version(m, 1, 1);
    message_set_status(m, 200);
    EXPECT_EQ(message_set_reason(m, "OK"), 0);
    // A refused reason leaves the earlier "OK" in place, as the expected output below shows.
    EXPECT_EQ(message_set_reason(m, std::string(128, 'r').c_str()), -1);
    EXPECT_EQ(message_add_header(m, "SERVICE-PORT", "6666"), 0);
    // A refused header is not added at all; no "N" line appears in the output.
    EXPECT_EQ(message_add_header(m, "N", std::string(128, 'v').c_str()), -1);
    // Adding an existing name overwrites its value and keeps its position in the header order.
    EXPECT_EQ(message_add_header(m, "SERVICE-PORT", "5555"), 0); // replaced in place
    EXPECT_EQ(message_set_body(m, "xy", 2), 0);
    size_t len = 0;
    uint8_t *out = message_serialize(m, &len);
    ASSERT_NE(out, nullptr);
    // No Content-Length line is generated for the 2-byte body set with message_set_body; only the
    // added headers are written.
    EXPECT_EQ(std::string((const char *)out, len),
              "HTTP/1.1 200 OK\r\nSERVICE-PORT: 5555\r\n\r\nxy");
    free(out);
    message_release(m);
}

// Setting an existing name updates its value but keeps its first position, so DEVICE-NAME still
// comes before DEVICE-ID.
TEST(HovPropertyList, TextFormKeepsOrderAndBoundsEachLine) {
    property_list *list = property_list_create();
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(property_list_set(list, "DEVICE-NAME", "phone"), 0);
    ASSERT_EQ(property_list_set(list, "DEVICE-ID", "ZORO1"), 0);
    ASSERT_EQ(property_list_set(list, "DEVICE-NAME", "renamed"), 0);
    size_t len = 0;
    char *text = property_list_to_text(list, &len);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(std::string(text, len), "DEVICE-NAME: renamed\r\nDEVICE-ID: ZORO1\r\n\r\n");

    // The text reads back into the same pairs.
    property_list *back = property_list_create();
    ASSERT_EQ(property_list_from_text(back, text, len), 0);
    free(text);
    char name[32], value[32];
    ASSERT_EQ(property_list_count(back), 2);
    // Index 1 is the second pair in insertion order.
    ASSERT_EQ(property_list_get_at(back, 1, name, sizeof(name), value, sizeof(value)), 0);
    EXPECT_STREQ(name, "DEVICE-ID");
    EXPECT_STREQ(value, "ZORO1");
    // The 5-byte buffer cannot hold "ZORO1" plus its terminator, so the call returns -1 rather
    // than a shortened value.
    EXPECT_EQ(property_list_get(back, "DEVICE-ID", value, 5), -1); // does not fit
    EXPECT_EQ(property_list_from_text(back, "A: b\r\n", 6), -1);   // no empty line
    property_list_release(back);

    // A line of 1153 characters fits; one more is never cut, the text fails.
    std::string value_max(PROPERTY_LINE_MAX - 4 - 1, 'v');
    // property_list_set accepts the value. The line limit is only enforced when the list is turned
    // into text.
    ASSERT_EQ(property_list_set(list, "E", value_max.c_str()), 0);
    text = property_list_to_text(list, &len);
    EXPECT_NE(text, nullptr);
    free(text);
    // Setting the one-longer value is still accepted, but to_text then returns null rather than a
    // cut line.
    ASSERT_EQ(property_list_set(list, "E", (value_max + "v").c_str()), 0);
    EXPECT_EQ(property_list_to_text(list, &len), nullptr);
    property_list_release(list);
}

// The values are 0..19. remove_first takes 0, leaving 19 items (1..19). remove_at(4) takes the
// value 5, leaving 18, and index 18 is then past the end, so it returns null and changes nothing.
// The value 10 sits at index 8 (1,2,3,4,6,7,8,9,10), and the sum is 190 minus the removed 0 and 5.
TEST(HovArrayList, KeepsOrderThroughRemovals) {
    array_list *list = array_list_create();
    int items[20];
    for (int i = 0; i < 20; i++) {
        items[i] = i;
        ASSERT_EQ(array_list_append(list, &items[i]), 0);
    }
    EXPECT_EQ(array_list_remove_first(list), &items[0]);
    EXPECT_EQ(array_list_remove_at(list, 4), &items[5]);
    EXPECT_EQ(array_list_remove_at(list, 18), nullptr);
    EXPECT_EQ(array_list_count(list), 18);
    EXPECT_EQ(array_list_first(list), &items[1]);
    auto is_ten = [](void *item, void *) { return *static_cast<int *>(item) == 10 ? 1 : 0; };
    EXPECT_EQ(array_list_find(list, is_ten, nullptr), 8);
    int sum = 0;
    array_list_for_each(
        list, [](void *item, void *arg) { *static_cast<int *>(arg) += *static_cast<int *>(item); },
        &sum);
    EXPECT_EQ(sum, 190 - 5);
    // The items live on the stack, so no release callback is passed.
    array_list_destroy(list, nullptr);
}

// A signal given before any wait is kept, so the first event_wait returns at once. The thread then
// blocks in its wait until the second signal, and the join shows it woke.
TEST(HovEvent, KeepsASignalGivenBeforeTheWait) {
    hov_event e;
    ASSERT_EQ(event_init(&e), 0);
    event_signal(&e);
    event_wait(&e); // returns at once
    std::atomic<bool> woken{false};
    struct Arg {
        hov_event *e;
        std::atomic<bool> *woken;
    } arg = {&e, &woken};
    hov_thread t;
    thread_init(
        &t,
        [](void *p) -> void * {
            Arg *a = static_cast<Arg *>(p);
            event_wait(a->e);
            *a->woken = true;
            return nullptr;
        },
        &arg);
    ASSERT_EQ(thread_start(&t), 0);
    EXPECT_EQ(t.state, HOV_THREAD_RUNNING);
    EXPECT_EQ(thread_start(&t), 0); // starting a running thread does nothing
    event_signal(&e);
    thread_join(&t);
    EXPECT_TRUE(woken);
    // The state moves to HOV_THREAD_STOPPED only once the thread has been joined.
    EXPECT_EQ(t.state, HOV_THREAD_STOPPED);
    event_destroy(&e);
}

bool wait_for(const std::function<bool()> &done, int timeout_ms = 5000) {
    // The condition is polled every 5 ms. A final check after the loop counts a condition that
    // became true during the last sleep.
    for (int waited = 0; waited < timeout_ms; waited += 5) { // bounded in count and time
        if (done()) return true;
        usleep(5000);
    }
    return done();
}

// A loop running on a thread of its own.
class HovLoop : public ::testing::Test {
  protected:
    void SetUp() override {
        loop = loop_create();
        ASSERT_NE(loop, nullptr);
        ASSERT_NE(loop_control_port(loop), 0);
        // started is set only after pthread_create succeeds. If an ASSERT above fails and SetUp
        // returns early, TearDown will then neither stop nor join a thread that never ran.
        ASSERT_EQ(pthread_create(&thread, nullptr, run, this), 0);
        started = true;
    }
    void TearDown() override {
        // Tests may have stopped the loop themselves, and ended tells TearDown not to stop it
        // twice. The sockets made on this loop are released before the loop itself.
        if (started && !ended) {
            loop_stop(loop);
            EXPECT_TRUE(wait_for([&] { return ended.load(); }));
        }
        if (started) pthread_join(thread, nullptr);
        for (hov_udp_socket *s : sockets)
            udp_socket_release(s);
        loop_release(loop);
    }
    static void *run(void *arg) {
        HovLoop *t = static_cast<HovLoop *>(arg);
        loop_run(t->loop);
        // ended is set only after loop_run returns, so tests read it as the sign that the loop has
        // finished.
        t->ended = true;
        return nullptr;
    }
    // A socket on 127.0.0.1 whose datagrams are collected in `received`.
    hov_udp_socket *receiving_socket(bool threads) {
        // Binding to port 0 lets the system pick a free port, which is read back with
        // udp_socket_port. With threads false the socket is bound but not started.
        hov_udp_socket *s = udp_socket_create(loop);
        EXPECT_NE(s, nullptr);
        sockets.push_back(s);
        EXPECT_TRUE(udp_socket_bind(s, 0, false));
        udp_socket_set_receive_callback(s, collect, this);
        if (threads) {
            EXPECT_EQ(udp_socket_start(s), 0);
        }
        return s;
    }
    // The callback can run on a thread other than the test's, so received is guarded by lock.
    // Datagrams with a non-zero status are dropped.
    static void collect(hov_udp_socket *, int status, const uint8_t *data, size_t len, const char *,
                        uint16_t, void *arg) {
        HovLoop *t = static_cast<HovLoop *>(arg);
        std::lock_guard<std::mutex> hold(t->lock);
        if (status == 0) t->received.emplace_back((const char *)data, len);
    }
    size_t received_count() {
        std::lock_guard<std::mutex> hold(lock);
        return received.size();
    }
    // A plain socket on 127.0.0.1 that sends to `port`.
    void send_plain(uint16_t port, const std::string &bytes) {
        // A socket outside the library, so its datagrams come from a port the loop does not own.
        int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in to = {};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(sendto(fd, bytes.data(), bytes.size(), 0, (sockaddr *)&to, sizeof(to)),
                  (ssize_t)bytes.size());
        close(fd);
    }

    hov_loop *loop = nullptr;
    pthread_t thread;
    bool started = false;
    std::atomic<bool> ended{false};
    std::vector<hov_udp_socket *> sockets;
    std::mutex lock;
    std::vector<std::string> received;
};

struct TimerCount {
    std::atomic<int> runs{0};
    // answer is what the timer callback returns: the test expects 0 to run the timer once and 1 to
    // keep it repeating.
    int answer;
};

int count_timer(void *arg) {
    TimerCount *c = static_cast<TimerCount *>(arg);
    c->runs++;
    return c->answer;
}

TEST_F(HovLoop, TimerRunsOnceOrEveryInterval) {
    TimerCount once, every;
    once.answer = 0;
    every.answer = 1;
    hov_timer *t1 = hov_timer_create(10, count_timer, &once);
    hov_timer *t2 = hov_timer_create(10, count_timer, &every);
    ASSERT_EQ(loop_add_timer(loop, t1), 0);
    ASSERT_EQ(loop_add_timer(loop, t2), 0);
    EXPECT_TRUE(wait_for([&] { return every.runs >= 5; }));
    // once still has exactly one run after the repeating timer has run at least five times.
    EXPECT_EQ(once.runs, 1);
    // A removed timer runs no more.
    loop_remove_timer(loop, hov_timer_id(t2));
    // runs is read after the removal. probe's three later runs prove the loop kept handling timers
    // while every's count stayed fixed.
    int runs = every.runs;
    TimerCount probe;
    probe.answer = 1;
    hov_timer *t3 = hov_timer_create(10, count_timer, &probe);
    ASSERT_EQ(loop_add_timer(loop, t3), 0);
    EXPECT_TRUE(wait_for([&] { return probe.runs >= 3; }));
    EXPECT_EQ(every.runs, runs);
    hov_timer_release(t1);
    hov_timer_release(t2);
    hov_timer_release(t3);
}

TEST_F(HovLoop, ReselectWakesAndOnlyItsOwnStopEndsTheLoop) {
    hov_udp_socket *s = receiving_socket(false);
    // Reading is switched on behind the loop's back: it keeps waiting on
    // what it had until something wakes it.
    send_plain(udp_socket_port(s), "first");
    // The datagram already waits in the kernel buffer. Setting wants_read on the channel directly
    // does not tell the loop, so it is loop_reselect that wakes it to take up the new interest and
    // deliver "first".
    udp_socket_channel(s)->wants_read = true;
    loop_reselect(loop);
    EXPECT_TRUE(wait_for([&] { return received_count() == 1; }));

    // A stop command from any other socket is ignored.
    send_plain(loop_control_port(loop), "hov#rpc#cmd#stop");
    // The arrival of "second" shows the loop was still running after the foreign stop command, and
    // ended stays false.
    send_plain(udp_socket_port(s), "second");
    EXPECT_TRUE(wait_for([&] { return received_count() == 2; }));
    EXPECT_FALSE(ended);

    // The stop sent through loop_stop itself does end the loop.
    loop_stop(loop);
    EXPECT_TRUE(wait_for([&] { return ended.load(); }));
}

TEST_F(HovLoop, DatagramsUpToTheLimitArriveWholeAndLongerOnesAreCut) {
    // s is started and then told to read. sender is also a started library socket, so its sends go
    // through the library's send path.
    hov_udp_socket *s = receiving_socket(true);
    udp_socket_read(s);
    hov_udp_socket *sender = receiving_socket(true);
    // Empty datagrams are passed over; reading goes on.
    send_plain(udp_socket_port(s), "");
    // The exact datagram is UDP_DATAGRAM_MAX bytes, and the longer one is 100 bytes past that
    // limit.
    std::string exact(UDP_DATAGRAM_MAX, 'e'), longer(UDP_DATAGRAM_MAX + 100, 'l');
    ASSERT_EQ(udp_socket_send(sender, "127.0.0.1", udp_socket_port(s), exact.data(), exact.size()),
              0);
    send_plain(udp_socket_port(s), longer);
    // The empty datagram is never counted, so exactly two entries mean both non-empty datagrams
    // arrived.
    ASSERT_TRUE(wait_for([&] { return received_count() == 2; }));
    // The two may arrive in either order; the sizes and contents tell them apart.
    std::lock_guard<std::mutex> hold(lock);
    for (const std::string &r : received) {
        ASSERT_EQ(r.size(), (size_t)UDP_DATAGRAM_MAX);
        EXPECT_TRUE(r == exact || r == longer.substr(0, UDP_DATAGRAM_MAX));
    }
    // The two entries must differ, so one of each arrived rather than a duplicate.
    EXPECT_NE(received[0], received[1]);
    // The queue refuses what it could not send whole.
    EXPECT_EQ(
        udp_socket_send(sender, "127.0.0.1", udp_socket_port(s), longer.data(), longer.size()), -1);
    EXPECT_EQ(udp_socket_send(sender, "not an address", 9, "x", 1), -1);
}

// The count includes ".", ".." and the descriptor opendir itself holds. These add the same amount
// before and after, so comparing counts still works.
int count_open_descriptors() {
    int n = 0;
    DIR *d = opendir("/proc/self/fd");
    while (readdir(d) != nullptr)
        n++;
    closedir(d);
    return n;
}

int count_threads() {
    int n = 0;
    DIR *d = opendir("/proc/self/task");
    while (readdir(d) != nullptr)
        n++;
    closedir(d);
    return n;
}

TEST(HovUdpSocket, ReleaseLeavesNoThreadOrDescriptor) {
    // A first thread makes the runtime start helper threads of its own (the
    // ThreadSanitizer's background thread): they must not count as leaks.
    std::thread([] {}).join();
    // The baseline is taken after the warm-up thread, so the helper threads it starts are already
    // included.
    int fds = count_open_descriptors(), threads = count_threads();
    // Fifty rounds of creating, binding, starting, sending to itself and releasing make a leak of
    // even one descriptor or thread per round show in the totals.
    for (int i = 0; i < 50; i++) {
        hov_loop *loop = loop_create();
        ASSERT_NE(loop, nullptr);
        hov_udp_socket *s = udp_socket_create(loop);
        ASSERT_NE(s, nullptr);
        ASSERT_TRUE(udp_socket_bind(s, 0, false));
        ASSERT_EQ(udp_socket_start(s), 0);
        ASSERT_EQ(udp_socket_send(s, "127.0.0.1", udp_socket_port(s), "x", 1), 0);
        udp_socket_release(s);
        loop_release(loop);
    }
    EXPECT_EQ(count_open_descriptors(), fds);
    EXPECT_EQ(count_threads(), threads);
}

} // namespace

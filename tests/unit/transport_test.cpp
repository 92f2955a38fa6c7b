// Tests of the transport registry and its threads (transport) with the USB
// link operations (transport_usb, usb_linux_client) over a packet socket pair
// that stands in for the gadget device; the test plays the host on the other
// end and runs the event loop itself.
#include "transport.h"

#include "transport_local.h"
#include "transport_usb.h"
#include "usb_linux_client.h"

#include <gtest/gtest.h>

#include "log_capture.h"
#include "loop_ticker.h"

#include <poll.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

// Position of `needle` in `text` after `from`, or npos; for order checks.
size_t find_after(const std::string &text, const std::string &needle, size_t from) {
    return from == std::string::npos ? std::string::npos : text.find(needle, from);
}

size_t count_of(const std::string &text, const std::string &needle) {
    size_t count = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        count++;
    return count;
}

pthread_t main_thread;
int hook_calls;
int hook_calls_off_main;
int watch_calls;

void count_hook(Transport *) {
    hook_calls++;
    if (!pthread_equal(pthread_self(), main_thread)) hook_calls_off_main++;
}

void count_watch(void *, Transport *) {
    watch_calls++;
}

class TransportTest : public ::testing::Test {
  public:
    void SetUp() override {
        main_thread = pthread_self();
        hook_calls = hook_calls_off_main = watch_calls = 0;
        transport_close_sockets_hook = count_hook;
        init_transport_registration();

        ASSERT_TRUE(ticker_.start());

        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds), 0);
        usb_handle_init(&usb_);
        usb_.fd = fds[0];
        host_ = fds[1];
    }

    void TearDown() override {
        transport_reset_for_test();
        ticker_.stop();
        fdevent_reset_for_test();
        transport_close_sockets_hook = nullptr;
        close(host_);
        if (usb_.fd >= 0) close(usb_.fd);
    }

    Transport *add_transport() {
        Transport proto = {};
        setup_usb_transport(&proto, &usb_, CS_OFFLINE);
        return transport_add_for_test(&proto, "usb_fd7");
    }

    // Registers a Transport and runs the loop until it is listed.
    Transport *start() {
        Transport *t = add_transport();
        EXPECT_TRUE(loop_run_until([] { return transport_count_for_test() == 1; }));
        return t;
    }

    // The host's side: one transfer each for header and payload.
    void host_send(uint32_t command, uint32_t arg0, uint32_t arg1, const std::string &data,
                   bool seal = true) {
        amessage msg = {command, arg0, arg1, (uint32_t)data.size(), 0, 0};
        amessage_seal(&msg, reinterpret_cast<const uint8_t *>(data.data()));
        if (!seal) msg.magic ^= 1;
        uint8_t header[PACKET_HEADER_SIZE];
        amessage_encode(&msg, header);
        ASSERT_EQ(send(host_, header, sizeof(header), 0), (ssize_t)sizeof(header));
        // After a bad header the device may drop the link before the
        // payload is sent; only a good packet's payload must be taken.
        if (!data.empty()) {
            ssize_t sent = send(host_, data.data(), data.size(), MSG_NOSIGNAL);
            if (seal) {
                ASSERT_EQ(sent, (ssize_t)data.size());
            }
        }
    }

    // One transfer from the device, or -1 when none arrives within 5 seconds.
    ssize_t host_recv(void *buffer, size_t size) {
        pollfd pfd = {host_, POLLIN, 0};
        if (poll(&pfd, 1, 5000) != 1) return -1;
        return recv(host_, buffer, size, 0);
    }

    LoopTicker ticker_;
    usb_handle usb_ = {};
    int host_ = -1;
};

TEST_F(TransportTest, PacketsBeforeTheStartSyncAreDroppedThenForwarded) {
    LogCapture capture;
    Transport *t = start();
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->connection_state, CS_OFFLINE);

    // The writing thread has not seen its start "SYNC" echoed yet.
    apacket *early = get_apacket();
    early->msg.command = A_OKAY;
    send_packet(early, t);

    // Let the start "SYNC" reach the main thread and be echoed.
    pollfd pfd = {t->pair_fd, POLLIN, 0};
    ASSERT_EQ(poll(&pfd, 1, 5000), 1);
    (void)fdevent_run_once();

    apacket *late = get_apacket();
    late->msg.command = A_WRTE;
    late->msg.arg0 = 3;
    late->msg.data_length = 5;
    memcpy(late->data, "hello", 5);
    send_packet(late, t);

    uint8_t header[64];
    ASSERT_EQ(host_recv(header, sizeof(header)), PACKET_HEADER_SIZE);
    amessage msg;
    amessage_decode(header, &msg);
    EXPECT_EQ(msg.command, A_WRTE);
    EXPECT_EQ(msg.arg0, 3u);
    EXPECT_EQ(msg.magic, A_WRTE ^ 0xFFFFFFFFu);
    EXPECT_EQ(msg.data_checksum, packet_checksum(reinterpret_cast<const uint8_t *>("hello"), 5));
    char payload[64];
    ASSERT_EQ(host_recv(payload, sizeof(payload)), 5);
    EXPECT_EQ(std::string(payload, 5), "hello");

    // A host "SYNC" with a stale token is echoed and ignored by the writer.
    host_send(A_SYNC, 1, 1, "");
    // Then the host unplugs.
    shutdown(host_, SHUT_RDWR);
    ASSERT_TRUE(loop_run_until([] { return transport_count_for_test() == 0; }));

    std::string log = capture.text();
    EXPECT_EQ(count_of(log, "]: usb_fd7: transport ignoring packet while offline\n"), 1u) << log;
    EXPECT_NE(log.find("]: usb_fd7: transport ignoring SYNC 1 != 2\n"), std::string::npos) << log;
}

// Every way the link can fail while reading takes the Transport down in the
// same order, and the record is freed once both threads have ended.
TEST_F(TransportTest, ReadFailuresEndTheTransportInOrder) {
    struct Case {
        const char *name;
        std::function<void(TransportTest &)> fail;
        const char *reason; // what remote_read logs
    };
    const Case cases[] = {
        {"unplugged", [](TransportTest &f) { shutdown(f.host_, SHUT_RDWR); },
         "]: remote usb: read terminated (message): "},
        // Without a payload: the link may end before a second transfer
        // could be sent.
        {"bad magic", [](TransportTest &f) { f.host_send(A_CNXN, 0, 0, "", false); },
         "]:  invalid magic: "},
        {"bad length",
         [](TransportTest &f) {
             amessage msg = {A_WRTE, 1, 1, 4097, 0, A_WRTE ^ 0xFFFFFFFFu};
             uint8_t header[PACKET_HEADER_SIZE];
             amessage_encode(&msg, header);
             ASSERT_EQ(send(f.host_, header, sizeof(header), 0), (ssize_t)sizeof(header));
         },
         "]: data length 4097 > MAX_PAYLOAD: "},
        {"bad checksum",
         [](TransportTest &f) {
             amessage msg = {A_WRTE, 1, 1, 2, 0, A_WRTE ^ 0xFFFFFFFFu}; // sum of "ok" is not 0
             uint8_t header[PACKET_HEADER_SIZE];
             amessage_encode(&msg, header);
             ASSERT_EQ(send(f.host_, header, sizeof(header), 0), (ssize_t)sizeof(header));
             ASSERT_EQ(send(f.host_, "ok", 2, 0), 2);
         },
         "]: remote usb: check_data failed: "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        LogCapture capture;
        Transport *t = start();
        ASSERT_NE(t, nullptr);
        transport_watch watch = {count_watch, nullptr, nullptr, nullptr};
        add_disconnect_watch(t, &watch);

        c.fail(*this);
        ASSERT_TRUE(loop_run_until([] { return transport_count_for_test() == 0; }));

        std::string log = capture.text();
        size_t at = log.find(c.reason);
        at = find_after(log, "]: usb_fd7: remote read failed for transport: ", at);
        at = find_after(log, "]: wex: offline\n", at);
        at = find_after(log, "]: usb_fd7: transport input thread is exiting, fd ", at);
        EXPECT_NE(at, std::string::npos) << log;
        EXPECT_NE(log.find("]: usb_fd7: transport output thread is exiting: "), std::string::npos)
            << log;
        EXPECT_EQ(count_of(log, "]: transport: usb_fd7 unref (count=1)\n"), 1u) << log;
        EXPECT_EQ(count_of(log, "unref (count="), 1u) << log;

        // Offline step and removal each ran the watch; the streams were
        // closed once, on the main thread.
        EXPECT_EQ(watch_calls, 2);
        EXPECT_EQ(hook_calls, 1);
        EXPECT_EQ(hook_calls_off_main, 0);

        // The device was closed and the host end sees it.
        EXPECT_EQ(usb_.fd, -1);
        char byte;
        ssize_t n = -1;
        for (int i = 0; i < 100 && n != 0; i++) // bounded: queued transfers are few
            n = host_recv(&byte, 1);
        EXPECT_EQ(n, 0);
    }
}

// Packets go straight to the link while it takes them and through the
// writing thread once it is full, with a packet cut short by a full link
// finished by the thread; the peer must see every packet whole and in order.
// USB links take whole transfers; TCP takes any number of bytes.
TEST_F(TransportTest, PacketsKeepTheirOrderWhenTheLinkFills) {
    struct Case {
        const char *name;
        int type;
        void (*setup)(Transport *, int fd, usb_handle *);
    };
    const Case cases[] = {
        {"usb", SOCK_SEQPACKET,
         [](Transport *t, int, usb_handle *h) { setup_usb_transport(t, h, CS_OFFLINE); }},
        {"tcp", SOCK_STREAM,
         [](Transport *t, int fd, usb_handle *) { setup_tcp_transport(t, fd); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, c.type | SOCK_CLOEXEC, 0, fds), 0);
        // Small buffers: the link fills after a few packets.
        int size = 4096;
        ASSERT_EQ(setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &size, sizeof(size)), 0);
        ASSERT_EQ(setsockopt(fds[1], SOL_SOCKET, SO_RCVBUF, &size, sizeof(size)), 0);
        close(usb_.fd);
        close(host_);
        usb_.fd = fds[0];
        host_ = fds[1];
        Transport proto = {};
        c.setup(&proto, fds[0], &usb_);
        Transport *t = transport_add_for_test(&proto, "link");
        ASSERT_TRUE(loop_run_until([] { return transport_count_for_test() == 1; }));

        // The loop echoes the start "SYNC"; once the writing thread has taken
        // it, the link is up.
        ASSERT_TRUE(loop_run_until([&] {
            pthread_mutex_lock(&t->write_lock);
            int active = t->writer_active;
            pthread_mutex_unlock(&t->write_lock);
            return active != 0 && transport_write_pending(t) == 0;
        }));

        // With the writing thread idle and room on the link, the packet is
        // there when send_packet returns.
        apacket *first = get_apacket();
        first->msg.command = A_OKAY;
        first->msg.arg0 = 1000;
        send_packet(first, t);
        pollfd pfd = {host_, POLLIN, 0};
        EXPECT_EQ(poll(&pfd, 1, 0), 1);

        uint8_t header[PACKET_HEADER_SIZE];
        ASSERT_EQ(host_recv(header, sizeof(header)), PACKET_HEADER_SIZE);

        // Rounds of more than the link holds, the sizes shifting from round
        // to round so that the link fills at many points of a packet. In the
        // first rounds the host reads only after the round has been sent; in
        // the others it reads meanwhile, so that room appears on the link
        // while the writing thread still has packets to write.
        const int kRounds = 40, kPerRound = 12;
        for (int round = 0; round < kRounds; round++) {
            SCOPED_TRACE(round);
            bool concurrent = round >= kRounds / 2;
            std::vector<uint32_t> lengths;
            size_t want = 0;
            for (int i = 0; i < kPerRound; i++) {
                uint32_t length = (i + round) % 7 == 0
                                      ? 0
                                      : (uint32_t)((round * 997 + i * 397) % MAX_PAYLOAD) + 1;
                lengths.push_back(length);
                want += PACKET_HEADER_SIZE + length;
            }
            std::string stream;
            auto read_round = [&] {
                std::vector<char> buffer(65536);
                while (stream.size() < want) {
                    ssize_t n = host_recv(buffer.data(), buffer.size());
                    if (n <= 0) return;
                    stream.append(buffer.data(), (size_t)n);
                }
            };
            std::thread reader;
            if (concurrent) reader = std::thread(read_round);
            for (int i = 0; i < kPerRound; i++) {
                uint32_t length = lengths[i];
                apacket *p = get_apacket();
                p->msg.command = length == 0 ? A_OKAY : A_WRTE;
                p->msg.arg0 = (uint32_t)i;
                p->msg.data_length = length;
                memset(p->data, 'a' + (round + i) % 26, length);
                send_packet(p, t);
            }

            if (concurrent)
                reader.join();
            else
                read_round();
            ASSERT_EQ(stream.size(), want);
            size_t at = 0;
            for (int i = 0; i < kPerRound; i++) {
                amessage msg;
                amessage_decode(reinterpret_cast<const uint8_t *>(stream.data() + at), &msg);
                at += PACKET_HEADER_SIZE;
                ASSERT_EQ(msg.arg0, (uint32_t)i);
                ASSERT_EQ(msg.data_length, lengths[i]);
                EXPECT_EQ(msg.magic, msg.command ^ 0xFFFFFFFFu);
                EXPECT_EQ(stream.substr(at, lengths[i]),
                          std::string(lengths[i], (char)('a' + (round + i) % 26)));
                at += lengths[i];
            }
            ASSERT_TRUE(loop_run_until([&] { return transport_write_pending(t) == 0; }));
        }

        shutdown(host_, SHUT_RDWR);
        ASSERT_TRUE(loop_run_until([] { return transport_count_for_test() == 0; }));
    }
}

// A link whose blocking write waits for the test's go-ahead and whose
// non-blocking write takes a packet unless told the link is full; every
// packet written is recorded by its arg0, in link order.
struct GatedLink {
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t changed = PTHREAD_COND_INITIALIZER;
    bool open_gate = false;
    bool full = false;
    bool stopped = false;
    std::vector<uint32_t> written;
};
GatedLink gated;

int gated_read(apacket *, Transport *) {
    pthread_mutex_lock(&gated.lock);
    while (!gated.stopped)
        pthread_cond_wait(&gated.changed, &gated.lock);
    pthread_mutex_unlock(&gated.lock);
    return -1;
}

int gated_write(apacket *p, Transport *) {
    pthread_mutex_lock(&gated.lock);
    while (!gated.open_gate && !gated.stopped)
        pthread_cond_wait(&gated.changed, &gated.lock);
    gated.written.push_back(p->msg.arg0);
    pthread_mutex_unlock(&gated.lock);
    return 0;
}

int gated_try_write(apacket *p, Transport *) {
    pthread_mutex_lock(&gated.lock);
    int r = gated.full ? 0 : 1;
    if (r) gated.written.push_back(p->msg.arg0);
    pthread_mutex_unlock(&gated.lock);
    return r;
}

void gated_stop(Transport *) {
    pthread_mutex_lock(&gated.lock);
    gated.stopped = true;
    pthread_cond_broadcast(&gated.changed);
    pthread_mutex_unlock(&gated.lock);
}

void gated_close(Transport *) {}

// Once a packet has gone to the writing thread, later ones wait behind it
// even when the link would take them at once.
TEST_F(TransportTest, APacketNeverOvertakesOnesTheWritingThreadHolds) {
    gated.open_gate = gated.full = gated.stopped = false;
    gated.written.clear();
    Transport proto = {};
    proto.remote_read = gated_read;
    proto.remote_write = gated_write;
    proto.remote_try_write = gated_try_write;
    proto.stop = gated_stop;
    proto.close = gated_close;
    proto.sync_token = 1;
    Transport *t = transport_add_for_test(&proto, "gated");
    ASSERT_TRUE(loop_run_until([&] {
        if (transport_count_for_test() != 1) return false;
        pthread_mutex_lock(&t->write_lock);
        int active = t->writer_active;
        pthread_mutex_unlock(&t->write_lock);
        return active != 0 && transport_write_pending(t) == 0;
    }));

    auto send = [&](uint32_t id) {
        apacket *p = get_apacket();
        p->msg.command = A_OKAY;
        p->msg.arg0 = id;
        send_packet(p, t);
    };
    send(1); // written at once
    pthread_mutex_lock(&gated.lock);
    gated.full = true;
    pthread_mutex_unlock(&gated.lock);
    send(2); // the link is full: the writing thread takes it and waits
    pthread_mutex_lock(&gated.lock);
    gated.full = false;
    pthread_mutex_unlock(&gated.lock);
    send(3); // the link has room again, but 2 is not written yet
    send(4);
    EXPECT_EQ(transport_write_pending(t), 3);

    pthread_mutex_lock(&gated.lock);
    gated.open_gate = true;
    pthread_cond_broadcast(&gated.changed);
    pthread_mutex_unlock(&gated.lock);
    ASSERT_TRUE(loop_run_until([&] { return transport_write_pending(t) == 0; }));
    send(5); // the thread is idle again: written at once
    pthread_mutex_lock(&gated.lock);
    EXPECT_EQ(gated.written, (std::vector<uint32_t>{1, 2, 3, 4, 5}));
    pthread_mutex_unlock(&gated.lock);

    stop_transport(t);
    ASSERT_TRUE(loop_run_until([] { return transport_count_for_test() == 0; }));
}

// A gated Transport whose writing thread is active and idle, as after its
// start "SYNC"; `read` is its reading operation.
Transport *add_gated(int (*read)(apacket *, Transport *)) {
    gated.open_gate = gated.full = gated.stopped = false;
    gated.written.clear();
    Transport proto = {};
    proto.remote_read = read;
    proto.remote_write = gated_write;
    proto.remote_try_write = gated_try_write;
    proto.stop = gated_stop;
    proto.close = gated_close;
    proto.sync_token = 1;
    Transport *t = transport_add_for_test(&proto, "gated");
    EXPECT_TRUE(loop_run_until([&] {
        if (transport_count_for_test() != 1) return false;
        pthread_mutex_lock(&t->write_lock);
        int active = t->writer_active;
        pthread_mutex_unlock(&t->write_lock);
        return active != 0 && transport_write_pending(t) == 0;
    }));
    return t;
}

void open_gate() {
    pthread_mutex_lock(&gated.lock);
    gated.open_gate = true;
    gated.full = false;
    pthread_cond_broadcast(&gated.changed);
    pthread_mutex_unlock(&gated.lock);
}

// While the link takes nothing, everything the main thread sends waits in
// memory, without the main thread waiting, and reaches the link whole and in
// order once it moves again.
TEST_F(TransportTest, NoPacketIsLostWhileTheLinkIsStalled) {
    LogCapture capture;
    Transport *t = add_gated(gated_read);
    pthread_mutex_lock(&gated.lock);
    gated.full = true;
    pthread_mutex_unlock(&gated.lock);

    const uint32_t kPackets = 5000;
    std::vector<uint32_t> sent;
    for (uint32_t id = 1; id <= kPackets; id++) {
        apacket *p = get_apacket();
        p->msg.command = id % 3 == 0 ? A_WRTE : A_OKAY;
        p->msg.arg0 = id;
        p->msg.data_length = id % 3 == 0 ? MAX_PAYLOAD : 0;
        send_packet(p, t);
        sent.push_back(id);
    }
    EXPECT_EQ(transport_write_pending(t), (int)kPackets);

    open_gate();
    ASSERT_TRUE(loop_run_until([&] { return transport_write_pending(t) == 0; }));
    pthread_mutex_lock(&gated.lock);
    EXPECT_EQ(gated.written, sent);
    pthread_mutex_unlock(&gated.lock);
    EXPECT_EQ(capture.text().find("cannot enqueue"), std::string::npos);

    stop_transport(t);
    ASSERT_TRUE(loop_run_until([] { return transport_count_for_test() == 0; }));
}

// A reading operation that hands out one empty "OKAY" per call once the test
// lets it (`feeding`), counting the calls.
bool feeding;
int feed_reads;

int feed_read(apacket *p, Transport *) {
    pthread_mutex_lock(&gated.lock);
    while (!feeding && !gated.stopped)
        pthread_cond_wait(&gated.changed, &gated.lock);
    int r = gated.stopped ? -1 : 0;
    if (r == 0) feed_reads++;
    pthread_mutex_unlock(&gated.lock);
    p->msg.command = A_OKAY;
    return r;
}

// While more than WRITE_QUEUE_HOLD packets wait for a link that takes
// nothing, the reading thread stops reading the link; once the queue is down
// to WRITE_QUEUE_RESUME it reads on.
TEST_F(TransportTest, ReadingPausesWhileTheWriteQueueIsLong) {
    feeding = false;
    feed_reads = 0;
    Transport *t = add_gated(feed_read);
    pthread_mutex_lock(&gated.lock);
    gated.full = true;
    pthread_mutex_unlock(&gated.lock);
    for (int i = 0; i <= WRITE_QUEUE_HOLD; i++) {
        apacket *p = get_apacket();
        p->msg.command = A_OKAY;
        send_packet(p, t);
    }

    pthread_mutex_lock(&gated.lock);
    feeding = true;
    pthread_cond_broadcast(&gated.changed);
    pthread_mutex_unlock(&gated.lock);
    auto held = [&] {
        pthread_mutex_lock(&t->write_lock);
        int h = t->reader_held;
        pthread_mutex_unlock(&t->write_lock);
        return h != 0;
    };
    ASSERT_TRUE(loop_run_until(held));
    // The thread waits: the read it had begun before the queue grew is the
    // only one.
    pthread_mutex_lock(&gated.lock);
    EXPECT_EQ(feed_reads, 1);
    pthread_mutex_unlock(&gated.lock);

    open_gate();
    ASSERT_TRUE(loop_run_until([&] {
        pthread_mutex_lock(&gated.lock);
        int reads = feed_reads;
        pthread_mutex_unlock(&gated.lock);
        return reads > 1 && !held();
    }));
    pthread_mutex_lock(&gated.lock);
    feeding = false;
    pthread_mutex_unlock(&gated.lock);
    stop_transport(t);
    ASSERT_TRUE(loop_run_until([] { return transport_count_for_test() == 0; }));
}

TEST_F(TransportTest, WatchesRunInOrderAndMayRemoveThemselves) {
    Transport t = {};
    t.disconnect_watches.next = t.disconnect_watches.prev = &t.disconnect_watches;
    static std::vector<int> order;
    order.clear();
    struct Ctx {
        int id;
        transport_watch *self;
        bool remove;
    };
    transport_watch watches[3];
    Ctx ctx[3] = {{1, &watches[0], true}, {2, &watches[1], false}, {3, &watches[2], true}};
    for (int i = 0; i < 3; i++) {
        watches[i] = {[](void *c, Transport *tr) {
                          Ctx *x = static_cast<Ctx *>(c);
                          order.push_back(x->id);
                          if (x->remove) remove_disconnect_watch(tr, x->self);
                      },
                      &ctx[i], nullptr, nullptr};
        add_disconnect_watch(&t, &watches[i]);
    }
    run_disconnect_watches(&t);
    run_disconnect_watches(&t);
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 2}));
    EXPECT_EQ(watches[0].next, &watches[0]);
}

} // namespace

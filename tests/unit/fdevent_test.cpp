#include "fdevent.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

// A registered end of a socket pair whose handler records each delivery and
// then runs an optional action.
struct Probe {
    fdevent *fde = nullptr;
    int fd = -1;   // registered end, owned by the loop
    int peer = -1; // other end, owned by the test
    std::function<void(Probe &, unsigned)> on_event;
};

struct Delivery {
    int fd;
    unsigned events;
    bool operator==(const Delivery &) const = default;
};

std::vector<Delivery> deliveries;

void probe_handler(int fd, unsigned events, void *context) {
    deliveries.push_back({fd, events});
    auto *probe = static_cast<Probe *>(context);
    if (probe->on_event) {
        probe->on_event(*probe, events);
    }
}

void destroy(Probe &probe) {
    if (probe.fde != nullptr) {
        fdevent_destroy(probe.fde);
        probe.fde = nullptr;
    }
}

void write_byte(int fd) {
    ASSERT_EQ(write(fd, "x", 1), 1);
}

void notify(int fd) {
    int32_t value = fd;
    ASSERT_EQ(write(subproc_notify_fd, &value, sizeof(value)), (ssize_t)sizeof(value));
}

void raise_fd_limit(rlim_t wanted) {
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    if (limit.rlim_cur >= wanted) {
        return;
    }
    if (limit.rlim_max < wanted) {
        GTEST_SKIP() << "RLIMIT_NOFILE hard limit below " << wanted;
    }
    limit.rlim_cur = wanted;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
}

class FdeventTest : public ::testing::Test {
  protected:
    // Registers one end of a new socket pair (moved to a descriptor of at
    // least `min_fd` when given) with `interest`.
    Probe &add_probe(unsigned interest, int min_fd = 0) {
        int pair[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        int fd = pair[0];
        if (min_fd > 0) {
            fd = fcntl(pair[0], F_DUPFD_CLOEXEC, min_fd);
            EXPECT_GE(fd, min_fd);
            close(pair[0]);
        }
        return register_probe(fd, pair[1], interest);
    }

    // Registers the read end of a new pipe with `interest`.
    Probe &add_pipe_probe(unsigned interest) {
        int pipe_fds[2];
        EXPECT_EQ(pipe2(pipe_fds, O_CLOEXEC), 0);
        return register_probe(pipe_fds[0], pipe_fds[1], interest);
    }

    Probe &register_probe(int fd, int peer, unsigned interest) {
        auto probe = std::make_unique<Probe>();
        probe->fd = fd;
        probe->peer = peer;
        probe->fde = fdevent_create(fd, probe_handler, probe.get());
        EXPECT_NE(probe->fde, nullptr);
        fdevent_set_interest(probe->fde, interest);
        probes.push_back(std::move(probe));
        return *probes.back();
    }

    void TearDown() override {
        for (auto &probe : probes) {
            destroy(*probe);
            if (probe->peer >= 0) {
                close(probe->peer);
            }
        }
        fdevent_reset_for_test();
        deliveries.clear();
    }

    std::vector<std::unique_ptr<Probe>> probes;
};

TEST_F(FdeventTest, TableGrowsByDoublingFrom256) {
    struct Case {
        int min_fd;
        int capacity;
    };
    const Case cases[] = {{3, 256}, {300, 512}, {600, 1024}};

    EXPECT_EQ(fdevent_table_capacity(), 0);
    int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(null_fd, 0);
    fdevent records[3];
    for (size_t i = 0; i < 3; i++) {
        int fd = fcntl(null_fd, F_DUPFD_CLOEXEC, cases[i].min_fd);
        ASSERT_GE(fd, cases[i].min_fd);
        ASSERT_LT(fd, cases[i].capacity);
        fdevent_register(&records[i], fd, probe_handler, nullptr);
        EXPECT_EQ(fdevent_table_capacity(), cases[i].capacity) << "fd " << fd;
        EXPECT_EQ(records[i].state, EV_ACTIVE);
    }
    for (fdevent &record : records) {
        int fd = record.fd;
        fdevent_unregister(&record);
        EXPECT_EQ(record.state, 0);
        EXPECT_EQ(fcntl(fd, F_GETFD), -1) << "unregister closes the descriptor";
    }
    close(null_fd);
}

TEST_F(FdeventTest, OutOfRangeDescriptorsAreFatal) {
    struct Case {
        int fd;
        const char *message;
    };
    const Case cases[] = {{32001, "bogus huuuuge fd \\(32001\\)"},
                          {-1, "bogus negative fd \\(-1\\)"}};
    for (const Case &c : cases) {
        fdevent record;
        EXPECT_DEATH(fdevent_register(&record, c.fd, probe_handler, nullptr), c.message);
    }
}

// Ready records whose interest was added in scrambled order, one of them on a
// descriptor above 1023, are delivered once each, in ascending descriptor
// order, in a single pass.
TEST_F(FdeventTest, DeliversReadyRecordsInAscendingOrder) {
    raise_fd_limit(2048);
    if (IsSkipped()) {
        return;
    }
    add_probe(EV_READ, 1500);
    for (int i = 0; i < 5; i++) {
        add_probe(0);
    }
    for (int i = 5; i > 0; i--) {
        fdevent_add_interest(probes[i]->fde, EV_READ);
    }
    // Takes a record out of the middle of the wait, then changes the record
    // that was moved into its place: it must not be delivered.
    destroy(*probes[3]);
    fdevent_remove_interest(probes[1]->fde, EV_READ);
    for (auto &probe : probes) {
        if (probe->fde != nullptr) {
            write_byte(probe->peer);
        }
    }

    std::vector<Delivery> expected;
    for (auto &probe : probes) {
        if (probe->fde != nullptr && (probe->fde->state & EV_READ)) {
            expected.push_back({probe->fd, EV_READ});
        }
    }
    std::sort(expected.begin(), expected.end(),
              [](const Delivery &a, const Delivery &b) { return a.fd < b.fd; });
    ASSERT_GE(expected.back().fd, 1500);

    EXPECT_EQ(fdevent_run_once(), (int)expected.size());
    EXPECT_EQ(deliveries, expected);
}

// Event bits follow what select reports for the same interest. A second,
// always writable record keeps the wait from blocking when the record under
// test must not be delivered. A pipe's read end reports a hang-up alone.
TEST_F(FdeventTest, EventBitsMatchInterestAndCondition) {
    enum Condition { Idle, Readable, PeerClosed };
    struct Case {
        unsigned interest;
        Condition condition;
        bool pipe;
        unsigned expected; // 0: not delivered
    };
    const Case cases[] = {
        {EV_READ, Readable, false, EV_READ},
        {EV_WRITE, Idle, false, EV_WRITE},
        {EV_READ | EV_WRITE, Readable, false, EV_READ | EV_WRITE},
        {EV_READ, Idle, false, 0},
        {EV_READ, PeerClosed, true, EV_READ},
        {EV_WRITE, PeerClosed, true, 0},
        {EV_ERROR, PeerClosed, false, 0},
    };
    Probe &keepalive = add_probe(EV_WRITE);
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "interest " << c.interest << " condition " << c.condition
                                        << " pipe " << c.pipe);
        Probe &probe = c.pipe ? add_pipe_probe(c.interest) : add_probe(c.interest);
        if (c.condition == Readable) {
            write_byte(probe.peer);
        } else if (c.condition == PeerClosed) {
            close(probe.peer);
            probe.peer = -1;
        }
        // Twice: a condition that is not delivered must stay quiet.
        for (int pass = 0; pass < 2; pass++) {
            deliveries.clear();
            fdevent_run_once();
            std::vector<Delivery> expected{{keepalive.fd, EV_WRITE}};
            if (c.expected != 0) {
                expected.push_back({probe.fd, c.expected});
            }
            EXPECT_EQ(deliveries, expected);
        }
        destroy(probe);
    }
}

void on_alarm(int) {}

// A hang-up that maps to no wanted bit must not make every wait return at
// once (the loop would spin). The only record is a write-only pipe read end
// whose writer is gone; a timer interrupts the wait that must block. Once
// read interest is added, the hang-up is delivered.
TEST_F(FdeventTest, UnwantedHangUpDoesNotWakeTheLoop) {
    Probe &probe = add_pipe_probe(EV_WRITE);
    close(probe.peer);
    probe.peer = -1;

    struct sigaction action {};
    action.sa_handler = on_alarm; // no SA_RESTART: the wait fails with EINTR
    struct sigaction old_action {};
    ASSERT_EQ(sigaction(SIGALRM, &action, &old_action), 0);
    itimerval timer{};
    timer.it_value.tv_usec = 100 * 1000;
    ASSERT_EQ(setitimer(ITIMER_REAL, &timer, nullptr), 0);
    // A spinning loop runs all its passes before the timer fires; a quiet one
    // blocks in its first or second wait until the timer interrupts it.
    int passes = 0;
    itimerval left{};
    do {
        fdevent_run_once();
        passes++;
        ASSERT_EQ(getitimer(ITIMER_REAL, &left), 0);
    } while (passes < 1000 && (left.it_value.tv_sec != 0 || left.it_value.tv_usec != 0));
    timer = itimerval{};
    setitimer(ITIMER_REAL, &timer, nullptr);
    sigaction(SIGALRM, &old_action, nullptr);
    EXPECT_LE(passes, 2);
    EXPECT_TRUE(deliveries.empty());

    fdevent_add_interest(probe.fde, EV_READ);
    fdevent_run_once();
    EXPECT_EQ(deliveries, (std::vector<Delivery>{{probe.fd, EV_READ}}));
}

// A handler that runs first changes the interest of a record that is already
// pending; events no longer wanted are not delivered in that pass.
TEST_F(FdeventTest, InterestChangeDropsUnwantedPendingEvents) {
    struct Case {
        unsigned interest;
        unsigned new_interest;
        unsigned delivered; // 0: not delivered in this pass
    };
    const Case cases[] = {
        {EV_READ, 0, 0},
        {EV_READ, EV_WRITE, 0},
        {EV_READ | EV_WRITE, EV_READ, EV_READ},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "interest " << c.interest << " -> " << c.new_interest);
        Probe &first = add_probe(EV_READ);
        Probe &second = add_probe(c.interest);
        ASSERT_LT(first.fd, second.fd);
        first.on_event = [&](Probe &, unsigned) {
            EXPECT_TRUE(second.fde->state & EV_PENDING);
            fdevent_set_interest(second.fde, c.new_interest);
        };
        write_byte(first.peer);
        write_byte(second.peer);

        deliveries.clear();
        fdevent_run_once();
        std::vector<Delivery> expected{{first.fd, EV_READ}};
        if (c.delivered != 0) {
            expected.push_back({second.fd, c.delivered});
        }
        EXPECT_EQ(deliveries, expected);
        EXPECT_EQ(second.fde->state, EV_ACTIVE | c.new_interest);
        EXPECT_EQ(second.fde->events, 0);
        destroy(first);
        destroy(second);
    }
}

// Handlers free their own record and another pending one; the loop must not
// touch either afterwards (the address sanitizer build catches it if it does).
TEST_F(FdeventTest, HandlerMayFreeOwnAndOtherPendingRecords) {
    Probe &first = add_probe(EV_READ);
    Probe &second = add_probe(EV_READ);
    Probe &third = add_probe(EV_READ);
    Probe &fourth = add_probe(EV_READ);
    first.on_event = [&](Probe &, unsigned) { destroy(third); };
    second.on_event = [&](Probe &self, unsigned) { destroy(self); };
    for (Probe *probe : {&first, &second, &third, &fourth}) {
        write_byte(probe->peer);
    }

    EXPECT_EQ(fdevent_run_once(), 3);
    std::vector<Delivery> expected{{first.fd, EV_READ}, {second.fd, EV_READ}, {fourth.fd, EV_READ}};
    EXPECT_EQ(deliveries, expected);
    EXPECT_EQ(fcntl(second.fd, F_GETFD), -1);
    EXPECT_EQ(fcntl(third.fd, F_GETFD), -1);
}

// Descriptors closed behind the loop's back are reported readable, whatever
// their interest, and the handler's read then reports the error.
TEST_F(FdeventTest, DescriptorClosedBehindTheBackIsDeliveredAsReadable) {
    Probe &watched = add_probe(EV_READ);
    Probe &idle = add_probe(0);
    Probe &healthy = add_probe(EV_READ);
    std::vector<int> read_errors;
    auto read_and_close = [&](Probe &self, unsigned) {
        char byte;
        if (read(self.fd, &byte, 1) < 0) {
            read_errors.push_back(errno);
        }
        destroy(self);
    };
    watched.on_event = read_and_close;
    idle.on_event = read_and_close;
    close(watched.fd);
    close(idle.fd);
    write_byte(healthy.peer);

    fdevent_run_once();
    std::vector<Delivery> expected{
        {watched.fd, EV_READ}, {idle.fd, EV_READ}, {healthy.fd, EV_READ}};
    EXPECT_EQ(deliveries, expected);
    EXPECT_EQ(read_errors, (std::vector<int>{EBADF, EBADF}));
}

class FdeventSubprocTest : public FdeventTest {
  protected:
    void SetUp() override {
        fdevent_subproc_setup();
        ASSERT_GE(subproc_notify_fd, 0);
    }

    // A stream-like handler: reads what there is, and closes the record once
    // nothing is left and the child is known to be gone.
    static void drain_stream(Probe &self, unsigned events) {
        if (!(events & EV_READ)) {
            return;
        }
        char buffer[64];
        while (read(self.fd, buffer, sizeof(buffer)) > 0) {
        }
        if (self.fde->eof_forced) {
            destroy(self);
        }
    }
};

TEST_F(FdeventSubprocTest, ChannelIsCloseOnExec) {
    EXPECT_TRUE(fcntl(subproc_notify_fd, F_GETFD) & FD_CLOEXEC);
}

TEST_F(FdeventSubprocTest, UnreadOutputIsDeliveredBeforeTheStreamCloses) {
    Probe &stream = add_probe(0);
    stream.on_event = drain_stream;
    ASSERT_EQ(write(stream.peer, "output", 6), 6);
    notify(stream.fd);

    fdevent_run_once();
    EXPECT_TRUE(deliveries.empty());
    ASSERT_NE(stream.fde, nullptr);
    EXPECT_EQ(stream.fde->eof_forced, 1);

    fdevent_add_interest(stream.fde, EV_READ);
    fdevent_run_once();
    EXPECT_EQ(deliveries, (std::vector<Delivery>{{stream.fd, EV_READ}}));
    EXPECT_EQ(stream.fde, nullptr) << "the stream closes once its output is read";
}

TEST_F(FdeventSubprocTest, StreamWithNothingLeftClosesAtOnce) {
    Probe &stream = add_probe(0);
    stream.on_event = drain_stream;
    notify(stream.fd);

    fdevent_run_once();
    EXPECT_EQ(deliveries, (std::vector<Delivery>{{stream.fd, EV_READ}}));
    EXPECT_EQ(stream.fde, nullptr);
}

// The stream is already queued for writing when the notification is read:
// it is delivered once, with both bits.
TEST_F(FdeventSubprocTest, PendingStreamGetsReadAddedToItsDelivery) {
    Probe &stream = add_probe(EV_WRITE);
    ASSERT_GT(stream.fd, subproc_notify_fd);
    unsigned eof_seen = 0;
    stream.on_event = [&](Probe &self, unsigned) { eof_seen = self.fde->eof_forced; };
    notify(stream.fd);

    fdevent_run_once();
    EXPECT_EQ(deliveries, (std::vector<Delivery>{{stream.fd, EV_READ | EV_WRITE}}));
    EXPECT_EQ(eof_seen, 1u);
}

TEST_F(FdeventSubprocTest, BadNotificationsAreLoggedAndDropped) {
    Probe &bystander = add_probe(0);
    Probe &gone = add_probe(0);
    int gone_fd = gone.fd;
    destroy(gone);
    int capacity = fdevent_table_capacity();
    struct Case {
        int fd;
        std::string message;
    };
    const Case cases[] = {
        {gone_fd, "subproc_fd " + std::to_string(gone_fd) + " cleared from fd_table"},
        {-1, "subproc_fd -1 out of range 0, fd_table_max=" + std::to_string(capacity)},
        {capacity, "subproc_fd " + std::to_string(capacity) +
                       " out of range 0, fd_table_max=" + std::to_string(capacity)},
    };
    for (const Case &c : cases) {
        testing::internal::CaptureStderr();
        notify(c.fd);
        fdevent_run_once();
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_NE(log.find(c.message), std::string::npos) << log;
    }
    EXPECT_TRUE(deliveries.empty());
    EXPECT_EQ(bystander.fde->eof_forced, 0);
}

TEST_F(FdeventSubprocTest, TruncatedNotificationIsFatal) {
    EXPECT_DEATH(
        {
            ASSERT_EQ(write(subproc_notify_fd, "ab", 2), 2);
            close(subproc_notify_fd);
            fdevent_run_once();
        },
        "Failed to read the subproc's fd from fd=[0-9]+n");
}

} // namespace

// Drives the daemon's event loop in a unit test: a ticker every 20 ms keeps
// the loop's waits short, so that loop_run_until can give up on time.
#pragma once

#include <stdint.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <functional>

#include "fdevent.h"

inline double loop_now_seconds() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

// Runs loop passes until `done` holds; false after 10 seconds.
inline bool loop_run_until(const std::function<bool()> &done) {
    double deadline = loop_now_seconds() + 10;
    while (!done()) {
        if (loop_now_seconds() > deadline) return false;
        (void)fdevent_run_once();
    }
    return true;
}

class LoopTicker {
  public:
    // Registers the ticker with the loop; false when its timer could not be
    // made.
    bool start() {
        int tick = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);
        if (tick < 0) return false;
        itimerspec every = {{0, 20000000}, {0, 20000000}};
        if (timerfd_settime(tick, 0, &every, nullptr) != 0) {
            close(tick);
            return false;
        }
        fdevent_register(&fde_, tick, drain, nullptr);
        fdevent_add_interest(&fde_, EV_READ);
        return true;
    }

    void stop() { fdevent_unregister(&fde_); }

  private:
    static void drain(int fd, unsigned, void *) {
        uint64_t expirations;
        (void)!read(fd, &expirations, sizeof(expirations));
    }

    fdevent fde_ = {};
};

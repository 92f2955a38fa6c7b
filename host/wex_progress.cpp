/*
 * Helpers for progress_bar: monotonic seconds, byte counts scaled by 1024 from B to TiB, and
 * durations as M:SS or H:MM:SS.
 */
#include "wex_progress.h"

#include <stdio.h>
#include <time.h>

double now_seconds() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

std::string human_bytes(double bytes) {
    static const char *const units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    int unit = 0;
    // TiB is the largest unit: 5 PiB prints as "5120.0 TiB".
    while (bytes >= 1024 && unit < 4) {
        bytes /= 1024;
        unit++;
    }
    char text[32];
    snprintf(text, sizeof(text), unit == 0 ? "%.0f %s" : "%.1f %s", bytes, units[unit]);
    return text;
}

std::string clock_text(double seconds) {
    // Rounds to the nearest second, so 59.6 s shows as 1:00.
    long s = (long)(seconds + 0.5);
    char text[32];
    if (s >= 3600)
        snprintf(text, sizeof(text), "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
    else
        snprintf(text, sizeof(text), "%ld:%02ld", s / 60, s % 60);
    return text;
}

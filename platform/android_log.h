// The platform log. On the emulated phone each call writes one line to
// standard error, "PRIO/TAG: TEXT", which the emulated init keeps as the
// phone's logcat.
#pragma once

enum {
    ANDROID_LOG_DEBUG = 3,
    ANDROID_LOG_ERROR = 6,
};

int __android_log_print(int prio, const char *tag, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));

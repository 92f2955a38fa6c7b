// The platform log. On the emulated phone each call writes "PRIO/TAG: TEXT"
// to standard error, one line per line of the message (a trailing newline
// ends the last line), all in one write; the emulated init keeps them as the
// phone's logcat. PRIO is a letter: D for ANDROID_LOG_DEBUG, E for
// ANDROID_LOG_ERROR.
#pragma once

enum {
    ANDROID_LOG_DEBUG = 3,
    ANDROID_LOG_ERROR = 6,
};

int __android_log_print(int prio, const char *tag, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));

// System properties of the phone platform.
//
// On the emulated phone every process shares one store: a directory (named by
// ZORO_PROPERTY_DIR, else "/dev/__properties__") holding one small file per
// property, replaced atomically. "ro.*" properties can be set once; setting
// "ctl.start", "ctl.stop" or "sys.powerctl" asks the emulated init to act.
#pragma once

enum {
    PROPERTY_KEY_MAX = 32,
    PROPERTY_VALUE_MAX = 92, // value of at most 91 characters plus terminator
};

// Copies the value of `key` (or `default_value` when it is unset or empty, or
// "" when that is null) into `value`, which holds PROPERTY_VALUE_MAX bytes.
// Returns the length of the copied value. Thread-safe.
int property_get(const char *key, char *value, const char *default_value);

// Sets `key` to `value`. Returns 0, or -1 with errno set: EINVAL for a bad key
// or a value longer than 91 characters, EPERM for a "ro.*" property that is
// already set (when several processes race, exactly one wins), EBUSY for a
// control request that init left untaken for two seconds. A key is at most
// PROPERTY_KEY_MAX - 1 printable characters without blanks or '/', not
// starting with '.'. Readers see either the old or the new value, never a
// mix. While the emulated init serves the store, a control request waits
// until init has taken the one before it, so none is lost. Thread-safe.
[[nodiscard]] int property_set(const char *key, const char *value);

// System updates: installing an update package already on the phone (with
// the platform's update tool "ota", or through the recovery system's command
// file), switching to the other of the phone's two systems, and reading the
// system updater app's settings.
//
// The three services run on service threads; each owns its stream's
// descriptor and closes it (the switch hands it to the framework channel),
// and frees its argument copy.
#pragma once

enum {
    OTA_KEY_MAX = 1024,    // setting name buffer, terminator included
    OTA_VALUE_MAX = 4096,  // setting value buffer, terminator included
    OTA_LINE_MAX = 4096,   // settings file line buffer: longer lines come in pieces
    OTA_COMMAND_MAX = 512, // recovery command file text, terminator included
    OTA_ANSWER_MAX = 1024, // one progress answer, terminator included
};

// The scanner state of a complete element: its key and value were found.
enum {
    OTA_LINE_COMPLETE = 8,
};

// The phone's current system, from "syspart=" on the kernel command line:
// 1 when it reads "syspart=system1", else 0 (also when the command line
// cannot be read, which is logged). Any thread.
[[nodiscard]] int current_system_id();

// "otaupdater:": installs the package at the path `package` (a heap copy,
// freed here). Answers "0.6:10", then one "FRACTION:SECONDS" answer per
// progress line of the installer, then "0.05:5", and "_###WEX_BREAK##_" when
// the installer failed; closes `fd`. Service thread.
void ota_updater_service(int fd, void *package);

// The installer, run in the child of ota_updater_service: execs the update
// tool `tool` (when not null) with the install arguments for the system
// `other_id`, or else writes the recovery command file for `package` and the
// progress line "progress 0.100000 7 " to `fd`. Returns -1 when the recovery
// files cannot be written (the child then fails); never returns when the
// tool is run. Logs only through the child's log.
int ota_proc(const char *package, int fd, const char *tool, int other_id);

// "switchsystem:": runs the update tool's switch to the other system, when
// the phone has the tool, then asks the framework to reboot ("ota:REBOOT")
// for the stream `fd`, which the framework channel then owns. Answers
// "_###WEX_BREAK##_" and closes `fd` when the tool fails. Service thread.
void switch_system_service(int fd, void *unused);

// "otaprop:": answers the value of the updater's setting whose key begins
// `name` (a heap copy, freed here), "_###WEX_EMPTY##_" when no line has one,
// or "_###WEX_BREAK##_" when the settings file cannot be opened; closes `fd`.
// Service thread.
void parse_params(int fd, void *name);

// Scans one line (up to its newline or terminator) of the settings file for
// an element `<TAG name="KEY">VALUE<`. `key` holds OTA_KEY_MAX bytes and
// `value` OTA_VALUE_MAX; longer keys and values are cut to fit (logged).
// Returns the state the scan ended in: OTA_LINE_COMPLETE when both were
// found. Any thread.
[[nodiscard]] int parse_line(const char *line, char *key, char *value);

// Test seam: a directory the file paths of this module are taken under
// (null: the phone's root).
void ota_set_root_for_test(const char *root);

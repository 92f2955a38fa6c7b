// The property commands of wex: read and set the phone's system properties
// and ask for the version of its service set. Each opens one service stream,
// collects the whole answer until the phone closes the stream, and turns the
// phone's status markers into output and an exit status.
#pragma once

#include <string>

#include "wex_client.h"

// "getproperty:NAME": prints the value and a line feed (an empty line for an
// empty or unset property). Returns 0, or 1 after printing why (the phone
// could not read it, a refused service, a failed connection).
int wex_getprop(wex_conn *c, const char *name, int timeout_ms);

// The same, into `*value` instead of standard output. Returns 0, or 1 after
// printing why.
int wex_getprop_value(wex_conn *c, const char *name, int timeout_ms, std::string *value);

// "setproperty:NAME:VALUE". Returns 0 once the phone has set (or acted on)
// the property, or 1 after printing why (the phone refused it, ...).
int wex_setprop(wex_conn *c, const char *name, const char *value, int timeout_ms);

// "getversion:": prints the version number and a line feed. Returns 0 or 1.
int wex_version(wex_conn *c, int timeout_ms);

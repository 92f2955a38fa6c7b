// Property services: the host reads and sets system properties and asks for
// the version of the daemon's service set. A few names are virtual and are
// answered or acted on by the wireless client instead of the property store.
//
// Each function is a thread service: it runs on its own service thread, owns
// the stream descriptor `fd` and closes it before returning, and frees its
// argument (a heap copy of the text after the service prefix). The answer is
// a value or a status marker (wex_utils.h) written without a terminator; the
// end of the stream ends the answer.
#pragma once

// "getproperty:NAME": answers the value, "_###WEX_EMPTY##_" when the property
// is empty or unset, "_###WEX_BREAK##_" when it cannot be read.
void getproperty_service(int fd, void *name);

// "setproperty:NAME:VALUE" (split at the first ':'; the value may hold more
// colons or be empty): answers "_##WEX_FINISH##_" once set or handled,
// "_###WEX_BREAK##_" when the store refuses it or no ':' is given.
void setproperty_service(int fd, void *argument);

// "getversion:": answers "9". `unused` is ignored.
void getversion_service(int fd, void *unused);

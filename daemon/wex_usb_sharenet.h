// USB network sharing: the bridge between the phone's TAP interface and the
// host's "usb_sharenet_transport:" streams. This build has no bridge yet:
// the records the framework sends for the host are dropped, as when no host
// stream is open.
#pragma once

// Writes one framework record (`length` bytes of `payload`, record type
// `type`) to the host's share-net stream. Returns 0, or -1 when no such
// stream is open (always, for now). Framework channel's reader thread.
int send_sharenet_msg(const char *payload, int length, int type);

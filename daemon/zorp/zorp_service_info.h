// The discovery engine's service record: what a published service announces,
// and on the search side what was found and where. Reference-counted: a new
// record has one reference, the last release frees it.
#pragma once

#include <stdint.h>

#include <atomic>

enum {
    SERVICE_TYPE_MAX = 127,
    SERVICE_NAME_MAX = 128,
    SERVICE_VERSION_MAX = 127,
    SERVICE_TEXT_MAX = 1024,
    // Announcement interval floor, in seconds (header MX).
    SERVICE_TIMEOUT_MIN = 30,
    // How long a found service lives without news, in ms (search side).
    SERVICE_LIFETIME_DEFAULT_MS = 6000,
};

struct ServiceInfo {
    std::atomic<int> refs;
    char type[SERVICE_TYPE_MAX + 1]; // header SERVICE-TYPE
    // Empty when publishing; on the search side, the address the record came
    // from.
    char name[SERVICE_NAME_MAX + 1];
    char version[SERVICE_VERSION_MAX + 1]; // header SERVICE-VER
    uint16_t port;                         // header SERVICE-PORT
    int timeout;                           // seconds between announcements; below 30 counts as 30
    char text[SERVICE_TEXT_MAX + 1];       // the body
    // Search side.
    uint32_t lifetime_ms;
    uint64_t last_seen_ms;
    int searches_sent;
};

// Returns a zero-filled record with one reference, or null.
[[nodiscard]] ServiceInfo *service_info_create();
// Returns a new record (one reference) with every field of `from`, or null.
[[nodiscard]] ServiceInfo *service_info_copy(const ServiceInfo *from);
void service_info_ref(ServiceInfo *info);
// Drops a reference; the last one frees the record. Null is ignored.
void service_info_release(ServiceInfo *info);

// Setters of the text fields: a text longer than the field is refused with
// -1 and the field keeps its value; 0 on success.
[[nodiscard]] int service_info_set_type(ServiceInfo *info, const char *type);
[[nodiscard]] int service_info_set_name(ServiceInfo *info, const char *name);
[[nodiscard]] int service_info_set_version(ServiceInfo *info, const char *version);
[[nodiscard]] int service_info_set_text(ServiceInfo *info, const char *text);
void service_info_set_port(ServiceInfo *info, uint16_t port);
void service_info_set_timeout(ServiceInfo *info, int seconds);

// max(timeout, 30): the announcement interval in seconds (header MX).
int service_info_interval(const ServiceInfo *info);

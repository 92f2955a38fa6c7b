/*
 * Creates, copies, reference-counts and fills service records. A record starts with one reference
 * and the default lifetime; a copy gets its own count of one, and the last release frees the
 * memory. Text setters either copy a whole string or refuse it, and the interval getter raises the
 * timeout to its floor.
 */
#include "zorp_service_info.h"

#include <stdlib.h>
#include <string.h>

#include "zorp_log.h"

ServiceInfo *service_info_create() {
    // calloc leaves every text field empty and every number zero.
    ServiceInfo *info = static_cast<ServiceInfo *>(calloc(1, sizeof(ServiceInfo)));
    if (info == nullptr) return nullptr;
    info->refs = 1;
    info->lifetime_ms = SERVICE_LIFETIME_DEFAULT_MS;
    return info;
}

ServiceInfo *service_info_copy(const ServiceInfo *from) {
    // The copy is a new record whose count starts at one; it does not take over from's count.
    ServiceInfo *info = service_info_create();
    if (info == nullptr) return nullptr;
    memcpy(info->type, from->type, sizeof(info->type));
    memcpy(info->name, from->name, sizeof(info->name));
    memcpy(info->version, from->version, sizeof(info->version));
    memcpy(info->text, from->text, sizeof(info->text));
    info->port = from->port;
    info->timeout = from->timeout;
    info->lifetime_ms = from->lifetime_ms;
    info->last_seen_ms = from->last_seen_ms;
    info->searches_sent = from->searches_sent;
    return info;
}

void service_info_ref(ServiceInfo *info) {
    info->refs.fetch_add(1);
}

void service_info_release(ServiceInfo *info) {
    // fetch_sub returns the value before the decrement, so 1 means this call dropped the last
    // reference.
    if (info != nullptr && info->refs.fetch_sub(1) == 1) free(info);
}

static int set_text(char *field, size_t cap, const char *text) {
    size_t len = strlen(text);
    // The terminator must fit too: with a cap of 128, a 127-character text is kept and a
    // 128-character one refused.
    if (len >= cap) return -1;
    memcpy(field, text, len + 1);
    return 0;
}

int service_info_set_type(ServiceInfo *info, const char *type) {
    return set_text(info->type, sizeof(info->type), type);
}

int service_info_set_name(ServiceInfo *info, const char *name) {
    return set_text(info->name, sizeof(info->name), name);
}

int service_info_set_version(ServiceInfo *info, const char *version) {
    return set_text(info->version, sizeof(info->version), version);
}

int service_info_set_text(ServiceInfo *info, const char *text) {
    return set_text(info->text, sizeof(info->text), text);
}

void service_info_set_port(ServiceInfo *info, uint16_t port) {
    info->port = port;
}

void service_info_set_timeout(ServiceInfo *info, int seconds) {
    ZORP_LOG("service_info_set_timeout %d", seconds);
    info->timeout = seconds;
}

int service_info_interval(const ServiceInfo *info) {
    // A timeout of 10, or any negative value, gives 30; 45 gives 45.
    return info->timeout < SERVICE_TIMEOUT_MIN ? SERVICE_TIMEOUT_MIN : info->timeout;
}

#include "wex_wireless_client.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <mutex>

#include "base64.h"
#include "hov_property_list.h"
#include "properties.h"
#include "transport_local.h"
#include "wex_remote_ctrl_stub.h"
#include "zoro_framework.h"
#include "zoro_log.h"
#include "zorp.h"

static const char WIRELESS_ENABLE[] = "wex.wireless.enable";
static const char NEW_VERSION[] = "sys.zoro.new_version";
static const char REMOTE_CTRL_SUPPORT[] = "wex.remote_ctrl.support";
static const char NEW_VERSION_VALUE[] = "14091601";
static const char SERVICE_TYPE[] = "_zodevice._tcp";
static const uint16_t SERVICE_PORT = 6666;

// Announcing: started once the framework answers the discovery request,
// ended by "false". The framework's reader thread starts it and a property
// service thread stops it, so both hold this lock.
static std::mutex discovery_lock;
static bool discovery_started;
static Zorp *discovery_engine;

// True when `name` begins with `prefix`.
template <size_t N> static bool has_prefix(const char *name, const char (&prefix)[N]) {
    return strncmp(name, prefix, N - 1) == 0;
}

// Asks the Android framework to prepare wireless discovery (the command
// "wireless_discovery:" for no host stream). Returns 0 once the command is
// on its way, -1 when it cannot be sent.
static int request_discovery_from_framework() {
    static const char command[] = "wireless_discovery:";
    return send_command_to_framework(0, command, (int)sizeof(command) - 1) < 0 ? -1 : 0;
}

void wireless_discovery_prepare() {
    local_init(local_tcp_port());
    if (request_discovery_from_framework() < 0) LOG_ERROR("send wireless_discovery msg failed!");
}

int wex_wireless_property_set_hook(const char *name, const char *value) {
    if (!has_prefix(name, WIRELESS_ENABLE)) return 0;
    // "false" ends announcing the device; the listener keeps running either
    // way. Other values change nothing.
    if (strncmp(value, "true", 4) == 0) {
        wireless_discovery_prepare();
    } else if (strncmp(value, "false", 5) == 0) {
        wex_wireless_discovery_stop();
    }
    return 1;
}

int wex_wireless_property_get_hook(const char *name, char *value) {
    if (has_prefix(name, NEW_VERSION)) {
        snprintf(value, PROPERTY_VALUE_MAX, "%s", NEW_VERSION_VALUE);
        return 1;
    }
    if (has_prefix(name, REMOTE_CTRL_SUPPORT)) {
        snprintf(value, PROPERTY_VALUE_MAX, "%s", wex_remote_ctrl_support() ? "true" : "false");
        return 1;
    }
    return 0;
}

// The announced text: DEVICE-NAME, DEVICE-ID and DEVICE-EXT (the standard
// base64 of the framework's text) as a property list's text form, copied into
// the record. Returns 0, or -1 when the extension is empty, when anything
// cannot be allocated, or when the text is longer than a record holds.
static int fill_record(ServiceInfo *info, const char *extension) {
    size_t len = strlen(extension);
    if (len == 0) return -1;
    size_t cap = base64_encoded_length(len) + 1;
    char *encoded = static_cast<char *>(malloc(cap));
    if (encoded == nullptr) return -1;
    char name[PROPERTY_VALUE_MAX], serial[PROPERTY_VALUE_MAX];
    property_get("persist.sys.device_name", name, "");
    property_get("ro.serialno", serial, "");
    int rc = -1;
    property_list *list = property_list_create();
    if (base64_encode(reinterpret_cast<const uint8_t *>(extension), len, encoded, cap) >= 0 &&
        list != nullptr && property_list_set(list, "DEVICE-NAME", name) == 0 &&
        property_list_set(list, "DEVICE-ID", serial) == 0 &&
        property_list_set(list, "DEVICE-EXT", encoded) == 0) {
        size_t text_len = 0;
        char *text = property_list_to_text(list, &text_len);
        if (text != nullptr && service_info_set_text(info, text) == 0) rc = 0;
        free(text);
    }
    property_list_release(list);
    free(encoded);
    if (service_info_set_type(info, SERVICE_TYPE) != 0 || service_info_set_name(info, "") != 0 ||
        service_info_set_version(info, "1") != 0)
        rc = -1;
    service_info_set_port(info, SERVICE_PORT);
    return rc;
}

void wex_wireless_discovery_start(const char *extension) {
    std::lock_guard<std::mutex> hold(discovery_lock);
    if (discovery_started) return;
    discovery_started = true;
    if (property_set(WIRELESS_ENABLE, "true") != 0) LOG_ERROR("cannot set %s", WIRELESS_ENABLE);
    discovery_engine = zorp_create();
    if (discovery_engine == nullptr) {
        LOG_ERROR("cannot create the discovery engine");
        return;
    }
    if (zorp_start(discovery_engine) != 0) LOG_ERROR("cannot start the discovery engine");
    ServiceInfo *info = service_info_create();
    if (info == nullptr) return;
    // Without a text to announce nothing is published; only a stop and a new
    // start can publish then.
    if (fill_record(info, extension) == 0) {
        (void)zorp_publish(discovery_engine, info);
    } else {
        LOG_ERROR("nothing to announce: the framework's text is empty or too long (%zu bytes)",
                  strlen(extension));
    }
    service_info_release(info);
}

void wex_wireless_discovery_stop() {
    std::lock_guard<std::mutex> hold(discovery_lock);
    if (!discovery_started) return;
    if (discovery_engine != nullptr) {
        zorp_stop_search(discovery_engine);
        zorp_stop(discovery_engine);
        usleep(10 * 1000);
        zorp_release(discovery_engine);
        discovery_engine = nullptr;
    }
    if (property_set(WIRELESS_ENABLE, "false") != 0) LOG_ERROR("cannot set %s", WIRELESS_ENABLE);
    discovery_started = false;
}

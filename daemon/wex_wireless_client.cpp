#include "wex_wireless_client.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "properties.h"
#include "transport_local.h"
#include "wex_remote_ctrl_stub.h"
#include "zoro_framework.h"
#include "zoro_log.h"

static const char WIRELESS_ENABLE[] = "wex.wireless.enable";
static const char NEW_VERSION[] = "sys.zoro.new_version";
static const char REMOTE_CTRL_SUPPORT[] = "wex.remote_ctrl.support";
static const char NEW_VERSION_VALUE[] = "14091601";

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
    if (strncmp(value, "true", 4) == 0) wireless_discovery_prepare();
    // "false" ends announcing the device on the network, which is only ever
    // started by the framework's answer to the discovery request; until that
    // can arrive there is nothing to end, and the listener keeps running
    // either way. Other values change nothing.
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

void wex_wireless_discovery_start(const char *extension) {
    // Announcing the device on the local network is not part of this daemon
    // yet; the framework's go-ahead changes nothing.
    (void)extension;
}

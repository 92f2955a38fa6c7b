/*
 * Answers the host's property reads and writes and its version query, each on a service thread
 * that closes the stream and frees its argument. Reads and writes first offer the name to the
 * wireless client's hooks; only when a hook does not return 1 does the platform property store
 * handle it. Each answer is written without a terminator, followed by a short pause before close.
 */
#include "wex_property_service.h"

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "properties.h"
#include "wex_utils.h"
#include "wex_wireless_client.h"
#include "zoro_log.h"

enum {
    // Lets the last bytes leave before the stream is closed.
    CLOSE_DELAY_US = 10,
};

void getproperty_service(int fd, void *argument) {
    char *name = static_cast<char *>(argument);
    char value[PROPERTY_VALUE_MAX];
    // Zeroed so a hook that handles the name but writes nothing still leaves a terminated value.
    memset(value, 0, sizeof(value));

    if (wex_wireless_property_get_hook(name, value) != 1) {
        // A hook result of 1 sends its value as is, even when empty; otherwise a length below 0
        // picks the break marker and 0 the empty marker.
        int length = property_get(name, value, "");
        if (length < 0)
            memcpy(value, WEX_BREAK, sizeof(WEX_BREAK));
        else if (length == 0)
            memcpy(value, WEX_EMPTY, sizeof(WEX_EMPTY));
    }

    if (write_fully(fd, value, (int)strlen(value)) != 0) LOG_ERROR(" write buf = %s error", value);

    usleep(CLOSE_DELAY_US);
    close(fd);
    free(name);
}

void setproperty_service(int fd, void *argument) {
    char *name = static_cast<char *>(argument);
    char *separator = strchr(name, ':');
    const char *reply;
    const char *value = "";

    if (separator == nullptr) {
        // Without a ':' there is no value to set.
        reply = WEX_BREAK;
    } else {
        *separator = 0;
        value = separator + 1;
        if (wex_wireless_property_set_hook(name, value) == 1)
            reply = WEX_FINISH;
        else
            reply = property_set(name, value) == 0 ? WEX_FINISH : WEX_BREAK;
    }

    // Every marker is WEX_MARKER_LEN bytes, so the reply goes without its terminator.
    if (write_fully(fd, reply, WEX_MARKER_LEN) != 0) {
        if (reply == WEX_BREAK)
            LOG_ERROR(" set property of '%s' to '%s' error", name, value);
        else
            LOG_ERROR(" write '%s' error", reply);
    }

    usleep(CLOSE_DELAY_US);
    close(fd);
    free(name);
}

void getversion_service(int fd, void *) {
    send_msg(fd, "9");
    usleep(CLOSE_DELAY_US);
    close(fd);
}

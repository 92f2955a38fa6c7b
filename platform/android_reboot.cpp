#include "android_reboot.h"

#include <errno.h>
#include <stdio.h>

#include "properties.h"

int android_reboot_with_reason(const char *reason) {
    char value[PROPERTY_VALUE_MAX];
    if (!reason || reason[0] == '\0') {
        snprintf(value, sizeof(value), "reboot");
    } else {
        int n = snprintf(value, sizeof(value), "reboot,%s", reason);
        if (n < 0 || (size_t)n >= sizeof(value)) {
            errno = EINVAL;
            return -1;
        }
    }
    // The emulated init watches the store and carries the request out.
    return property_set("sys.powerctl", value);
}

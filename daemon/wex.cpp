#include "wex.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fdevent.h"
#include "properties.h"
#include "zoro_log.h"

const char *wex_banner_type = "device";
int wex_recovery_mode = 0;

static const char USB_GADGET_PATH[] = "/dev/android_wex";
static const char CDROM_LUN_PATH[] = "/sys/class/android_usb/android0/f_mass_storage/lun/file";

void wex_parse_args(int argc, char **argv)
{
    if (argc > 1 && strcmp(argv[1], "recovery") == 0) {
        wex_banner_type = "recovery";
        wex_recovery_mode = 1;
    }
}

void wex_disable_cdrom()
{
    char value[PROPERTY_VALUE_MAX];

    property_get("persist.service.cdrom.enable", value, "0");
    if (value[0] != '1')
        return;

    property_get("ro.product.locale.region", value, "CN");
    if (strncmp(value, "CN", 2) == 0 || strncmp(value, "TW", 2) == 0)
        return;

    int fd = open(CDROM_LUN_PATH, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    // An empty medium name ejects the medium; the result does not matter,
    // the property below records that the step has run.
    const char empty = 0;
    if (write(fd, &empty, 1) < 0) {
    }
    close(fd);

    if (property_set("persist.service.cdrom.enable", "0") != 0)
        LOG_ERROR("disable cdrom error");
}

void wex_main()
{
    // Files and directories the daemon creates get exactly the mode asked for.
    umask(0);
    // A peer that went away must give EPIPE, not end the daemon.
    signal(SIGPIPE, SIG_IGN);

    wex_disable_cdrom();

    if (access(USB_GADGET_PATH, F_OK) != 0) {
        // Despite the wording the daemon keeps running: the TCP transport and
        // the framework channel stay available.
        LOG_ERROR("the %s not exist, exit", USB_GADGET_PATH);
    }

    fdevent_run();
    // The loop never returns; reaching this line is a broken invariant.
    abort();
}

/*
 * Drops each framework record: logs that no channel is ready and returns -1.
 */
#include "wex_usb_sharenet.h"

#include "zoro_log.h"

int send_sharenet_msg(const char *payload, int length, int type) {
    (void)payload;
    (void)length;
    (void)type;
    LOG_ERROR("wex usb share net channel is not ready!");
    return -1;
}

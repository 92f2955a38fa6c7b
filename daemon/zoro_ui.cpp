#include "zoro_ui.h"

#include "wex_utils.h"

// No restore screen yet: every confirmation is answered as refused, so the
// phone never enters restore mode without its screen.
int zoro_ui_init(const char *text, int length, int id) {
    (void)text;
    (void)length;
    if (id > 0) send_msg(id, WEX_BREAK);
    return 0;
}

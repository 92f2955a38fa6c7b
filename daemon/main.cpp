// Program entry of the zoro daemon.
#include "wex.h"
#include "wex_remote_ctrl_stub.h"
#include "zoro_logger.h"

int main(int argc, char **argv) {
    wex_parse_args(argc, argv);
    logger_init();
    wex_remote_ctrl_init(argv);
    wex_main();
}

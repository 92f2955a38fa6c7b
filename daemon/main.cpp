// Program entry of the zoro daemon.
#include "wex.h"
#include "zoro_logger.h"

int main(int argc, char **argv)
{
    wex_parse_args(argc, argv);
    logger_init();
    wex_main();
}

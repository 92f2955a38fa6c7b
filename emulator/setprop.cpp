// setprop NAME VALUE: sets a system property of the phone ("ro.*" only once).
//
// The store is ZORO_PROPERTY_DIR when set, else the phone's own store.
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "properties.h"

int main(int argc, char **argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: setprop NAME VALUE\n");
        return 2;
    }
    if (property_set(argv[1], argv[2]) != 0) {
        fprintf(stderr, "setprop: cannot set %s: %s\n", argv[1], strerror(errno));
        return 1;
    }
    return 0;
}

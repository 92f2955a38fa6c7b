// getprop: prints system properties of the phone.
//
//   getprop              every property, sorted, as "[NAME]: [VALUE]"
//   getprop NAME [DEFAULT]  the value of NAME, or DEFAULT (or nothing) when unset
//
// The store is ZORO_PROPERTY_DIR when set, else the phone's own store.
#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "properties.h"

static int compare_names(const struct dirent **a, const struct dirent **b) {
    return strcmp((*a)->d_name, (*b)->d_name);
}

static int skip_hidden(const struct dirent *entry) {
    return entry->d_name[0] != '.';
}

static int list_properties() {
    const char *dir = getenv("ZORO_PROPERTY_DIR");
    if (!dir || !dir[0]) dir = "/dev/__properties__";
    struct dirent **names = nullptr;
    int count = scandir(dir, &names, skip_hidden, compare_names);
    if (count < 0) {
        perror(dir);
        return 1;
    }
    for (int i = 0; i < count; ++i) {
        char value[PROPERTY_VALUE_MAX];
        property_get(names[i]->d_name, value, "");
        printf("[%s]: [%s]\n", names[i]->d_name, value);
        free(names[i]);
    }
    free(names);
    return 0;
}

int main(int argc, char **argv) {
    if (argc == 1) return list_properties();
    if (argc > 3) {
        fprintf(stderr, "usage: getprop [NAME [DEFAULT]]\n");
        return 2;
    }
    char value[PROPERTY_VALUE_MAX];
    property_get(argv[1], value, argc == 3 ? argv[2] : "");
    printf("%s\n", value);
    return 0;
}

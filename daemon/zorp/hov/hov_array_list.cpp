/*
 * Backs a shared pointer list with a growable array guarded by a per-list mutex. Each operation
 * locks, reads or changes the items and count, and unlocks, so no call sees another's half-made
 * change. Capacity starts at 8 and doubles when an append finds the array full. Removal shifts the
 * later items left, which keeps their order. Destroy takes no lock, so it must run only after
 * every other user of the list is done.
 */
#include "hov_array_list.h"

#include <stdlib.h>
#include <string.h>

#include "hov_thread.h"

struct array_list {
    hov_mutex lock;
    // Holds capacity slots, of which the first count are in use. It is null until the first
    // append.
    void **items;
    int count;
    int capacity;
};

array_list *array_list_create() {
    array_list *list = static_cast<array_list *>(calloc(1, sizeof(array_list)));
    if (list == nullptr) return nullptr;
    if (mutex_init(&list->lock) != 0) {
        free(list);
        return nullptr;
    }
    return list;
}

void array_list_destroy(array_list *list, void (*release)(void *item)) {
    if (list == nullptr) return;
    if (release != nullptr) {
        for (int i = 0; i < list->count; i++)
            release(list->items[i]);
    }
    free(list->items);
    mutex_destroy(&list->lock);
    free(list);
}

int array_list_count(array_list *list) {
    mutex_lock(&list->lock);
    int count = list->count;
    mutex_unlock(&list->lock);
    return count;
}

void *array_list_get(array_list *list, int index) {
    mutex_lock(&list->lock);
    // A negative or too-large index gives null, so a stored null item looks the same as no item.
    void *item = index >= 0 && index < list->count ? list->items[index] : nullptr;
    mutex_unlock(&list->lock);
    return item;
}

void *array_list_first(array_list *list) {
    return array_list_get(list, 0);
}

int array_list_append(array_list *list, void *item) {
    mutex_lock(&list->lock);
    if (list->count == list->capacity) {
        // Capacity goes 8, 16, 32 and so on: the ninth append grows the array from 8 slots to 16.
        int capacity = list->capacity == 0 ? 8 : list->capacity * 2;
        void **items = static_cast<void **>(realloc(list->items, sizeof(void *) * capacity));
        // A failed realloc leaves the old array in place, so the list keeps its items and count.
        if (items == nullptr) {
            mutex_unlock(&list->lock);
            return -1;
        }
        list->items = items;
        list->capacity = capacity;
    }
    list->items[list->count++] = item;
    mutex_unlock(&list->lock);
    return 0;
}

void *array_list_remove_at(array_list *list, int index) {
    mutex_lock(&list->lock);
    void *item = nullptr;
    if (index >= 0 && index < list->count) {
        item = list->items[index];
        // Moves the count - index - 1 items after index down by one slot. With count 5 and index 1
        // that is items 2 to 4, three pointers; removing the last item moves none.
        memmove(list->items + index, list->items + index + 1,
                sizeof(void *) * (list->count - index - 1));
        list->count--;
    }
    mutex_unlock(&list->lock);
    return item;
}

void *array_list_remove_first(array_list *list) {
    return array_list_remove_at(list, 0);
}

int array_list_find(array_list *list, int (*match)(void *item, void *arg), void *arg) {
    mutex_lock(&list->lock);
    int found = -1;
    for (int i = 0; i < list->count; i++) {
        if (match(list->items[i], arg)) {
            found = i;
            break;
        }
    }
    mutex_unlock(&list->lock);
    return found;
}

void array_list_for_each(array_list *list, void (*visit)(void *item, void *arg), void *arg) {
    mutex_lock(&list->lock);
    for (int i = 0; i < list->count; i++)
        visit(list->items[i], arg);
    mutex_unlock(&list->lock);
}

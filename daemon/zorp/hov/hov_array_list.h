// An ordered list of pointers with its own lock: every call takes the lock
// for its own duration, so a list may be shared between threads. The list
// does not own its items unless destroyed with a release function.
#pragma once

struct array_list;

// Returns an empty list, or null when allocation fails.
[[nodiscard]] array_list *array_list_create();
// Calls `release` (when not null) on every item in order, then frees the
// list.
void array_list_destroy(array_list *list, void (*release)(void *item));

int array_list_count(array_list *list);
// The item at `index`, or null when there is none.
void *array_list_get(array_list *list, int index);
// The first item, or null on an empty list.
void *array_list_first(array_list *list);
// Appends `item`. Returns 0, or -1 when allocation fails (the list is
// unchanged).
[[nodiscard]] int array_list_append(array_list *list, void *item);
// Removes the item at `index` and returns it (the caller owns it now), or
// null when there is none.
void *array_list_remove_at(array_list *list, int index);
// Removes the first item and returns it, or null on an empty list.
void *array_list_remove_first(array_list *list);
// Returns the index of the first item for which `match` answers non-zero,
// or -1.
int array_list_find(array_list *list, int (*match)(void *item, void *arg), void *arg);
// Calls `visit` with every item in order, under the list's lock: `visit`
// must not call back into the list.
void array_list_for_each(array_list *list, void (*visit)(void *item, void *arg), void *arg);

/*
 * Keeps (name, value) text pairs in an array list in insertion order, under one mutex per list.
 * property_list_set and property_list_get find a pair by exact name through property_name_is.
 * to_text and from_text convert the pairs to and from the "NAME: VALUE\r\n" form; from_text and
 * hov_message's header parsing both read single lines with property_line_parse. Each pair and both
 * of its texts are heap copies owned by the list and freed with property_free.
 */
#include "hov_property_list.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "hov_array_list.h"
#include "hov_thread.h"

struct property {
    char *name;
    char *value;
};

struct property_list {
    hov_mutex lock; // held across find-then-change, so a name is never added twice
    array_list *pairs;
};

static void property_free(void *item) {
    property *p = static_cast<property *>(item);
    free(p->name);
    free(p->value);
    free(p);
}

// Predicate for array_list_find: non-zero when the pair's name equals `name` byte for byte, so
// "host" and "Host" are different names.
static int property_name_is(void *item, void *name) {
    return strcmp(static_cast<property *>(item)->name, static_cast<const char *>(name)) == 0;
}

property_list *property_list_create() {
    property_list *list = static_cast<property_list *>(calloc(1, sizeof(property_list)));
    if (list == nullptr) return nullptr;
    list->pairs = array_list_create();
    if (list->pairs == nullptr || mutex_init(&list->lock) != 0) {
        array_list_destroy(list->pairs, nullptr);
        free(list);
        return nullptr;
    }
    return list;
}

void property_list_release(property_list *list) {
    if (list == nullptr) return;
    array_list_destroy(list->pairs, property_free);
    mutex_destroy(&list->lock);
    free(list);
}

int property_list_set(property_list *list, const char *name, const char *value) {
    // The value is copied before the lock is taken, which keeps the allocation out of the locked
    // section; every failure path below frees it.
    char *copy = strdup(value);
    if (copy == nullptr) return -1;
    mutex_lock(&list->lock);
    int index = array_list_find(list->pairs, property_name_is, const_cast<char *>(name));
    if (index >= 0) {
        property *p = static_cast<property *>(array_list_get(list->pairs, index));
        free(p->value);
        p->value = copy;
        mutex_unlock(&list->lock);
        return 0;
    }
    property *p = static_cast<property *>(calloc(1, sizeof(property)));
    if (p != nullptr) p->name = strdup(name);
    // On any failure the new pair is freed before the list can show it, and the existing pairs are
    // untouched.
    if (p == nullptr || p->name == nullptr || array_list_append(list->pairs, p) != 0) {
        mutex_unlock(&list->lock);
        if (p != nullptr) free(p->name);
        free(p);
        free(copy);
        return -1;
    }
    // The value is attached only after the append succeeded, so the failure path above frees
    // `copy` exactly once.
    p->value = copy;
    mutex_unlock(&list->lock);
    return 0;
}

// Copies `text` with its NUL into `out`; -1 when it does not fit.
static int copy_text(const char *text, char *out, size_t cap) {
    size_t len = strlen(text);
    // The NUL needs a byte too, so a 5-byte value needs a cap of 6; with a cap of 0 nothing is
    // written.
    if (len >= cap) {
        if (cap > 0) out[0] = 0;
        errno = ENOSPC;
        return -1;
    }
    memcpy(out, text, len + 1);
    return (int)len;
}

int property_list_get(property_list *list, const char *name, char *value, size_t cap) {
    mutex_lock(&list->lock);
    int index = array_list_find(list->pairs, property_name_is, const_cast<char *>(name));
    int result = -1;
    if (index >= 0) {
        property *p = static_cast<property *>(array_list_get(list->pairs, index));
        result = copy_text(p->value, value, cap);
    }
    mutex_unlock(&list->lock);
    return result;
}

int property_list_count(property_list *list) {
    return array_list_count(list->pairs);
}

int property_list_get_at(property_list *list, int index, char *name, size_t name_cap, char *value,
                         size_t value_cap) {
    mutex_lock(&list->lock);
    property *p = static_cast<property *>(array_list_get(list->pairs, index));
    int result = -1;
    if (p != nullptr && copy_text(p->name, name, name_cap) >= 0 &&
        copy_text(p->value, value, value_cap) >= 0)
        result = 0;
    mutex_unlock(&list->lock);
    return result;
}

char *property_list_to_text(property_list *list, size_t *len) {
    mutex_lock(&list->lock);
    int count = array_list_count(list->pairs);
    // total starts at 2 for the closing "\r\n", and each line adds the name, the value and 4 bytes
    // for ": " and "\r\n". Example: the single pair "A" = "b" gives a line of 6, a total of 8 and
    // the text "A: b\r\n\r\n".
    size_t total = 2;
    for (int i = 0; i < count; i++) {
        property *p = static_cast<property *>(array_list_get(list->pairs, i));
        size_t line = strlen(p->name) + strlen(p->value) + 4;
        if (line > PROPERTY_LINE_MAX) {
            mutex_unlock(&list->lock);
            return nullptr;
        }
        total += line;
    }
    char *text = static_cast<char *>(malloc(total + 1));
    if (text == nullptr) {
        mutex_unlock(&list->lock);
        return nullptr;
    }
    size_t at = 0;
    for (int i = 0; i < count; i++) {
        property *p = static_cast<property *>(array_list_get(list->pairs, i));
        size_t n = strlen(p->name), v = strlen(p->value);
        memcpy(text + at, p->name, n);
        memcpy(text + at + n, ": ", 2);
        memcpy(text + at + n + 2, p->value, v);
        memcpy(text + at + n + 2 + v, "\r\n", 2);
        at += n + v + 4;
    }
    // Copies three bytes, "\r\n" plus the literal's NUL, using the extra byte allocated above.
    memcpy(text + at, "\r\n", 3);
    mutex_unlock(&list->lock);
    *len = total;
    return text;
}

static bool is_name_char(char c) {
    // The colon is excluded so that the name ends at ':'.
    return c > ' ' && c < 0x7f && c != ':';
}

// Printable ASCII, spaces, and the bytes of UTF-8 sequences (device names
// are often not ASCII); never a control character.
static bool is_value_char(char c) {
    unsigned char u = (unsigned char)c;
    return u >= ' ' && u != 0x7f;
}

long property_line_parse(const char *text, size_t len, const char **name, size_t *name_len,
                         const char **value, size_t *value_len) {
    // An empty line ends the text form before any name is read.
    if (len >= 2 && text[0] == '\r' && text[1] == '\n') return 0;
    size_t i = 0;
    while (i < len && is_name_char(text[i]))
        i++;
    // Exactly one space must follow the colon, so "Host:x\r\n" fails; further spaces belong to the
    // value, so "A:  b" gives the value " b".
    if (i == 0 || i + 2 > len || text[i] != ':' || text[i + 1] != ' ') return -1;
    *name = text;
    *name_len = i;
    size_t v = i + 2;
    size_t j = v;
    while (j < len && is_value_char(text[j]))
        j++;
    if (j + 2 > len || text[j] != '\r' || text[j + 1] != '\n') return -1;
    *value = text + v;
    *value_len = j - v;
    // Example: "Host: x\r\n" gives a name of length 4, a value at offset 6 of length 1, and
    // returns 9.
    return (long)(j + 2);
}

int property_list_from_text(property_list *list, const char *text, size_t len) {
    size_t at = 0;
    for (;;) {
        const char *name, *value;
        size_t name_len, value_len;
        long n = property_line_parse(text + at, len - at, &name, &name_len, &value, &value_len);
        if (n < 0) return -1;
        if (n == 0) return 0;
        // One buffer holds both NUL-terminated texts, name then value, because property_list_set
        // copies them anyway.
        char *pair = static_cast<char *>(malloc(name_len + value_len + 2));
        if (pair == nullptr) return -1;
        memcpy(pair, name, name_len);
        pair[name_len] = 0;
        memcpy(pair + name_len + 1, value, value_len);
        pair[name_len + 1 + value_len] = 0;
        int rc = property_list_set(list, pair, pair + name_len + 1);
        free(pair);
        if (rc != 0) return -1;
        at += (size_t)n;
    }
}

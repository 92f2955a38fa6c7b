// An ordered list of (name, value) text pairs with a text form of
// "NAME: VALUE\r\n" lines ended by an empty "\r\n" line. Messages keep their
// headers in one, and a published service carries one as its body.
//
// Every call takes the list's own lock; a list may be shared between threads.
#pragma once

#include <stddef.h>

struct property_list;

enum {
    // The longest line of the text form, "\r\n" included.
    PROPERTY_LINE_MAX = 1153,
};

// Returns an empty list, or null when allocation fails.
[[nodiscard]] property_list *property_list_create();
void property_list_release(property_list *list);

// Sets `name` to `value` (both copied): an existing name keeps its place and
// gets the new value, a new name is appended. Returns 0, or -1 when
// allocation fails (the list is unchanged).
[[nodiscard]] int property_list_set(property_list *list, const char *name, const char *value);

// Copies the value of `name` (exact, case-sensitive match) with its NUL into
// `value` (`cap` bytes). Returns the value's length; -1 when there is no
// such name, or -1 with errno ENOSPC when the value does not fit (`value`
// is then the empty text).
[[nodiscard]] int property_list_get(property_list *list, const char *name, char *value, size_t cap);

int property_list_count(property_list *list);

// Copies the name and value of the pair at `index`. Returns 0, or -1 when
// there is no such pair or either text does not fit.
[[nodiscard]] int property_list_get_at(property_list *list, int index, char *name, size_t name_cap,
                                       char *value, size_t value_cap);

// Writes the text form into a new NUL-terminated buffer that the caller
// frees, and its length into `*len`. Returns the buffer, or null when
// allocation fails or a pair's line would be longer than PROPERTY_LINE_MAX
// (a pair is never cut).
[[nodiscard]] char *property_list_to_text(property_list *list, size_t *len);

// Reads pairs from the text form in the first `len` bytes of `text` and sets
// each in turn. Returns 0 when the text is a whole text form (its empty line
// included; bytes after it are ignored), -1 when it is not (pairs read
// before the fault stay set).
[[nodiscard]] int property_list_from_text(property_list *list, const char *text, size_t len);

// Reads one "NAME: VALUE\r\n" line at the start of the `len` bytes of `text`:
// NAME is one or more printable characters without space or colon, then a
// colon, exactly one space, VALUE (any bytes but control characters,
// possibly none) and "\r\n". Sets `*name`/`*name_len` and `*value`/`*value_len` to
// the pieces inside `text`. Returns the line's length including "\r\n", 0
// when the text starts with the empty line "\r\n" instead, or -1 when it
// holds neither (an unfinished line included). Never reads past `len`.
[[nodiscard]] long property_line_parse(const char *text, size_t len, const char **name,
                                       size_t *name_len, const char **value, size_t *value_len);

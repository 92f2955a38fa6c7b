// Standard base64 (RFC 4648 alphabet, '=' padding), shared by the daemon and
// the host tool: key files hold their key records in this form.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Length of the text that base64_encode writes for `len` bytes, without the
// terminating NUL.
constexpr size_t base64_encoded_length(size_t len) {
    return (len + 2) / 3 * 4;
}

// Encodes `len` bytes of `in` as padded base64 without line breaks and
// terminates the text with a NUL. Returns the text length, or -1 with errno
// ENOSPC when `cap` cannot hold the text and its NUL (`out` is then left
// untouched).
[[nodiscard]] long base64_encode(const uint8_t *in, size_t len, char *out, size_t cap);

// Decodes the first `len` characters of `in`. White space anywhere is
// skipped. The rest must be complete groups of four characters from the
// alphabet, where only the last group may end in one or two '=' and the bits
// that padding leaves over must be zero. Returns the number of bytes written
// to `out`, or -1 when the text is not valid base64 or its bytes would not fit
// in `cap` (`out` may then hold part of the result).
[[nodiscard]] int base64_decode(const char *in, size_t len, uint8_t *out, size_t cap);

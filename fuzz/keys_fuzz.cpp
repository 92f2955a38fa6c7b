// Fuzz target: key lines as key files hold them, the base64 decoder under
// them, the key record codec and the signature check. The input is a key
// line, optionally followed by a NUL and 256 bytes taken as a signature over
// the first 20 bytes after it. A decoded record must encode back to the same
// bytes; rsa_verify must answer any record and any signature.
#include <stdlib.h>
#include <string.h>

#include "base64.h"
#include "rsa_key.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const char *text = reinterpret_cast<const char *>(data);
    const uint8_t *nul = static_cast<const uint8_t *>(memchr(data, 0, size));
    size_t line = nul != nullptr ? (size_t)(nul - data) : size;

    uint8_t decoded[RSA_KEY_DECODE_BUFFER];
    int n = base64_decode(text, line, decoded, sizeof(decoded));
    if (n > (int)sizeof(decoded)) abort();
    if (n >= 0) {
        // Whatever decodes encodes back to text that decodes to the same bytes.
        char again[base64_encoded_length(sizeof(decoded)) + 1];
        long length = base64_encode(decoded, (size_t)n, again, sizeof(again));
        uint8_t round[RSA_KEY_DECODE_BUFFER];
        if (length < 0 || base64_decode(again, (size_t)length, round, sizeof(round)) != n ||
            memcmp(round, decoded, (size_t)n) != 0)
            abort();
    }

    RSAKeyRecord key;
    memset(&key, 0, sizeof(key));
    int record = rsa_key_line_decode(text, line, &key);
    if (record == RSA_KEY_RECORD_SIZE) {
        uint8_t bytes[RSA_KEY_RECORD_SIZE];
        rsa_key_record_encode(&key, bytes);
        RSAKeyRecord back;
        rsa_key_record_decode(bytes, &back);
        if (memcmp(&back, &key, sizeof(key)) != 0) abort();
    } else if (line >= RSA_KEY_RECORD_SIZE) {
        // Not a line: the raw bytes as a record.
        rsa_key_record_decode(data, &key);
    } else {
        return 0;
    }

    size_t rest = nul != nullptr ? size - line - 1 : 0;
    const uint8_t *tail = nul != nullptr ? nul + 1 : data;
    uint8_t signature[RSA_SIGNATURE_SIZE] = {};
    uint8_t digest[RSA_DIGEST_SIZE] = {};
    size_t taken = rest < sizeof(signature) ? rest : sizeof(signature);
    memcpy(signature, tail, taken);
    memcpy(digest, tail + taken, rest - taken < sizeof(digest) ? rest - taken : sizeof(digest));
    int verdict = rsa_verify(&key, signature, sizeof(signature), digest);
    if (verdict != 0 && verdict != 1) abort();
    // A signature of any other length is refused.
    if (taken != sizeof(signature) && rsa_verify(&key, signature, taken, digest) != 0) abort();
    return 0;
}

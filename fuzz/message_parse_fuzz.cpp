// libFuzzer target: the discovery message codec and the property list's
// text form, on bytes from the network. The input is parsed from an
// allocation of exactly its length, then in two pieces (the second appended
// to a body left incomplete), and every whole message is serialised and
// parsed again, which must give the same text.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "hov_message.h"
#include "hov_property_list.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    hov_message *m = message_create();
    if (m == nullptr) return 0;
    size_t half = size / 2;
    int rc = message_parse(m, data, half);
    if (rc == MESSAGE_INCOMPLETE) rc = message_parse(m, data + half, size - half);
    if (rc == MESSAGE_COMPLETE) {
        size_t len = 0;
        uint8_t *text = message_serialize(m, &len);
        if (text != nullptr) {
            hov_message *again = message_create();
            if (message_parse(again, text, len) != MESSAGE_COMPLETE) abort();
            size_t len2 = 0;
            uint8_t *text2 = message_serialize(again, &len2);
            if (text2 == nullptr || len2 != len || memcmp(text, text2, len) != 0) abort();
            free(text2);
            message_release(again);
            free(text);
        }
        property_list *body = property_list_create();
        if (body != nullptr && m->body_length > 0)
            (void)property_list_from_text(body, reinterpret_cast<const char *>(m->body),
                                          m->body_length);
        property_list_release(body);
    }
    message_release(m);
    return 0;
}

// Fuzz target: the connect banner "type:product:version" of a peer's "CNXN",
// through the splitter (connect_banner_parse) and through what the
// dispatcher stores from it (parse_connect_banner).
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "transport.h"
#include "wex.h"

namespace {

void record_data_port(Transport *t, int supported) {
    t->peer_data_port = supported;
}

// Inside [begin, end], or a static empty string.
bool points_into(const char *p, const char *begin, const char *end) {
    return p == nullptr || (p >= begin && p <= end) || *p == 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::vector<char> text(data, data + size);
    text.push_back(0);
    connect_banner banner;
    connect_banner_parse(text.data(), &banner);
    const char *end = text.data() + text.size() - 1;
    if (!points_into(banner.type, text.data(), end) ||
        !points_into(banner.product, text.data(), end))
        abort();

    static Transport *t = [] {
        Transport *fresh = static_cast<Transport *>(calloc(1, sizeof(Transport)));
        fresh->set_peer_data_port = record_data_port;
        return fresh;
    }();
    // The payload as it arrives: not terminated.
    parse_connect_banner(reinterpret_cast<const char *>(data), size, t);
    if (t->product == nullptr || t->connection_state < CS_OFFLINE ||
        t->connection_state > CS_SIDELOAD)
        abort();
    return 0;
}

// Log lines of the discovery engine: "ZORP:" then the source file, "LINE" and
// the line number, then the operation and its values, at debug level of the
// daemon's log.
#pragma once

#include "zoro_log.h"

#define ZORP_LOG(format, ...)                                                                      \
    LOG_DEBUG("ZORP:%s LINE %d " format, __FILE__, __LINE__ __VA_OPT__(, ) __VA_ARGS__)

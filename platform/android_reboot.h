// Platform reboot request.
#pragma once

// Asks the platform to reboot with `reason` (may be null or empty): sets
// "sys.powerctl" to "reboot" or "reboot,REASON". Returns 0 or -1 with errno.
[[nodiscard]] int android_reboot_with_reason(const char *reason);

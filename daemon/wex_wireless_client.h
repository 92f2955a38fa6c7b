// The wireless client: switches the daemon's Wi-Fi mode on when the host sets
// "wex.wireless.enable" through the property service, and answers the
// read-only properties that the daemon reports itself.
//
// Switching on starts the TCP listener and asks the Android framework to
// prepare wireless discovery. The listener keeps running for the rest of the
// daemon's life; switching off only concerns announcing the device on the
// local network.
#pragma once

// Starts the TCP listener on the port of "service.wex.tcp.port", else
// "persist.wex.tcp.port", else 6666, then asks the framework to prepare
// discovery; "send wireless_discovery msg failed!" is logged when the request
// cannot be sent. Each call starts another listener: a second one on the same
// port keeps retrying to bind while the first holds it. Any thread.
void wireless_discovery_prepare();

// Called by the property service before it sets `name` to `value`. Returns 0
// when `name` does not begin with "wex.wireless.enable" (the service sets the
// property itself); otherwise acts on the value and returns 1, and the
// property store is not written: a value beginning with "true" runs
// wireless_discovery_prepare, one beginning with "false" runs
// wex_wireless_discovery_stop, any other value changes nothing here. Service
// thread.
[[nodiscard]] int wex_wireless_property_set_hook(const char *name, const char *value);

// Called by the property service before it reads `name`. For a name
// beginning with "sys.zoro.new_version" writes "14091601", for one beginning
// with "wex.remote_ctrl.support" writes "true" or "false" (remote-control
// support), into `value` (PROPERTY_VALUE_MAX bytes) and returns 1; returns 0
// for any other name and leaves `value` alone. Service thread.
[[nodiscard]] int wex_wireless_property_get_hook(const char *name, char *value);

// Called by the framework channel when the framework answers the discovery
// request: starts announcing the device on the local network, with
// `extension` (the framework's text) as its extension field. Does nothing
// when announcing has already started. Otherwise sets "wex.wireless.enable"
// to "true", starts the discovery engine and publishes the service
// "_zodevice._tcp" on port 6666 with DEVICE-NAME ("persist.sys.device_name"),
// DEVICE-ID ("ro.serialno") and DEVICE-EXT (the standard base64 of
// `extension`). An empty `extension`, or one too long for the announcement,
// publishes nothing: the engine runs and announcing counts as started until
// the next stop. Framework channel's reader thread.
void wex_wireless_discovery_start(const char *extension);

// Ends announcing: the engine sends its bye notice and stops, and
// "wex.wireless.enable" becomes "false". Does nothing unless announcing has
// started. Any thread.
void wex_wireless_discovery_stop();

// The USB versions of a Transport's link operations.
#pragma once

struct Transport;
struct usb_handle;

// Installs the USB link operations in `t` and binds it to the device handle
// `h`, with the connection state `state`. Called before the Transport is
// registered, on the thread that creates it.
void setup_usb_transport(Transport *t, usb_handle *h, int state);

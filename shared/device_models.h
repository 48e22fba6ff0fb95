// The hardware identifiers of the KR-7 models, as the device setup API reports them for the
// device's audio function (interface 0 of the composite device). The driver package binds the
// kernel driver to them; the ASIO driver recognises a model by one of them inside a device's
// instance identifier.
#pragma once

static const char* const kBrk7ModelHardwareIds[] = {
    "USB\\VID_7A3C&PID_0B11&MI_00",
    "USB\\VID_7A3C&PID_0B12&MI_00",
};

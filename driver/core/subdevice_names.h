// The names the wave subdevice is registered under. Plain data without kernel types: the driver
// registers these names and the driver package's INF generator declares an interface for each,
// so the package can never miss a name the driver uses.
#pragma once

// The interface GUID alone is the name of a device without a fixed rate. User mode finds the
// device by the GUID inside the interface path, so every name starts with it.
#define BRK7_SUBDEVICE_GUID "{13DE0778-6592-4DC4-8702-411E14605AD7}"

// X(rate) for every rate with a name of its own: BRK7_SUBDEVICE_GUID "_" #rate.
#define BRK7_SUBDEVICE_RATES(X) \
    X(32000) X(44100) X(48000) X(88200) X(96000) X(176400) X(192000) X(352800) X(384000) X(705600) X(768000)

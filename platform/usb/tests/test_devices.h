// Device descriptions the tests share.
#pragma once

#include "sim/usb_device_spec.h"

namespace test {

// Full speed, audio class 1.0 shape: a control interface with a class-specific block, and a
// streaming interface whose alternate setting 1 has an adaptive isochronous OUT endpoint.
inline sim::usb::DeviceSpec FullSpeedAudioDevice() {
    sim::usb::DeviceSpec spec;
    spec.speed = sim::usb::Speed::Full;
    spec.bcdUSB = 0x0110;
    spec.idVendor = 0x1234;
    spec.idProduct = 0x5678;
    spec.bcdDevice = 0x0102;
    spec.iManufacturer = 1;
    spec.iProduct = 2;
    spec.iSerialNumber = 3;
    spec.strings = {{1, u"Maker"}, {2, u"Box"}, {3, u"SN42"}};
    sim::usb::ConfigurationSpec configuration;
    configuration.interfaces.push_back({0, {{0, 1, 1, 0, 0, {}, {9, 0x24, 1, 0x00, 0x01, 9, 0, 1, 1}, {}}}});
    sim::usb::EndpointSpec out{0x01, 0x09, 192, 1, true, 0, 0, {7, 0x25, 1, 0, 0, 0, 0}};
    configuration.interfaces.push_back({1, {{0, 1, 2, 0, 0, {}, {}, {}}, {1, 1, 2, 0, 0, {}, {}, {out}}}});
    spec.configurations.push_back(configuration);
    return spec;
}

// High speed vendor device: bulk and interrupt endpoints on interface 0; interface 1 streams
// isochronous IN every microframe (1024 bytes, two extra transactions) and OUT every second one.
inline sim::usb::DeviceSpec HighSpeedStreamingDevice() {
    sim::usb::DeviceSpec spec;
    spec.speed = sim::usb::Speed::High;
    spec.idVendor = 0xABCD;
    spec.idProduct = 0x0001;
    spec.languages = {};
    sim::usb::ConfigurationSpec configuration;
    configuration.value = 2;
    configuration.interfaces.push_back(
        {0, {{0, 0xFF, 0, 0, 0, {}, {}, {{0x81, 0x02, 512, 0, false, 0, 0, {}}, {0x82, 0x03, 16, 4, false, 0, 0, {}}}}}});
    configuration.interfaces.push_back(
        {1,
         {{0, 0xFF, 1, 0, 0, {}, {}, {}},
          {1, 0xFF, 1, 0, 0, {}, {}, {{0x83, 0x05, 0x1400, 1, false, 0, 0, {}}, {0x03, 0x05, 64, 2, false, 0, 0, {}}}}}});
    spec.configurations.push_back(configuration);
    return spec;
}

}  // namespace test

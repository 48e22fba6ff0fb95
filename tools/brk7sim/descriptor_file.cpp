/*
 * Reads a descriptor file into memory under a size cap, then checks its framing before anything
 * parses it. ReadDescriptorFile returns either the bytes or an error message, not both.
 * CheckSysfsLayout walks the 18-byte device descriptor and then each configuration set, whose size
 * comes from its wTotalLength. It passes each set to CheckConfigurationSet, which steps through
 * the set by bLength. Each check returns the first problem it finds as text, or nullopt.
 */
#include "descriptor_file.h"

#include <fstream>

namespace brk7sim {
namespace {

constexpr size_t kDeviceDescriptorBytes = 18;
constexpr size_t kConfigurationHeaderBytes = 9;
constexpr UCHAR kDeviceDescriptorType = 1;
constexpr UCHAR kConfigurationDescriptorType = 2;
constexpr size_t kDescriptorHeaderBytes = 2;  // bLength, bDescriptorType

std::string At(size_t offset) { return "at offset " + std::to_string(offset); }

// Every descriptor of the configuration set [begin, end) lies whole inside it.
std::optional<std::string> CheckConfigurationSet(const std::vector<UCHAR>& blob, size_t begin, size_t end) {
    for (size_t offset = begin; offset < end;) {
        const size_t length = blob[offset];
        // A zero bLength would keep the walk at the same offset forever, so it ends the check.
        if (length == 0) return "zero bLength " + At(offset) + ": the descriptors after it cannot be found";
        if (length < kDescriptorHeaderBytes) {
            return "bLength " + std::to_string(length) + " " + At(offset) + " is shorter than a descriptor header";
        }
        // Comparing with end - offset avoids overflowing offset + length, and offset < end keeps
        // the subtraction from wrapping. Example: for a set [18, 50), a bLength of 6 at offset 46
        // leaves only 4 bytes, so it is refused.
        if (length > end - offset) {
            return "the descriptor " + At(offset) + " (bLength " + std::to_string(length) +
                   ") runs past the end of its configuration set " + At(end);
        }
        offset += length;
    }
    return std::nullopt;
}

}  // namespace

FileContents ReadDescriptorFile(const std::string& path) {
    FileContents contents;
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        contents.error = "cannot open the file";
        return contents;
    }
    // One byte more than the limit tells a file at the limit from a larger one.
    contents.bytes.resize(kMaxDescriptorFileBytes + 1);
    file.read(reinterpret_cast<char*>(contents.bytes.data()), std::streamsize(contents.bytes.size()));
    // Hitting end of file sets failbit whenever the file is shorter than the buffer, which is the
    // normal case. Only badbit, or a failure without eof, is a read error.
    if (file.bad() || (!file.eof() && !file)) {
        contents.error = "cannot read the file";
        contents.bytes.clear();
        return contents;
    }
    contents.bytes.resize(size_t(file.gcount()));
    // Example: a file of exactly 1048576 bytes stops at eof with gcount 1048576 and passes. A
    // larger file fills all 1048577 bytes and is refused.
    if (contents.bytes.size() > kMaxDescriptorFileBytes) {
        contents.error = "larger than " + std::to_string(kMaxDescriptorFileBytes) + " bytes: not a descriptors file";
        contents.bytes.clear();
    }
    return contents;
}

std::optional<std::string> CheckSysfsLayout(const std::vector<UCHAR>& blob) {
    if (blob.size() < kDeviceDescriptorBytes) {
        return "truncated: " + std::to_string(blob.size()) + " bytes, the device descriptor alone needs 18";
    }
    // The device descriptor must have a bLength of exactly 18, so a longer one is refused rather
    // than skipped.
    if (blob[0] != kDeviceDescriptorBytes || blob[1] != kDeviceDescriptorType) {
        return "no device descriptor at the start (bLength " + std::to_string(blob[0]) + ", bDescriptorType " +
               std::to_string(blob[1]) + ")";
    }
    if (blob.size() == kDeviceDescriptorBytes) return "no configuration descriptor after the device descriptor";
    for (size_t offset = kDeviceDescriptorBytes; offset < blob.size();) {
        const size_t left = blob.size() - offset;
        if (left < kConfigurationHeaderBytes) {
            return "truncated: the configuration descriptor " + At(offset) + " has " + std::to_string(left) +
                   " of its 9 bytes";
        }
        // A configuration descriptor needs bLength 9 or more, because wTotalLength is read from
        // bytes 2 and 3 of it.
        if (blob[offset + 1] != kConfigurationDescriptorType || blob[offset] < kConfigurationHeaderBytes) {
            return "no configuration descriptor " + At(offset) + " (bLength " + std::to_string(blob[offset]) +
                   ", bDescriptorType " + std::to_string(blob[offset + 1]) + ")";
        }
        // wTotalLength is little-endian. Example: the bytes 0x22 0x01 give 290.
        const size_t totalLength = size_t(blob[offset + 2]) | size_t(blob[offset + 3]) << 8;
        if (totalLength < blob[offset]) {
            return "wTotalLength " + std::to_string(totalLength) + " of the configuration " + At(offset) +
                   " is shorter than its own descriptor";
        }
        if (totalLength > left) {
            return "wTotalLength " + std::to_string(totalLength) + " of the configuration " + At(offset) +
                   " claims more than the " + std::to_string(left) + " bytes left in the file";
        }
        // The set starts with the configuration descriptor itself, so that descriptor's bLength is
        // checked against the set too.
        if (auto problem = CheckConfigurationSet(blob, offset, offset + totalLength)) return problem;
        // Because wTotalLength is at least bLength, which is at least 9, the walk always advances
        // to the next set.
        offset += totalLength;
    }
    return std::nullopt;
}

}  // namespace brk7sim

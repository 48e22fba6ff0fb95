// Descriptor files in the Linux sysfs `descriptors` layout: the 18-byte device descriptor, then
// each configuration descriptor set. The file is untrusted: it is read up to a size limit and
// its framing (descriptor lengths, wTotalLength) is checked before the driver sees a byte, so
// that a broken file is reported by what is wrong with it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "kernel_platform.h"

namespace brk7sim {

// Larger than any device's descriptors: 18 bytes plus a few 64 KiB configuration sets.
constexpr size_t kMaxDescriptorFileBytes = 1 << 20;

struct FileContents {
    std::vector<UCHAR> bytes;
    std::string error;  // set when the file could not be read
};
FileContents ReadDescriptorFile(const std::string& path);

// What is wrong with the blob's framing, or nothing when every descriptor lies whole inside
// its configuration set and every set inside the blob.
std::optional<std::string> CheckSysfsLayout(const std::vector<UCHAR>& blob);

}  // namespace brk7sim

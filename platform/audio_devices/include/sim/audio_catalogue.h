// Named device profiles covering the USB audio devices users own, from the plain class devices
// to the ones the driver treats specially. Names say what a profile is
// (speed-kind-release); the description says what it exercises.
#pragma once

#include <string_view>
#include <vector>

#include "sim/audio_profile.h"

namespace sim::audio {

struct CatalogueEntry {
    std::string_view name;
    std::string_view description;
    AudioProfile profile;
};

// In a fixed order; built once, safe to call from any thread.
const std::vector<CatalogueEntry>& Catalogue();
// Null for an unknown name.
const CatalogueEntry* FindProfile(std::string_view name);

}  // namespace sim::audio

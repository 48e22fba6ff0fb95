/*
 * Builds the catalogue once, on first use, as the class-compliant profiles followed by the
 * device-row profiles, and looks entries up by exact name, returning null when none matches.
 */
#include "sim/audio_catalogue.h"

#include "catalogue_parts.h"

namespace sim::audio {

const std::vector<CatalogueEntry>& Catalogue() {
    static const std::vector<CatalogueEntry> catalogue = [] {
        std::vector<CatalogueEntry> entries = parts::ClassCompliantProfiles();
        for (CatalogueEntry& entry : parts::DeviceRowProfiles()) entries.push_back(std::move(entry));
        return entries;
    }();
    return catalogue;
}

const CatalogueEntry* FindProfile(std::string_view name) {
    for (const CatalogueEntry& entry : Catalogue()) {
        if (entry.name == name) return &entry;
    }
    return nullptr;
}

}  // namespace sim::audio

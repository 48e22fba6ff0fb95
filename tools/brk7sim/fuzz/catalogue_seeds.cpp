// Writes every catalogue profile's descriptors as a sysfs descriptor file, NAME.bin, into the
// directory given (created if missing): the fuzzer's seeds.
//   brk7sim_fuzz_seeds DIR
#include <filesystem>
#include <fstream>
#include <iostream>

#include "sim/audio_catalogue.h"
#include "sim/audio_descriptor_builder.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: brk7sim_fuzz_seeds DIR\n";
        return 2;
    }
    const std::filesystem::path directory = argv[1];
    std::filesystem::create_directories(directory);
    for (const sim::audio::CatalogueEntry& entry : sim::audio::Catalogue()) {
        const std::vector<UCHAR> blob = sim::audio::SysfsDescriptors(entry.profile);
        std::ofstream file(directory / (std::string(entry.name) + ".bin"), std::ios::binary);
        file.write(reinterpret_cast<const char*>(blob.data()), std::streamsize(blob.size()));
        if (!file) {
            std::cerr << "brk7sim_fuzz_seeds: cannot write " << entry.name << ".bin\n";
            return 1;
        }
    }
    return 0;
}

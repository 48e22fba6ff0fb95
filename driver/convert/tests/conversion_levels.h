// Running the conversion tests at every level the processor supports.
#pragma once

#include <gtest/gtest.h>

#include "convert/conversion_level.h"

namespace convert_test {

constexpr ConversionLevel kEveryConversionLevel[] = {
    kConversionLevelSse2, kConversionLevelSsse3, kConversionLevelSse41};

inline bool ProcessorSupports(ConversionLevel level) {
    return level <= ProcessorConversionLevel();
}

// Selects a level for the lifetime of the object and restores the one selected before.
class ScopedConversionLevel {
public:
    explicit ScopedConversionLevel(ConversionLevel level) : m_previous(SelectedConversionLevel()) {
        SelectConversionLevel(level);
    }
    ~ScopedConversionLevel() { SelectConversionLevel(m_previous); }
    ScopedConversionLevel(const ScopedConversionLevel&) = delete;
    ScopedConversionLevel& operator=(const ScopedConversionLevel&) = delete;

private:
    ConversionLevel m_previous;
};

}  // namespace convert_test

/*
 * Builds the static automation tables for the wave filter and its volume and mute nodes, and hands
 * them out as one FilterAutomationTables record. Each table lists properties only, with empty
 * method and event lists. Filter requests go to the component-id and jack handlers, and node
 * requests go to the audio-node handler.
 */
#include "audio/filter_descriptor.h"
#include "wave_property_handlers.h"

namespace {

constexpr ULONG kGetAndBasicSupport = PCPROPERTY_ITEM_FLAG_GET | PCPROPERTY_ITEM_FLAG_BASICSUPPORT;
constexpr ULONG kGetSetAndBasicSupport =
    PCPROPERTY_ITEM_FLAG_GET | PCPROPERTY_ITEM_FLAG_SET | PCPROPERTY_ITEM_FLAG_BASICSUPPORT;

// Both jack description properties go to PropertyHandlerJack, which gets the property id with each
// request.
const PCPROPERTY_ITEM kFilterProperties[] = {
    {&KSPROPSETID_General, KSPROPERTY_GENERAL_COMPONENTID, kGetAndBasicSupport, PropertyHandlerComponentId},
    {&KSPROPSETID_Jack, KSPROPERTY_JACK_DESCRIPTION, kGetAndBasicSupport, PropertyHandlerJack},
    {&KSPROPSETID_Jack, KSPROPERTY_JACK_DESCRIPTION2, kGetAndBasicSupport, PropertyHandlerJack},
};
const PCPROPERTY_ITEM kVolumeNodeProperties[] = {
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, kGetSetAndBasicSupport, PropertyHandlerAudioNode},
};
const PCPROPERTY_ITEM kMuteNodeProperties[] = {
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_MUTE, kGetSetAndBasicSupport, PropertyHandlerAudioNode},
};

// The item count is deduced from the array, so adding an item to a property list updates its
// table's count without further edits.
template <ULONG count>
constexpr PCAUTOMATION_TABLE PropertiesOnly(const PCPROPERTY_ITEM (&properties)[count]) {
    return {sizeof(PCPROPERTY_ITEM), count,   properties, sizeof(PCMETHOD_ITEM), 0, nullptr,
            sizeof(PCEVENT_ITEM),    0,       nullptr,    0};
}

const PCAUTOMATION_TABLE kFilterTable = PropertiesOnly(kFilterProperties);
const PCAUTOMATION_TABLE kVolumeNodeTable = PropertiesOnly(kVolumeNodeProperties);
const PCAUTOMATION_TABLE kMuteNodeTable = PropertiesOnly(kMuteNodeProperties);
// Every table has static storage, so the returned record and its pointers stay valid for as long
// as the driver is loaded.
const FilterAutomationTables kTables = {&kFilterTable, &kVolumeNodeTable, &kMuteNodeTable};

}  // namespace

const FilterAutomationTables& WaveFilterAutomationTables() { return kTables; }

// The filter's component identity, the automation tables that name the handlers, and the
// routing of jack and node properties to the adapter of the request's miniport.
#include <gtest/gtest.h>

#include "audio/filter_descriptor.h"
#include "fake_audio_adapter.h"
#include "sim/property_request.h"
#include "wave/wave_property_handlers.h"

namespace {

using wavetest::FakeAudioAdapter;

// A get-only request on the filter, without an instance.
struct FilterRequest : sim::portcls::PropertyRequest {
    // The item flags are fixed at get plus basic support, so only the verb and value size change
    // between requests; a set request built from this type still carries these flags.
    FilterRequest(const GUID& set, ULONG property, ULONG verb, ULONG valueSize)
        : PropertyRequest(set, property, PCPROPERTY_ITEM_FLAG_GET | PCPROPERTY_ITEM_FLAG_BASICSUPPORT, KSFILTER_NODE,
                          verb, valueSize) {}
};

// The identity GUIDs the handler is expected to write. Each check compares them whole with
// IsEqualGUIDAligned, so a single wrong byte fails it.
constexpr GUID kManufacturer = {0xD5A47FA8, 0x6D98, 0x11D1, {0xA2, 0x1A, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};
constexpr GUID kProduct = {0x440FEC7F, 0x244B, 0x4950, {0x91, 0x82, 0x9D, 0x26, 0x74, 0xD4, 0x29, 0xF2}};
constexpr GUID kName = {0x1DCFE15C, 0xFE04, 0x4DEC, {0xAA, 0xB9, 0x69, 0x11, 0xD9, 0xAE, 0x37, 0x94}};
constexpr GUID kNull = {};

// A 72-byte get succeeds and fills the KSCOMPONENTID layout in order: manufacturer at 0, product
// at 16, component at 32 (left zero), name at 48, then version and revision as ULONGs at 64 and
// 68.
TEST(ComponentId, GetReturnsTheFilterIdentity) {
    FilterRequest get(KSPROPSETID_General, KSPROPERTY_GENERAL_COMPONENTID, KSPROPERTY_TYPE_GET, 72);
    ASSERT_EQ(PropertyHandlerComponentId(&get.request), STATUS_SUCCESS);
    // The handler reports the size it wrote, which must equal the size it was given.
    EXPECT_EQ(get.request.ValueSize, 72u);
    EXPECT_TRUE(IsEqualGUIDAligned(get.At<GUID>(0), kManufacturer));
    EXPECT_TRUE(IsEqualGUIDAligned(get.At<GUID>(16), kProduct));
    EXPECT_TRUE(IsEqualGUIDAligned(get.At<GUID>(32), kNull));
    EXPECT_TRUE(IsEqualGUIDAligned(get.At<GUID>(48), kName));
    EXPECT_EQ(get.At<ULONG>(64), 1u) << "version";
    EXPECT_EQ(get.At<ULONG>(68), 0u) << "revision";
    // The byte just past the value still reads 0xCC afterwards, so the handler wrote nothing
    // beyond the 72 bytes.
    EXPECT_EQ(get.At<UCHAR>(72), 0xCC);
}

// A get is accepted only with a value buffer of exactly 72 bytes. A zero size is a size query that
// still fails, but it reports 72 so the caller can retry.
TEST(ComponentId, EverySizeProblemIsAnInvalidParameter) {
    struct Case {
        const char* what;
        ULONG valueSize;
        bool withValue;
        ULONG returned;
    };
    // 64 and 73 bytes are one short of and one past the 72, so any size other than the exact one
    // is refused.
    const Case cases[] = {
        {"size query", 0, true, 72},
        {"64 bytes", 64, true, 0},
        {"73 bytes", 73, true, 0},
        {"no value buffer", 72, false, 0},
    };
    for (const Case& c : cases) {
        FilterRequest get(KSPROPSETID_General, KSPROPERTY_GENERAL_COMPONENTID, KSPROPERTY_TYPE_GET, c.valueSize);
        // The buffer is left in place for the size check but the request is told it has none, so
        // the null check alone must cause the refusal.
        if (!c.withValue) get.request.Value = nullptr;
        EXPECT_EQ(PropertyHandlerComponentId(&get.request), STATUS_INVALID_PARAMETER) << c.what;
        EXPECT_EQ(get.request.ValueSize, c.returned) << c.what;
        // On every refusal the first byte is untouched, so nothing is written before the size is
        // accepted.
        EXPECT_EQ(get.At<UCHAR>(0), 0xCC) << c.what;
    }
    FilterRequest set(KSPROPSETID_General, KSPROPERTY_GENERAL_COMPONENTID, KSPROPERTY_TYPE_SET, 72);
    // A set succeeds without writing, because the handler answers only gets and basic support.
    EXPECT_EQ(PropertyHandlerComponentId(&set.request), STATUS_SUCCESS);
    EXPECT_EQ(set.At<UCHAR>(0), 0xCC) << "a set writes nothing";
    // Id 1 is not the component id in the general set, and that gives a different status from the
    // size problems.
    FilterRequest otherId(KSPROPSETID_General, 1, KSPROPERTY_TYPE_GET, 72);
    EXPECT_EQ(PropertyHandlerComponentId(&otherId.request), STATUS_INVALID_DEVICE_REQUEST);
}

// Basic support writes either the access flags alone (4 bytes) or the whole 40-byte
// KSPROPERTY_DESCRIPTION. For example, 39 bytes returns 4, and 72 bytes returns 40 and leaves
// bytes 40 and on alone.
TEST(ComponentId, BasicSupportSizes) {
    struct Case {
        ULONG valueSize;
        NTSTATUS status;
        ULONG returned;
    };
    // A 2-byte buffer cannot hold even the flags ULONG, so it is refused as too small with nothing
    // written.
    for (const Case& c : {Case{2, STATUS_BUFFER_TOO_SMALL, 0}, Case{4, STATUS_SUCCESS, 4},
                          Case{39, STATUS_SUCCESS, 4}, Case{40, STATUS_SUCCESS, 40}, Case{72, STATUS_SUCCESS, 40}}) {
        FilterRequest basic(KSPROPSETID_General, KSPROPERTY_GENERAL_COMPONENTID, KSPROPERTY_TYPE_BASICSUPPORT,
                            c.valueSize);
        ASSERT_EQ(PropertyHandlerComponentId(&basic.request), c.status) << c.valueSize;
        ASSERT_EQ(basic.request.ValueSize, c.returned) << c.valueSize;
        // The byte at the returned size is still 0xCC, which proves the handler stopped exactly
        // there.
        EXPECT_EQ(basic.At<UCHAR>(c.returned), 0xCC) << c.valueSize;
        if (c.returned >= 4) {
            EXPECT_EQ(basic.At<ULONG>(0), 0x201u);
        }
        // Only the full description is checked past the flags: its own size, a zero property-type
        // GUID, then the id, flags, member-list count and reserved ULONGs at 24 to 36, all zero.
        if (c.returned == 40) {
            EXPECT_EQ(basic.At<ULONG>(4), 40u);
            EXPECT_TRUE(IsEqualGUIDAligned(basic.At<GUID>(8), kNull));
            for (size_t offset = 24; offset < 40; offset += 4) EXPECT_EQ(basic.At<ULONG>(offset), 0u) << offset;
        }
    }
}

TEST(AutomationTables, NameTheHandlersWithTheirVerbs) {
    const FilterAutomationTables& tables = WaveFilterAutomationTables();
    struct Row {
        const PCAUTOMATION_TABLE* table;
        const GUID* set;
        ULONG id;
        ULONG flags;
        PCPFNPROPERTY_HANDLER handler;
    };
    // Each row pairs a table with a set, an id, the exact item flags and the handler. Jack ids 1
    // and 2 both go to the jack handler, and both node tables go to the node handler.
    const Row rows[] = {
        {tables.filter, &KSPROPSETID_General, 0, 0x201, PropertyHandlerComponentId},
        {tables.filter, &KSPROPSETID_Jack, 1, 0x201, PropertyHandlerJack},
        {tables.filter, &KSPROPSETID_Jack, 2, 0x201, PropertyHandlerJack},
        {tables.volumeNode, &KSPROPSETID_Audio, 4, 0x203, PropertyHandlerAudioNode},
        {tables.muteNode, &KSPROPSETID_Audio, 13, 0x203, PropertyHandlerAudioNode},
    };
    // Every table must use the standard item size and have no methods or events, or PortCls would
    // step through its items wrongly.
    for (const PCAUTOMATION_TABLE* table : {tables.filter, tables.volumeNode, tables.muteNode}) {
        ASSERT_NE(table, nullptr);
        EXPECT_EQ(table->PropertyItemSize, sizeof(PCPROPERTY_ITEM));
        EXPECT_EQ(table->MethodCount, 0u);
        EXPECT_EQ(table->EventCount, 0u);
    }
    // The counts also pin down that no table has items beyond those listed in the rows.
    EXPECT_EQ(tables.filter->PropertyCount, 3u);
    EXPECT_EQ(tables.volumeNode->PropertyCount, 1u);
    EXPECT_EQ(tables.muteNode->PropertyCount, 1u);
    for (const Row& row : rows) {
        bool found = false;
        // The inner loop checks every item with a matching set and id, so a duplicate entry with
        // other flags or another handler would fail too.
        for (ULONG i = 0; i < row.table->PropertyCount; ++i) {
            const PCPROPERTY_ITEM& item = row.table->Properties[i];
            if (!IsEqualGUIDAligned(*item.Set, *row.set) || item.Id != row.id) continue;
            found = true;
            EXPECT_EQ(item.Flags, row.flags) << row.id;
            EXPECT_EQ(item.Handler, row.handler) << row.id;
        }
        EXPECT_TRUE(found) << row.id;
    }
}

// Both routing handlers find the adapter through the request's MajorTarget. A null target, or an
// object whose QueryInterface gives nothing, fails the call before any property work.
TEST(PropertyRouting, ATargetWithoutAnAdapterIsRefused) {
    // An object that is neither a miniport nor anything else the driver knows.
    struct Stranger : IUnknown {
        // Always refuses and clears the out pointer, as a failed QueryInterface must.
        STDMETHODIMP QueryInterface(REFIID, PVOID* object) override {
            *object = nullptr;
            return STATUS_INVALID_PARAMETER;
        }
        // The fixed reference counts suit a stack object that must never delete itself.
        STDMETHODIMP_(ULONG) AddRef() override { return 1; }
        STDMETHODIMP_(ULONG) Release() override { return 1; }
    } stranger;
    for (PUNKNOWN target : {static_cast<PUNKNOWN>(nullptr), static_cast<PUNKNOWN>(&stranger)}) {
        // The value sizes are large enough for the jack description and for a BOOL mute value, so
        // the refusal comes from the target and not from a size check.
        FilterRequest jack(KSPROPSETID_Jack, KSPROPERTY_JACK_DESCRIPTION, KSPROPERTY_TYPE_GET, 36);
        jack.request.MajorTarget = target;
        EXPECT_EQ(PropertyHandlerJack(&jack.request), STATUS_UNSUCCESSFUL);
        FilterRequest node(KSPROPSETID_Audio, KSPROPERTY_AUDIO_MUTE, KSPROPERTY_TYPE_GET, 4);
        node.request.MajorTarget = target;
        node.request.Node = 1;
        EXPECT_EQ(PropertyHandlerAudioNode(&node.request), STATUS_UNSUCCESSFUL);
    }
    // A missing request is rejected before the target is looked at, with its own status.
    EXPECT_EQ(PropertyHandlerJack(nullptr), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(PropertyHandlerAudioNode(nullptr), STATUS_INVALID_PARAMETER);
}

}  // namespace

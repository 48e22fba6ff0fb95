// Node and jack properties the way the framework delivers them: from the filter description the
// registered miniport hands out, through the handlers its automation tables name, to the
// adapter and the virtual device's feature unit and jack.
#include <gtest/gtest.h>

#include <cstring>

#include "audio/filter_descriptor.h"
#include "driver_on_bus.h"

namespace {

// UnitNode compares this with each node entity's GetId.
constexpr UCHAR kVolumeUnit = 0x0A;  // the profile's feature unit: master mute, volume on 1 and 2
// The terminal whose connection state SetConnected toggles on the simulated device.
constexpr UCHAR kJackTerminal = 0x14;
// As the channel instance, this applies a volume set to every channel. The test expects both
// device channels to change.
constexpr ULONG kAllChannels = 0xFFFFFFFF;

class RegisteredFilter : public testing::Test {
protected:
    // Requires exactly one registered subdevice. The filter description is taken from that
    // subdevice's miniport through IMiniport, and the extra interface reference is released right
    // away.
    void SetUp() override {
        m_driver.Plug(coretest::Profile("hs-async-dac-2.0"));
        ASSERT_EQ(m_driver.Start(), STATUS_SUCCESS);
        const std::vector<std::string> names = m_driver.Subdevices();
        ASSERT_EQ(names.size(), 1u);
        m_miniport = sim::portcls::BindingOf(sim::portcls::SubdevicePort(m_driver.Fdo(), names[0])).miniport;
        ASSERT_NE(m_miniport, nullptr);
        PVOID miniport = nullptr;
        ASSERT_EQ(m_miniport->QueryInterface(IID_IMiniport, &miniport), STATUS_SUCCESS);
        ASSERT_EQ(static_cast<IMiniport*>(miniport)->GetDescription(&m_filter), STATUS_SUCCESS);
        static_cast<IMiniport*>(miniport)->Release();
    }

    // The node of `type` that belongs to the feature unit.
    ULONG UnitNode(const GUID& type) const {
        // Returns the first node of the given type on the feature unit. When none exists it
        // records a failure and returns 0, so the test goes on with node 0.
        for (ULONG node = 0; node < m_filter->NodeCount; ++node) {
            const FilterElement* element = FilterNode(*m_filter, node);
            if (element->entity != nullptr && element->entity->GetId() == kVolumeUnit &&
                IsEqualGUIDAligned(*element->node.Type, type)) {
                return node;
            }
        }
        ADD_FAILURE() << "no such node";
        return 0;
    }
    ULONG BridgePin() const {
        // The first pin with bridge communication is the one that carries the jack.
        for (ULONG pin = 0; pin < m_filter->PinCount; ++pin) {
            if (FilterPin(*m_filter, pin)->pin.KsPinDescriptor.Communication == KSPIN_COMMUNICATION_BRIDGE) return pin;
        }
        ADD_FAILURE() << "no bridge pin";
        return 0;
    }

    // Sends a request through the handler the automation table names for (set, id).
    NTSTATUS Send(const PCAUTOMATION_TABLE* table, const GUID& set, ULONG id, ULONG node, ULONG verb,
                  ULONG instance, PVOID value, ULONG* valueSize) {
        // Builds the request the framework would send: the miniport as target, a pointer to a
        // local copy of the instance (a channel or a pin), and the caller's buffer. The handler's
        // ValueSize is copied back, so callers see the size it reported.
        for (ULONG i = 0; i < table->PropertyCount; ++i) {
            const PCPROPERTY_ITEM& item = table->Properties[i];
            if (!IsEqualGUIDAligned(*item.Set, set) || item.Id != id) continue;
            PCPROPERTY_REQUEST request{};
            request.MajorTarget = m_miniport;
            request.Node = node;
            request.PropertyItem = &item;
            request.Verb = verb;
            request.InstanceSize = sizeof instance;
            request.Instance = &instance;
            request.ValueSize = *valueSize;
            request.Value = value;
            const NTSTATUS status = item.Handler(&request);
            *valueSize = request.ValueSize;
            return status;
        }
        ADD_FAILURE() << "the table lacks the property";
        return STATUS_NOT_FOUND;
    }
    NTSTATUS SendNode(ULONG node, ULONG id, ULONG verb, ULONG channel, LONG* value) {
        // Every node value here is one LONG, sent through the node's own automation table.
        ULONG size = sizeof *value;
        return Send(FilterNode(*m_filter, node)->node.AutomationTable, KSPROPSETID_Audio, id, node, verb, channel,
                    value, &size);
    }

    coretest::DriverOnBus m_driver;
    PUNKNOWN m_miniport = nullptr;
    PPCFILTER_DESCRIPTOR m_filter = nullptr;
};

TEST_F(RegisteredFilter, VolumeAndMuteReachTheDevice) {
    const ULONG volume = UnitNode(KSNODETYPE_VOLUME);
    const ULONG mute = UnitNode(KSNODETYPE_MUTE);

    // The value is in 1/65536 dB, so -216269 is about -3.3 dB. The device keeps 1/256 dB in whole
    // decibels: 0xFD00 is -768, which is -3 × 256. Instance 0 reaches device channel 1 only, so
    // channel 2 stays at 0, and the get returns -3 × 65536.
    LONG level = -216269;  // -3.3 dB: the device steps in whole decibels
    EXPECT_EQ(SendNode(volume, KSPROPERTY_AUDIO_VOLUMELEVEL, KSPROPERTY_TYPE_SET, 0, &level), STATUS_SUCCESS);
    EXPECT_EQ(m_driver.Audio().Volume(kVolumeUnit, 1), SHORT(0xFD00));
    EXPECT_EQ(m_driver.Audio().Volume(kVolumeUnit, 2), SHORT(0));
    level = 0;
    EXPECT_EQ(SendNode(volume, KSPROPERTY_AUDIO_VOLUMELEVEL, KSPROPERTY_TYPE_GET, 0, &level), STATUS_SUCCESS);
    EXPECT_EQ(level, -3 * 65536);

    level = -6 * 65536;
    // -6 × 65536 becomes -6 × 256, which is -0x0600, on both channels.
    EXPECT_EQ(SendNode(volume, KSPROPERTY_AUDIO_VOLUMELEVEL, KSPROPERTY_TYPE_SET, kAllChannels, &level),
              STATUS_SUCCESS);
    EXPECT_EQ(m_driver.Audio().Volume(kVolumeUnit, 1), SHORT(-0x0600));
    EXPECT_EQ(m_driver.Audio().Volume(kVolumeUnit, 2), SHORT(-0x0600));

    LONG on = 1;
    // A mute set on instance 1 is checked on the device's channel 0. A get on instance 0 then
    // reads it back as 1.
    EXPECT_EQ(SendNode(mute, KSPROPERTY_AUDIO_MUTE, KSPROPERTY_TYPE_SET, 1, &on), STATUS_SUCCESS);
    EXPECT_EQ(m_driver.Audio().Mute(kVolumeUnit, 0), true);
    LONG state = 0;
    EXPECT_EQ(SendNode(mute, KSPROPERTY_AUDIO_MUTE, KSPROPERTY_TYPE_GET, 0, &state), STATUS_SUCCESS);
    EXPECT_EQ(state, 1);
}

TEST_F(RegisteredFilter, JackDescriptionFollowsTheConnector) {
    const ULONG pin = BridgePin();
    for (const bool connected : {true, false}) {
        ASSERT_TRUE(m_driver.Audio().SetConnected(kJackTerminal, connected));
        struct {
            KSMULTIPLE_ITEM header;
            KSJACK_DESCRIPTION jack;
        } reply{};
        ULONG size = sizeof reply;
        // A filter-level request on the pin, sent through the filter's own automation table. 36
        // bytes is the KSMULTIPLE_ITEM header plus one KSJACK_DESCRIPTION.
        EXPECT_EQ(Send(m_filter->AutomationTable, KSPROPSETID_Jack, KSPROPERTY_JACK_DESCRIPTION, PCFILTER_NODE,
                       KSPROPERTY_TYPE_GET, pin, &reply, &size),
                  STATUS_SUCCESS);
        EXPECT_EQ(size, 36u);
        EXPECT_EQ(reply.header.Count, 1u);
        EXPECT_EQ(reply.jack.IsConnected, connected ? 1 : 0);
    }
}

}  // namespace

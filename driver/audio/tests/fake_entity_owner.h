// A device model for entity tests: entities made from hand-written descriptors, and class
// requests answered from a table and recorded.
#pragma once

#include <algorithm>
#include <array>
#include <map>
#include <memory>
#include <tuple>
#include <vector>

#include "audio/audio_entity.h"

struct RecordedRequest {
    UCHAR requestType, request, controlSelector, channel, entityId;
    USHORT length;
    std::vector<UCHAR> dataOut;  // what a SET sent
};

class FakeEntityOwner final : public AudioEntityOwner {
public:
    explicit FakeEntityOwner(bool release2) : m_release2(release2) {}

    // Makes an entity of type T over a copy of `descriptor` kept alive by the owner.
    template <typename T>
    T* Add(std::vector<UCHAR> descriptor) {
        m_descriptors.push_back(std::make_unique<std::vector<UCHAR>>(std::move(descriptor)));
        m_entities.push_back(std::make_unique<T>(this, m_descriptors.back()->data()));
        return static_cast<T*>(m_entities.back().get());
    }
    NTSTATUS LinkAll() {
        NTSTATUS status = STATUS_SUCCESS;
        for (auto& entity : m_entities) status = entity->Link();
        return status;
    }

    // GET answers keyed by (request, control selector, entity ID); a missing answer stalls.
    void Answer(UCHAR request, UCHAR controlSelector, UCHAR entityId, std::vector<UCHAR> reply) {
        m_replies[std::make_tuple(request, controlSelector, entityId)] = std::move(reply);
    }

    bool IsRelease2() const override { return m_release2; }
    CUSBAudioEntity* FindEntity(ULONG id) const override {
        for (const auto& entity : m_entities) {
            if (entity->GetId() == id) return entity.get();
        }
        return nullptr;
    }
    NTSTATUS EntityRequest(UCHAR requestType, UCHAR request, UCHAR controlSelector, UCHAR channel,
                           UCHAR entityId, USHORT length, PVOID buffer, PULONG transferred = nullptr) override {
        if (transferred != nullptr) *transferred = 0;
        RecordedRequest record{requestType, request, controlSelector, channel, entityId, length, {}};
        auto* bytes = static_cast<UCHAR*>(buffer);
        if ((requestType & 0x80) == 0) {
            record.dataOut.assign(bytes, bytes + length);
            requests.push_back(record);
            return setStatus;
        }
        requests.push_back(record);
        const auto found = m_replies.find(std::make_tuple(request, controlSelector, entityId));
        if (found == m_replies.end()) return STATUS_UNSUCCESSFUL;  // a stalled request
        const size_t copied = found->second.size() < length ? found->second.size() : length;
        std::copy(found->second.begin(), found->second.begin() + copied, bytes);
        if (transferred != nullptr) *transferred = ULONG(copied);
        return STATUS_SUCCESS;
    }

    std::vector<RecordedRequest> requests;
    NTSTATUS setStatus = STATUS_SUCCESS;

private:
    bool m_release2;
    std::vector<std::unique_ptr<std::vector<UCHAR>>> m_descriptors;
    std::vector<std::unique_ptr<CUSBAudioEntity>> m_entities;
    std::map<std::tuple<UCHAR, UCHAR, UCHAR>, std::vector<UCHAR>> m_replies;
};

// Little-endian bytes of a RANGE reply for sampling frequency subranges {min, max, res}.
inline std::vector<UCHAR> RangeReply(std::initializer_list<std::array<ULONG, 3>> subranges) {
    std::vector<UCHAR> bytes = {UCHAR(subranges.size()), UCHAR(subranges.size() >> 8)};
    for (const auto& range : subranges) {
        for (ULONG value : range) {
            for (int shift = 0; shift < 32; shift += 8) bytes.push_back(UCHAR(value >> shift));
        }
    }
    return bytes;
}

// The WaveRT stream against a recording adapter and a stand-in port stream: one stream per
// direction, the format check, the state machine and its engine calls, the ranges handed to the
// engine, the position and its notifications, the buffer and the event list.
#include <gtest/gtest.h>

#include <cstring>
#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "wave/wave_miniport.h"
#include "wave/wave_rt_stream.h"
#include "wave_test_objects.h"

namespace {

using Calls = std::vector<std::string>;
using Range = wavetest::RecordingAdapter::QueuedRange;

// A sub-format that the miniport does not accept, used below to show that extensible formats are
// decided by the sub-format GUID.
const GUID kOtherSubFormat = {0x00000002, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};

// The port's side of a stream: pages from the heap, optionally fewer than asked.
class FakePortStream final : public IPortWaveRTStream {
public:
    // The fake stream lives on the fixture and is never reference counted, so AddRef and Release
    // are no-ops and no interfaces are handed out.
    STDMETHODIMP QueryInterface(REFIID, PVOID* object) override {
        *object = nullptr;
        return STATUS_NOT_SUPPORTED;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return 1; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }
    // Records the highest address asked for, then hands back a heap MDL whose byte count can be
    // cut short. The pages are refilled with 0xEE on each call, so a later mapping sees fresh
    // bytes of the asked size.
    STDMETHODIMP_(PMDL) AllocatePagesForMdl(PHYSICAL_ADDRESS highAddress, SIZE_T totalBytes) override {
        highestAsked = highAddress.QuadPart;
        if (refusePages) return nullptr;
        auto mdl = std::make_unique<MDL>();
        mdl->ByteCount = ULONG(totalBytes) - shortBy;
        pages.assign(totalBytes, 0xEE);
        // Every MDL handed out is counted, and TearDown expects the count back at zero, so each
        // successful allocation must meet FreeBufferWithNotification or a failure path.
        ++outstandingMdls;
        return mdl.release();
    }
    // Contiguous allocation always fails, so the stream can only get its buffer through
    // AllocatePagesForMdl.
    STDMETHODIMP_(PMDL) AllocateContiguousPagesForMdl(PHYSICAL_ADDRESS, PHYSICAL_ADDRESS, SIZE_T) override {
        return nullptr;
    }
    // Mapping returns the pages vector's data, which lets tests compare the engine's ranges with
    // m_portStream.pages.data().
    STDMETHODIMP_(PVOID) MapAllocatedPages(PMDL, MEMORY_CACHING_TYPE) override {
        if (refuseMapping) return nullptr;
        ++mappings;
        return pages.data();
    }
    // Mappings go up and down in pairs, and the buffer test expects zero after freeing, so every
    // map is matched by an unmap.
    STDMETHODIMP_(void) UnmapAllocatedPages(PVOID, PMDL) override { --mappings; }
    STDMETHODIMP_(void) FreePagesFromMdl(PMDL mdl) override {
        --outstandingMdls;
        delete mdl;
    }
    STDMETHODIMP_(ULONG) GetPhysicalPagesCount(PMDL) override { return 0; }
    STDMETHODIMP_(PHYSICAL_ADDRESS) GetPhysicalPageAddress(PMDL, ULONG) override { return {}; }

    // shortBy, refusePages and refuseMapping steer the next allocation. highestAsked,
    // outstandingMdls and mappings are read back by the tests.
    std::vector<UCHAR> pages;
    ULONG shortBy = 0;
    bool refusePages = false;
    bool refuseMapping = false;
    LONGLONG highestAsked = 0;
    int outstandingMdls = 0;
    int mappings = 0;
};

// Describes the wave part of a test format. subFormat is copied only when non-null, and bits also
// sets the block align and byte rate.
struct WaveFormatSpec {
    USHORT tag;
    const GUID* subFormat;  // for WAVE_FORMAT_EXTENSIBLE
    USHORT bits = 16;
};

// A KSDATAFORMAT with the WAVEFORMATEX specifier and a stereo 48 kHz wave format.
std::vector<UCHAR> MakeFormat(const WaveFormatSpec& spec, const GUID& specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX,
                              const GUID& major = KSDATAFORMAT_TYPE_AUDIO, ULONG missingBytes = 0) {
    // The wave format follows the 64-byte KSDATAFORMAT directly, except with the DSOUND specifier,
    // where the KSDSOUND_BUFFERDESC puts two ULONGs in front of it and it starts at 72.
    const size_t waveOffset = IsEqualGUIDAligned(specifier, KSDATAFORMAT_SPECIFIER_DSOUND) ? 72 : 64;
    std::vector<UCHAR> bytes(waveOffset + sizeof(WAVEFORMATEXTENSIBLE));
    auto* header = reinterpret_cast<KSDATAFORMAT*>(bytes.data());
    // missingBytes shrinks only the declared FormatSize and not the buffer, so a test can declare
    // a truncated format without reading past the vector.
    header->FormatSize = ULONG(bytes.size()) - missingBytes;
    header->MajorFormat = major;
    header->Specifier = specifier;
    WAVEFORMATEXTENSIBLE wave{};
    wave.Format.wFormatTag = spec.tag;
    wave.Format.nChannels = 2;
    wave.Format.nSamplesPerSec = 48000;
    wave.Format.wBitsPerSample = spec.bits;
    // With stereo the block is two samples: 16 bits gives 4 bytes and 192000 bytes per second, and
    // 8 bits gives 2 bytes.
    wave.Format.nBlockAlign = USHORT(2 * spec.bits / 8);
    wave.Format.nAvgBytesPerSec = wave.Format.nBlockAlign * 48000;
    if (spec.subFormat != nullptr) wave.SubFormat = *spec.subFormat;
    memcpy(bytes.data() + waveOffset, &wave, sizeof wave);
    return bytes;
}

class WaveStreamTest : public testing::Test {
protected:
    void SetUp() override {
        PUNKNOWN unknown = nullptr;
        ASSERT_EQ(CreateWaveRTMiniport(&unknown, CLSID_PortWaveRT, nullptr, NonPagedPoolNx), STATUS_SUCCESS);
        // The created object is reached through IWaveMiniportControl first, so the cast to the
        // class adjusts from that interface's base and not from IUnknown's.
        m_miniport = static_cast<CWaveRTMiniport*>(static_cast<IWaveMiniportControl*>(unknown));
        ASSERT_EQ(m_miniport->Init(&m_adapter, nullptr, &m_port), STATUS_SUCCESS);
        // Init's own adapter calls are dropped, so each test's expectations list only what the
        // test itself causes.
        m_adapter.calls.clear();
    }
    void TearDown() override {
        // The remaining streams are released before the miniport, and the MDL count is checked
        // last, once every stream has given its pages back.
        for (CWaveRTStream* stream : m_streams) stream->Release();
        static_cast<IWaveMiniportControl*>(m_miniport)->Release();
        EXPECT_EQ(m_portStream.outstandingMdls, 0);
    }

    NTSTATUS NewStream(BOOLEAN capture, const std::vector<UCHAR>& format, CWaveRTStream** stream = nullptr) {
        PMINIPORTWAVERTSTREAM created = nullptr;
        // Playback uses pin 0 and capture pin 2. The format bytes are only read, so the const_cast
        // does not let the miniport change the vector.
        const NTSTATUS status = m_miniport->NewStream(&created, &m_portStream, capture ? 2 : 0, capture,
                                                      reinterpret_cast<PKSDATAFORMAT>(const_cast<UCHAR*>(format.data())));
        if (NT_SUCCESS(status)) {
            // Each created stream is kept so TearDown can release it if the test does not.
            m_streams.push_back(static_cast<CWaveRTStream*>(created));
            if (stream != nullptr) *stream = m_streams.back();
        }
        return status;
    }
    // The port's last release of a stream.
    void Destroy(CWaveRTStream* stream) {
        // The stream is removed from the list first, so TearDown does not release it a second
        // time. Release must then return 0, which means the fixture held the last reference.
        m_streams.erase(std::find(m_streams.begin(), m_streams.end(), stream));
        EXPECT_EQ(stream->Release(), 0u);
    }
    // A playback stream (16 or 8 bits) with a buffer of `bytes`, walked to `state`.
    CWaveRTStream* Playback(ULONG bytes, KSSTATE state, ULONG notifications = 0, USHORT bits = 16) {
        CWaveRTStream* stream = nullptr;
        EXPECT_EQ(NewStream(FALSE, MakeFormat({1, nullptr, bits}), &stream), STATUS_SUCCESS);
        if (stream == nullptr) return nullptr;
        if (bytes != 0) {
            // offset and caching start with values the stream must overwrite, so the checks show
            // that it wrote 0 and MmCached.
            ULONG actual = 0, offset = 99;
            MEMORY_CACHING_TYPE caching = MmNonCached;
            EXPECT_EQ(stream->AllocateBufferWithNotification(notifications, bytes, &m_mdl, &actual, &offset, &caching),
                      STATUS_SUCCESS);
            EXPECT_EQ(actual, bytes);
            EXPECT_EQ(offset, 0u);
            EXPECT_EQ(caching, MmCached);
        }
        // Each state is entered in turn from ACQUIRE, because the stream refuses jumps. For
        // KSSTATE_STOP the loop does not run, since STOP comes before ACQUIRE.
        for (KSSTATE step = KSSTATE_ACQUIRE; step <= state; step = KSSTATE(step + 1)) {
            EXPECT_EQ(stream->SetState(step), STATUS_SUCCESS);
        }
        return stream;
    }
    ULONG Position(UCHAR direction = 0) {
        // Both offsets start at -1, so a call that wrote only one of them would fail the equality
        // check.
        KSAUDIO_POSITION position{-1, -1};
        EXPECT_EQ(m_miniport->GetStreamPosition(direction, &position), STATUS_SUCCESS);
        EXPECT_EQ(position.PlayOffset, position.WriteOffset);
        return ULONG(position.PlayOffset);
    }
    void FreeBuffer(CWaveRTStream* stream) {
        // The MDL is cleared after freeing, so the next allocation in the same test can store its
        // own.
        stream->FreeBufferWithNotification(m_mdl, 0);
        m_mdl = nullptr;
    }

    wavetest::RecordingAdapter m_adapter;
    wavetest::FakePort m_port;
    FakePortStream m_portStream;
    CWaveRTMiniport* m_miniport = nullptr;
    std::vector<CWaveRTStream*> m_streams;
    PMDL m_mdl = nullptr;
};

TEST_F(WaveStreamTest, OneStreamPerDirectionOpensAndClosesItsPipe) {
    CWaveRTStream* playback = nullptr;
    ASSERT_EQ(NewStream(FALSE, MakeFormat({1, nullptr}), &playback), STATUS_SUCCESS);
    // Opening the first playback stream takes the playback pipes and opens pipe 0 with
    // MakeFormat's tag 1, 2 channels, 16 bits and 48000 Hz.
    EXPECT_EQ(m_adapter.calls, (Calls{"AcquirePipes playback", "OpenPipe 0 1/2/16/48000"}));
    EXPECT_EQ(m_miniport->Link().State(0), EngineLink::kFormatSet);

    // A second stream in the same direction fails while the first holds the pipes.
    EXPECT_EQ(NewStream(FALSE, MakeFormat({1, nullptr})), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(NewStream(TRUE, MakeFormat({1, nullptr})), STATUS_SUCCESS) << "the other direction is free";

    m_adapter.calls.clear();
    Destroy(playback);
    // Destroying the stream closes the pipe before releasing the direction, which is the reverse
    // of the opening order.
    EXPECT_EQ(m_adapter.calls, (Calls{"ClosePipe 0", "ReleasePipes playback"}));
    EXPECT_EQ(m_miniport->Link().State(0), EngineLink::kClosed);
    KSAUDIO_POSITION position{};
    // After destruction the miniport no longer holds a stream for direction 0, so position queries
    // fail. A new playback stream can then be opened.
    EXPECT_EQ(m_miniport->GetStreamPosition(0, &position), STATUS_INVALID_PARAMETER) << "the pointer is gone";
    EXPECT_EQ(NewStream(FALSE, MakeFormat({1, nullptr})), STATUS_SUCCESS);
}

TEST_F(WaveStreamTest, NewStreamAfterDetachIsRefusedAndLiveStreamsFindTheLinkGone) {
    CWaveRTStream* playback = Playback(960, KSSTATE_PAUSE);
    ASSERT_NE(playback, nullptr);
    m_adapter.calls.clear();
    m_miniport->DetachEngine();
    // Detaching stops the paused stream's engine side and closes and releases the direction in
    // that order, while the stream object itself lives on.
    EXPECT_EQ(m_adapter.calls, (Calls{"StopStream 0", "ClosePipe 0", "ReleasePipes playback"}));
    EXPECT_EQ(NewStream(FALSE, MakeFormat({1, nullptr})), STATUS_DELETE_PENDING);
    EXPECT_EQ(NewStream(TRUE, MakeFormat({1, nullptr})), STATUS_DELETE_PENDING);
    EXPECT_FALSE(m_miniport->BeginStreamAccess(0));

    // The port still holds the stream: RUN is refused for want of an engine, and taking it down
    // touches the adapter no more.
    m_adapter.calls.clear();
    // A detached miniport refuses RUN with the same status as new streams, and grants no access to
    // the engine.
    EXPECT_EQ(playback->SetState(KSSTATE_RUN), STATUS_DELETE_PENDING);
    EXPECT_FALSE(m_miniport->BeginStreamAccess(0));
    FreeBuffer(playback);
    Destroy(playback);
    // Once detached, freeing the buffer and the last release make no further adapter calls.
    EXPECT_TRUE(m_adapter.calls.empty());
}

TEST_F(WaveStreamTest, TheFormatTagDecidesWhatTheEngineIsAskedFor) {
    struct Case {
        const char* what;
        std::vector<UCHAR> format;
        USHORT expectedTag;  // 0 = refused
    };
    // Accepted formats map to the tag handed to the engine, so each extensible sub-format becomes
    // its plain tag. Refused ones include other tags, a wrong specifier or major type, and
    // declared sizes too short for their tag.
    const Case cases[] = {
        {"PCM", MakeFormat({1, nullptr}), 1},
        {"IEEE float", MakeFormat({3, nullptr, 32}), 3},
        {"A-law", MakeFormat({6, nullptr, 8}), 6},
        {"mu-law", MakeFormat({7, nullptr, 8}), 7},
        {"extensible PCM", MakeFormat({WAVE_FORMAT_EXTENSIBLE, &KSDATAFORMAT_SUBTYPE_PCM}), 1},
        {"extensible float", MakeFormat({WAVE_FORMAT_EXTENSIBLE, &KSDATAFORMAT_SUBTYPE_IEEE_FLOAT, 32}), 3},
        {"extensible A-law", MakeFormat({WAVE_FORMAT_EXTENSIBLE, &KSDATAFORMAT_SUBTYPE_ALAW, 8}), 6},
        {"extensible mu-law", MakeFormat({WAVE_FORMAT_EXTENSIBLE, &KSDATAFORMAT_SUBTYPE_MULAW, 8}), 7},
        {"DSOUND specifier", MakeFormat({1, nullptr}, KSDATAFORMAT_SPECIFIER_DSOUND), 1},
        {"tag 0", MakeFormat({0, nullptr}), 0},
        {"ADPCM", MakeFormat({2, nullptr}), 0},
        {"tag 4", MakeFormat({4, nullptr}), 0},
        {"tag 5", MakeFormat({5, nullptr}), 0},
        {"tag 8", MakeFormat({8, nullptr}), 0},
        {"extensible ADPCM", MakeFormat({WAVE_FORMAT_EXTENSIBLE, &kOtherSubFormat}), 0},
        {"no specifier", MakeFormat({1, nullptr}, KSDATAFORMAT_SUBTYPE_PCM), 0},
        {"not audio", MakeFormat({1, nullptr}, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX, KSDATAFORMAT_SUBTYPE_PCM), 0},
        {"PCM without its last field", MakeFormat({1, nullptr}, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX,
                                                  KSDATAFORMAT_TYPE_AUDIO, sizeof(WAVEFORMATEXTENSIBLE) - 16), 0},
        {"extensible without its sub-format",
         MakeFormat({WAVE_FORMAT_EXTENSIBLE, &KSDATAFORMAT_SUBTYPE_PCM}, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX,
                    KSDATAFORMAT_TYPE_AUDIO, 16), 0},
        {"plain PCM in a plain format's size", MakeFormat({1, nullptr}, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX,
                                                          KSDATAFORMAT_TYPE_AUDIO, 22), 1},
    };
    // A refused format still takes and gives back the playback direction, so the check runs after
    // AcquirePipes. Either way the link ends closed, ready for the next case.
    for (const Case& c : cases) {
        m_adapter.calls.clear();
        CWaveRTStream* stream = nullptr;
        const NTSTATUS status = NewStream(FALSE, c.format, &stream);
        if (c.expectedTag != 0) {
            ASSERT_EQ(status, STATUS_SUCCESS) << c.what;
            const std::string expected = "OpenPipe 0 " + std::to_string(c.expectedTag) + "/";
            // The second adapter call is OpenPipe, and only its tag field is compared.
            EXPECT_EQ(m_adapter.calls.at(1).substr(0, expected.size()), expected) << c.what;
            Destroy(stream);
        } else {
            EXPECT_EQ(status, STATUS_INVALID_DEVICE_REQUEST) << c.what;
            EXPECT_EQ(m_adapter.calls, (Calls{"AcquirePipes playback", "ReleasePipes playback"}))
                << c.what << ": the direction is given back";
        }
        EXPECT_EQ(m_miniport->Link().State(0), EngineLink::kClosed) << c.what;
    }
    // No format at all, and the engine's own refusal, passed on unchanged.
    PMINIPORTWAVERTSTREAM stream = nullptr;
    // A null format fails like a refused one.
    EXPECT_EQ(m_miniport->NewStream(&stream, &m_portStream, 0, FALSE, nullptr), STATUS_INVALID_DEVICE_REQUEST);
    // Failures from the engine's OpenPipe and from AcquirePipes come back to the caller unchanged.
    // Each result is reset so the next case is not affected.
    m_adapter.openPipeResult = STATUS_DEVICE_NOT_READY;
    EXPECT_EQ(NewStream(FALSE, MakeFormat({1, nullptr})), STATUS_DEVICE_NOT_READY);
    m_adapter.openPipeResult = STATUS_SUCCESS;
    m_adapter.acquireResult = STATUS_DEVICE_BUSY;
    EXPECT_EQ(NewStream(FALSE, MakeFormat({1, nullptr})), STATUS_DEVICE_BUSY);
}

TEST_F(WaveStreamTest, StateChangesStartAndStopTheDirectionAndRefuseIllegalSteps) {
    CWaveRTStream* stream = Playback(960, KSSTATE_STOP);
    ASSERT_NE(stream, nullptr);
    struct Step {
        KSSTATE to;
        NTSTATUS status;
        KSSTATE after;
        Calls calls;
    };
    // Only moves to a neighbouring state are accepted, and moving to the current state succeeds
    // with no calls. ACQUIRE to PAUSE starts the engine with the 960-byte buffer and PAUSE to
    // ACQUIRE stops it, while PAUSE and RUN change nothing in the engine.
    const Step steps[] = {
        {KSSTATE_PAUSE, STATUS_INVALID_PARAMETER, KSSTATE_STOP, {}},
        {KSSTATE_RUN, STATUS_INVALID_PARAMETER, KSSTATE_STOP, {}},
        {KSSTATE_ACQUIRE, STATUS_SUCCESS, KSSTATE_ACQUIRE, {}},
        {KSSTATE_RUN, STATUS_INVALID_PARAMETER, KSSTATE_ACQUIRE, {}},
        {KSSTATE_PAUSE, STATUS_SUCCESS, KSSTATE_PAUSE, {"StartStream 0 960"}},
        {KSSTATE_STOP, STATUS_INVALID_PARAMETER, KSSTATE_PAUSE, {}},
        {KSSTATE_PAUSE, STATUS_SUCCESS, KSSTATE_PAUSE, {}},
        {KSSTATE_RUN, STATUS_SUCCESS, KSSTATE_RUN, {}},
        {KSSTATE_ACQUIRE, STATUS_INVALID_PARAMETER, KSSTATE_RUN, {}},
        {KSSTATE_STOP, STATUS_INVALID_PARAMETER, KSSTATE_RUN, {}},
        {KSSTATE_PAUSE, STATUS_SUCCESS, KSSTATE_PAUSE, {}},
        {KSSTATE_ACQUIRE, STATUS_SUCCESS, KSSTATE_ACQUIRE, {"StopStream 0"}},
        {KSSTATE_STOP, STATUS_SUCCESS, KSSTATE_STOP, {}},
    };
    for (const Step& step : steps) {
        m_adapter.calls.clear();
        const KSSTATE before = stream->State();
        EXPECT_EQ(stream->SetState(step.to), step.status) << before << " -> " << step.to;
        EXPECT_EQ(stream->State(), step.after) << before << " -> " << step.to;
        EXPECT_EQ(m_adapter.calls, step.calls) << before << " -> " << step.to;
    }
    // The engine refuses to start: the stream stays in ACQUIRE.
    ASSERT_EQ(stream->SetState(KSSTATE_ACQUIRE), STATUS_SUCCESS);
    // When the engine refuses to start, SetState returns its status and the stream stays in
    // ACQUIRE.
    m_adapter.startResult = STATUS_INSUFFICIENT_RESOURCES;
    EXPECT_EQ(stream->SetState(KSSTATE_PAUSE), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(stream->State(), KSSTATE_ACQUIRE);
    FreeBuffer(stream);
}

TEST_F(WaveStreamTest, ARunningStreamHandsOutItsBufferInRangesThatWrap) {
    CWaveRTStream* stream = Playback(1000, KSSTATE_RUN);
    ASSERT_NE(stream, nullptr);
    PUCHAR buffer = m_portStream.pages.data();
    // With a 1000-byte buffer: 700 from offset 0; then 310, split into 300 at the end and 10 from
    // the start; then 5000, cut to 1000 and split at the wrap into 990 from offset 10 and 10 from
    // the start; and a zero transfer queues nothing.
    m_miniport->TransferBytes(0, 700);
    m_miniport->TransferBytes(0, 1000 - 700 + 10);  // wraps: the end, then 10 from the start
    m_miniport->TransferBytes(0, 5000);             // more than the buffer: cut to its size
    m_miniport->TransferBytes(0, 0);
    EXPECT_EQ(m_adapter.queued, (std::vector<Range>{{0, buffer, 700},
                                                    {0, buffer + 700, 300},
                                                    {0, buffer, 10},
                                                    {0, buffer + 10, 990},
                                                    {0, buffer, 10}}));
    FreeBuffer(stream);
    // The buffer is freed while the stream still runs, and the pause afterwards still succeeds.
    ASSERT_EQ(stream->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
}

TEST_F(WaveStreamTest, CaptureRangesGoToTheCaptureQueue) {
    CWaveRTStream* stream = nullptr;
    // A capture stream goes to pin 2 and direction 1, and its ranges are tagged 1.
    ASSERT_EQ(NewStream(TRUE, MakeFormat({1, nullptr}), &stream), STATUS_SUCCESS);
    ULONG actual = 0, offset = 0;
    MEMORY_CACHING_TYPE caching{};
    ASSERT_EQ(stream->AllocateAudioBuffer(400, &m_mdl, &actual, &offset, &caching), STATUS_SUCCESS);
    for (KSSTATE step : {KSSTATE_ACQUIRE, KSSTATE_PAUSE, KSSTATE_RUN}) ASSERT_EQ(stream->SetState(step), STATUS_SUCCESS);
    m_miniport->TransferBytes(1, 300);
    m_miniport->TransferBytes(1, 300);
    PUCHAR buffer = m_portStream.pages.data();
    // With 400 bytes, two transfers of 300 give 0 to 300, then a wrap into 100 at 300 and 200 from
    // the start.
    EXPECT_EQ(m_adapter.queued, (std::vector<Range>{{1, buffer, 300}, {1, buffer + 300, 100}, {1, buffer, 200}}));
    m_miniport->AdvancePosition(1, 300);
    EXPECT_EQ(Position(1), 300u);
    FreeBuffer(stream);
}

TEST_F(WaveStreamTest, OutsideRunTheEngineGetsNothingAndThePositionStandsStill) {
    CWaveRTStream* stream = Playback(1000, KSSTATE_PAUSE);
    ASSERT_NE(stream, nullptr);
    // In PAUSE, transfers, access and position advances all do nothing.
    m_miniport->TransferBytes(0, 100);
    EXPECT_FALSE(m_miniport->BeginStreamAccess(0));
    m_miniport->AdvancePosition(0, 100);
    EXPECT_TRUE(m_adapter.queued.empty());
    EXPECT_EQ(Position(), 0u);

    // Running: access is granted, ranges flow, the position moves; back in PAUSE it keeps its
    // place, and the next run starts where the engine left off handing out.
    ASSERT_EQ(stream->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    ASSERT_TRUE(m_miniport->BeginStreamAccess(0));
    m_miniport->TransferBytes(0, 100);
    m_miniport->AdvancePosition(0, 100);
    m_miniport->EndStreamAccess(0);
    EXPECT_EQ(Position(), 100u);
    ASSERT_EQ(stream->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
    // After going back to PAUSE, the queue keeps only the range queued during the run and the
    // position stays at 100.
    m_miniport->TransferBytes(0, 100);
    m_miniport->AdvancePosition(0, 100);
    EXPECT_EQ(m_adapter.queued.size(), 1u);
    EXPECT_EQ(Position(), 100u);
    FreeBuffer(stream);
}

TEST_F(WaveStreamTest, AStreamThatRunsWithoutABufferNeverMoves) {
    CWaveRTStream* stream = Playback(0, KSSTATE_RUN);
    ASSERT_NE(stream, nullptr);
    // A stream without a buffer starts its engine with size 0, and then neither transfers nor
    // advances have any effect.
    EXPECT_EQ(m_adapter.calls.back(), "StartStream 0 0");
    m_miniport->TransferBytes(0, 480);
    m_miniport->AdvancePosition(0, 480);
    EXPECT_TRUE(m_adapter.queued.empty());
    EXPECT_EQ(Position(), 0u);
}

TEST_F(WaveStreamTest, NotificationsFollowTheCountAndTheCrossings) {
    struct Case {
        const char* what;
        ULONG count;
        std::vector<ULONG> advances;   // bytes of a 1000-byte buffer, one AdvancePosition each
        std::vector<bool> signalled;   // after each advance
    };
    // With a 1000-byte buffer, a count of 2 signals on crossing 500 and 1000, and a count of 1
    // only on crossing 1000. For example, advances of 200 give 200, 400, 600 (signalled), 800 and
    // 1050 (signalled). Other counts never signal.
    const Case cases[] = {
        {"count 1: the middle is silent, the wrap signals", 1, {600, 500}, {false, true}},
        {"count 2: both crossings signal", 2, {600, 500}, {true, true}},
        {"count 2: short steps signal only at crossings", 2, {200, 200, 200, 200, 250}, {false, false, true, false, true}},
        {"count 1: one advance past the middle and the end is the end", 1, {300, 800}, {false, true}},
        {"count 0 never signals", 0, {600, 500}, {false, false}},
        {"count 3 never signals", 3, {600, 500}, {false, false}},
    };
    for (const Case& c : cases) {
        // The port allocates with notification even for a count it should not ask for.
        CWaveRTStream* stream = Playback(1000, KSSTATE_RUN, c.count);
        ASSERT_NE(stream, nullptr) << c.what;
        // Both registered events must be set together, and resetting them after each advance ties
        // each check to that advance alone.
        KEVENT first, second;
        KeInitializeEvent(&first, NotificationEvent, FALSE);
        KeInitializeEvent(&second, NotificationEvent, FALSE);
        ASSERT_EQ(stream->RegisterNotificationEvent(&first), STATUS_SUCCESS);
        ASSERT_EQ(stream->RegisterNotificationEvent(&second), STATUS_SUCCESS);
        for (size_t i = 0; i < c.advances.size(); ++i) {
            m_miniport->AdvancePosition(0, c.advances[i]);
            EXPECT_EQ(KeReadStateEvent(&first) != 0, c.signalled[i]) << c.what << ", advance " << i;
            EXPECT_EQ(KeReadStateEvent(&second) != 0, c.signalled[i]) << c.what << ", advance " << i;
            KeResetEvent(&first);
            KeResetEvent(&second);
        }
        // The events are unregistered and the stream paused before it is freed and destroyed,
        // leaving the fixture ready for the next case.
        EXPECT_EQ(stream->UnregisterNotificationEvent(&first), STATUS_SUCCESS);
        EXPECT_EQ(stream->UnregisterNotificationEvent(&second), STATUS_SUCCESS);
        ASSERT_EQ(stream->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
        FreeBuffer(stream);
        Destroy(stream);
    }
}

TEST_F(WaveStreamTest, AnEventRegisteredTwiceIsNoLongerRegistered) {
    CWaveRTStream* stream = Playback(1000, KSSTATE_RUN, 1);
    ASSERT_NE(stream, nullptr);
    KEVENT event, other;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    KeInitializeEvent(&other, NotificationEvent, FALSE);
    // Unregistering an event that was never registered reports NOT_FOUND.
    EXPECT_EQ(stream->UnregisterNotificationEvent(&event), STATUS_NOT_FOUND);
    EXPECT_EQ(stream->RegisterNotificationEvent(&event), STATUS_SUCCESS);
    EXPECT_EQ(stream->RegisterNotificationEvent(&other), STATUS_SUCCESS);
    // Registering an event a second time fails and also removes the existing registration.
    EXPECT_EQ(stream->RegisterNotificationEvent(&event), STATUS_UNSUCCESSFUL);
    // Advances of 999 then 2 cross 1000 on the second step, so only the event still registered is
    // signalled.
    m_miniport->AdvancePosition(0, 999);
    m_miniport->AdvancePosition(0, 2);
    EXPECT_EQ(KeReadStateEvent(&event), 0) << "the second registration removed it";
    EXPECT_NE(KeReadStateEvent(&other), 0);
    EXPECT_EQ(stream->UnregisterNotificationEvent(&event), STATUS_NOT_FOUND);
    EXPECT_EQ(stream->UnregisterNotificationEvent(&other), STATUS_SUCCESS);
    ASSERT_EQ(stream->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
    FreeBuffer(stream);
}

TEST_F(WaveStreamTest, TheBufferIsCheckedAgainstWhatThePortGave) {
    CWaveRTStream* stream = Playback(0, KSSTATE_STOP);
    ASSERT_NE(stream, nullptr);
    struct Case {
        const char* what;
        ULONG shortBy;
        bool refusePages;
        bool refuseMapping;
        NTSTATUS status;
    };
    // Getting fewer bytes than asked, no pages or no mapping all fail the allocation. Each case
    // sets all three switches, so the settings of the previous case do not carry over.
    const Case cases[] = {
        {"fewer bytes than asked", 4, false, false, STATUS_UNSUCCESSFUL},
        {"no pages", 0, true, false, STATUS_UNSUCCESSFUL},
        {"no mapping", 0, false, true, STATUS_UNSUCCESSFUL},
        {"all of it", 0, false, false, STATUS_SUCCESS},
    };
    for (const Case& c : cases) {
        m_portStream.shortBy = c.shortBy;
        m_portStream.refusePages = c.refusePages;
        m_portStream.refuseMapping = c.refuseMapping;
        PMDL mdl = nullptr;
        ULONG actual = 0, offset = 0;
        MEMORY_CACHING_TYPE caching{};
        EXPECT_EQ(stream->AllocateAudioBuffer(1000, &mdl, &actual, &offset, &caching), c.status) << c.what;
        // Every attempt asks for pages below 0xFFFFFFFF, the highest address under 4 GB.
        EXPECT_EQ(m_portStream.highestAsked, 0xFFFFFFFF) << c.what;
        if (NT_SUCCESS(c.status)) {
            EXPECT_EQ(actual, 1000u);
            m_mdl = mdl;
        } else {
            // Each failed allocation, including one whose mapping failed after the pages came,
            // gives its MDL back.
            EXPECT_EQ(m_portStream.outstandingMdls, 0) << c.what << ": the pages went back";
        }
    }
    KSRTAUDIO_HWLATENCY latency{};
    stream->GetHWLatency(&latency);
    // The latency figures do not depend on the buffer.
    EXPECT_EQ(latency.FifoSize, 32u);
    EXPECT_EQ(latency.CodecDelay, 4u);
    FreeBuffer(stream);
    // Freeing unmaps the buffer as well as freeing its MDL.
    EXPECT_EQ(m_portStream.mappings, 0);
}

TEST_F(WaveStreamTest, SilenceDependsOnTheSampleWidth) {
    // Each width gets its own stream without a buffer, and FillSilence goes by the open stream's
    // format.
    for (USHORT bits : {USHORT(8), USHORT(16)}) {
        CWaveRTStream* stream = Playback(0, KSSTATE_STOP, 0, bits);
        ASSERT_NE(stream, nullptr);
        UCHAR bytes[8];
        memset(bytes, 0x5A, sizeof bytes);
        m_miniport->FillSilence(0, bytes, 6);
        // 8-bit PCM is unsigned, so its silence is 0x80, while 16-bit silence is zero.
        const UCHAR silence = bits == 8 ? 0x80 : 0x00;
        EXPECT_EQ(bytes[0], silence) << bits;
        EXPECT_EQ(bytes[5], silence) << bits;
        // Exactly the given count of 6 bytes is written.
        EXPECT_EQ(bytes[6], 0x5A) << bits << ": nothing past the count";
        Destroy(stream);
    }
}

// The engine holds a stream access while another thread takes the stream away: the port's last
// release of a running stream, or the adapter detaching the engine. Whoever takes it must wait
// until the engine has left; the engine's calls inside its access stay safe meanwhile.
void TakeAwayWhileTheEngineIsInside(CWaveRTMiniport* miniport, const std::function<void()>& takeAway) {
    // The engine's access is held before the taker starts, so the taker always finds it in use.
    ASSERT_TRUE(miniport->BeginStreamAccess(0));
    std::atomic<bool> done{false};
    std::thread taker([&] {
        takeAway();
        done = true;
    });
    // Once the taker has closed a gate no new access gets in; it then waits for the one held.
    while (miniport->BeginStreamAccess(0)) miniport->EndStreamAccess(0);
    // The loop ended because the gate closed, but the taker must still be blocked on the held
    // access.
    EXPECT_FALSE(done) << "the stream went while the engine was inside it";
    // These calls run after the gate has closed and must still succeed against the stream.
    miniport->TransferBytes(0, 100);
    miniport->AdvancePosition(0, 100);
    miniport->EndStreamAccess(0);
    taker.join();
    EXPECT_TRUE(done);
    KSAUDIO_POSITION position{};
    // Once the taker finishes, the miniport holds no stream for direction 0.
    EXPECT_EQ(miniport->GetStreamPosition(0, &position), STATUS_INVALID_PARAMETER) << "the pointer is gone";
}

TEST_F(WaveStreamTest, TheLastReleaseWaitsForTheEngineToLeaveTheStream) {
    CWaveRTStream* stream = Playback(1000, KSSTATE_RUN);
    ASSERT_NE(stream, nullptr);
    // The buffer is freed first, as the port does before its last release.
    FreeBuffer(stream);  // the port frees the buffer before its last release
    // The fixture's list is cleared because the release happens on the taker thread, and TearDown
    // must not release the stream again.
    m_streams.clear();
    TakeAwayWhileTheEngineIsInside(m_miniport, [stream] { stream->Release(); });
    EXPECT_EQ(m_miniport->Link().State(0), EngineLink::kClosed);
}

TEST_F(WaveStreamTest, DetachingWaitsForTheEngineToLeaveTheStream) {
    CWaveRTStream* stream = Playback(1000, KSSTATE_RUN);
    ASSERT_NE(stream, nullptr);
    TakeAwayWhileTheEngineIsInside(m_miniport, [this] { m_miniport->DetachEngine(); });
    EXPECT_EQ(m_miniport->Link().State(0), EngineLink::kClosed);
    // After detaching, the running stream can still go back to PAUSE, because that step needs no
    // engine call.
    ASSERT_EQ(stream->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
    FreeBuffer(stream);
}

}  // namespace

// The streaming requests sent at random, with random fields and lengths, by three handles in two
// processes, in whatever state each handle is in, with handles closed and programs ending at
// random points; the stream runs on the virtual clock between requests. Every answer is checked
// against a model of the handles' states, and every process holds exactly the mappings of the
// rings its prepared handle owns.
#include <random>

#include "sim/user_event.h"
#include "streaming_fixture.h"

namespace channeltest {
namespace {

using namespace std::chrono_literals;

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
// Sanitizer builds take a fifth of the steps. The closing checks scale with kSteps, so 4000 steps
// still need more than 20 prepares and 20 starts, and 20000 steps need more than 100 of each.
constexpr int kSteps = 4000;
#else
constexpr int kSteps = 20000;
#endif

// One program: its process and event, and the handles it has open with the state the model
// expects of each.
struct Program {
    std::unique_ptr<sim::user::Process> process;
    HANDLE event = nullptr;
    // The model's view of one open handle. Its states are 1 opened, 2 acquired, 3 prepared and 4
    // started, read from the rules in Expected and the transitions the test applies.
    struct Handle {
        std::unique_ptr<sim::user::File> file;
        ULONG state = 1;
        // This count only enters the mapping check while state is 3 or 4. Unprepare and reopening
        // set it back to 0.
        ULONG rings = 0;  // mappings of a prepared handle
    };
    std::vector<Handle> handles;
};

class StreamingFuzz : public StreamingTest {
protected:
    // The first program opens two handles and the second opens one, giving three handles in two
    // processes that compete for the same device.
    void SetUp() override {
        StreamingTest::SetUp();
        m_node = &StartDevice("hs-implicit-data-2.0");
        for (int i = 0; i < 2; ++i) NewProgram(i);
    }

    // Replacing the whole Program drops the old process object and its handles. The scope makes
    // the new event and the opened files belong to the new process.
    void NewProgram(int index) {
        Program& program = m_programs[index];
        program = Program{};
        program.process = std::make_unique<sim::user::Process>(index == 0 ? "first host" : "second host");
        sim::user::ProcessScope scope(*program.process);
        program.event = sim::user::CreateEvent(true, false);
        const int handles = index == 0 ? 2 : 1;
        for (int i = 0; i < handles; ++i) {
            Program::Handle handle;
            EXPECT_EQ(sim::user::OpenFile(ControlPath(*m_node), &handle.file), STATUS_SUCCESS);
            program.handles.push_back(std::move(handle));
        }
    }

    // Six draws in ten give the program's own event. The rest give zero, the file's handle (an
    // object of the wrong type), a random value, or a value with the top bit set and the low two
    // bits clear.
    ULONGLONG RandomEventHandle(Program& program) {
        switch (m_random() % 10) {
            case 0: return 0;
            case 1: return ULONG_PTR(program.handles[0].file->Handle());
            case 2: return m_random();
            case 3: return 0x80000000ull | (m_random() & ~3u);
            default: return ULONG_PTR(program.event);
        }
    }

    // Half the draws take one of the first four buffer sizes. The other half can take any of the
    // ten, including 0, 1 and the extremes, so prepares both succeed and fail.
    Bytes RandomPrepare(Program& program) {
        const ULONG buffers[] = {16, 64, 256, 4096, 1, 0x10000, 0, 0x7FFFFFFF, 0xFFFFFFFF, ULONG(m_random())};
        const ULONG enables[] = {0, 1, 0xFFFFFFFF};
        const USHORT types[] = {1, 1, 1, 1, 0, 2, 3, 0xFFFF};
        const USHORT dsd[] = {0, 0, 0, 1, 2, 0xFFFF};
        ASIO_PREPARE_REQUEST request = {buffers[m_random() % 2 == 0 ? m_random() % 4 : m_random() % ARRAYSIZE(buffers)],
                                        enables[m_random() % 3],
                                        enables[m_random() % 3],
                                        ULONG(m_random()),
                                        dsd[m_random() % ARRAYSIZE(dsd)],
                                        types[m_random() % ARRAYSIZE(types)],
                                        RandomEventHandle(program)};
        Bytes bytes(sizeof request);
        memcpy(bytes.data(), &request, sizeof request);
        // One prepare in sixteen is cut to a random shorter length, including zero. In state 2,
        // Expected then answers STATUS_INVALID_PARAMETER because the input is below minimumIn.
        if (m_random() % 16 == 0) bytes.resize(m_random() % bytes.size());
        return bytes;
    }

    // What the model says a request in `state` answers when its lengths are as sent; success
    // codes that the request may still refuse for its content come back as STATUS_SUCCESS.
    static NTSTATUS Expected(ULONG code, ULONG state, ULONG in, ULONG out) {
        // The checks run in a fixed order: state, then input length, then output length. For
        // example, a short PREPARE sent in state 3 must answer STATUS_UNSUCCESSFUL, not
        // STATUS_INVALID_PARAMETER.
        struct Rule {
            ULONG code;
            ULONG state;  // 0: any
            ULONG minimumIn;
            ULONG minimumOut;
            // This status is only reached when minimumOut is nonzero. The zeros in the other rows
            // never come back.
            NTSTATUS shortOut;
        };
        const Rule rules[] = {
            {IOCTL_ASIO_ACQUIRE, 1, 0, 0, 0},
            {IOCTL_ASIO_PREPARE, 2, sizeof(ASIO_PREPARE_REQUEST), sizeof(ASIO_PREPARE_REPLY), STATUS_BUFFER_TOO_SMALL},
            {IOCTL_ASIO_START, 3, 0, 0, 0},
            {IOCTL_ASIO_STOP, 4, 0, 0, 0},
            {IOCTL_ASIO_UNPREPARE, 3, 0, 0, 0},
            {IOCTL_ASIO_RELEASE, 2, 0, 0, 0},
            {IOCTL_ASIO_FIFO_READY, 4, 0, 0, 0},
            {IOCTL_ASIO_GET_POSITION, 4, 0, 4, STATUS_INVALID_PARAMETER},
            {IOCTL_ASIO_SET_CLIENT_POSITION, 4, 4, 0, 0},
            {IOCTL_ASIO_GET_RESET_FLAG, 0, 0, 4, STATUS_BUFFER_TOO_SMALL},
        };
        for (const Rule& rule : rules) {
            if (rule.code != code) continue;
            if (rule.state != 0 && rule.state != state) return STATUS_UNSUCCESSFUL;
            if (in < rule.minimumIn) return STATUS_INVALID_PARAMETER;
            if (out < rule.minimumOut) return rule.shortOut;
            return STATUS_SUCCESS;
        }
        // Every code the test sends has a row, so this answer is only reached for a code outside
        // the table.
        return STATUS_INVALID_DEVICE_REQUEST;
    }

    sim::pnp::DeviceNode* m_node = nullptr;
    Program m_programs[2];
    std::mt19937 m_random{0x46555A5Au};  // fixed: every run sends the same requests
};

TEST_F(StreamingFuzz, RandomStreamingRequestsInEveryStateKeepHandlesRingsAndMappingsConsistent) {
    // PREPARE and START each appear twice among the twelve entries, so a random pick sends them
    // twice as often as the others.
    const ULONG codes[] = {IOCTL_ASIO_ACQUIRE,       IOCTL_ASIO_PREPARE,      IOCTL_ASIO_PREPARE,
                           IOCTL_ASIO_START,         IOCTL_ASIO_START,        IOCTL_ASIO_STOP,
                           IOCTL_ASIO_UNPREPARE,     IOCTL_ASIO_RELEASE,      IOCTL_ASIO_FIFO_READY,
                           IOCTL_ASIO_GET_POSITION,  IOCTL_ASIO_SET_CLIENT_POSITION, IOCTL_ASIO_GET_RESET_FLAG};
    // The test does not know which of these rates a handle may set at a given moment, so it
    // accepts either success or an invalid parameter.
    const ULONG rates[] = {44100, 48000, 96000, 12345};
    ULONG prepared = 0;
    ULONG started = 0;
    for (int step = 0; step < kSteps; ++step) {
        const int index = int(m_random() % 2);
        Program& program = m_programs[index];
        const size_t which = m_random() % program.handles.size();
        Program::Handle& handle = program.handles[which];
        SCOPED_TRACE("step " + std::to_string(step));
        // One step in a hundred ends the program, two close and reopen a handle, six set a rate,
        // two inject an error, two set the prefill, and the other 87 send a streaming request.
        const ULONG action = m_random() % 100;
        if (action < 1) {
            // The program dies with whatever it holds; the system closes its handles.
            program.process->Terminate();
            EXPECT_EQ(program.process->Mappings(), 0u);
            // NewProgram replaces the vector that `handle` points into. The continue keeps the
            // loop from touching that reference, and it also skips the mapping check for the new
            // process.
            NewProgram(index);
            continue;
        }
        // Requests are sent inside the program's process, so the rings a prepare maps are counted
        // against that process.
        sim::user::ProcessScope scope(*program.process);
        if (action < 3) {
            sim::user::CloseFile(std::move(handle.file));
            // A fresh handle starts in state 1 with no rings, which matches the handle the driver
            // sees after the close.
            handle = Program::Handle{};
            ASSERT_EQ(sim::user::OpenFile(ControlPath(*m_node), &handle.file), STATUS_SUCCESS);
        } else if (action < 9) {
            const Reply reply = ControlRequest(*handle.file, IOCTL_ASIO_SET_SAMPLE_RATE, Value(rates[m_random() % 4]));
            EXPECT_TRUE(reply.status == STATUS_SUCCESS || reply.status == STATUS_INVALID_PARAMETER) << reply.status;
        } else if (action < 11) {
            // The status is not checked; the only point is that a transfer error can land in
            // whatever state the stream is in.
            ControlRequest(*handle.file, m_random() % 2 ? IOCTL_ASIO_INJECT_CAPTURE_ERROR : IOCTL_ASIO_INJECT_PLAYBACK_ERROR);
        } else if (action < 13) {
            ControlRequest(*handle.file, IOCTL_ASIO_SET_FIFO_PREFILL, Value(m_random() % 3 == 0 ? 0 : ULONG(m_random())));
        } else {
            // Half the requests take the handle's next step, so that the walk reaches every state.
            const ULONG nextSteps[] = {IOCTL_ASIO_ACQUIRE, IOCTL_ASIO_ACQUIRE, IOCTL_ASIO_PREPARE, IOCTL_ASIO_START,
                                       IOCTL_ASIO_FIFO_READY};
            // The table is indexed by state: 1 gives ACQUIRE, 2 PREPARE, 3 START and 4 FIFO_READY.
            // State is never 0, so the first entry is never used.
            const ULONG code = m_random() % 2 == 0 ? nextSteps[handle.state] : codes[m_random() % ARRAYSIZE(codes)];
            // Other requests get 0 to 8 copies of one random byte. This input reaches the 4 bytes
            // SET_CLIENT_POSITION needs about half the time.
            Bytes in = code == IOCTL_ASIO_PREPARE ? RandomPrepare(program) : Bytes(m_random() % 9, UCHAR(m_random()));
            // Three times in four the output is the size the request needs: 16 bytes for PREPARE,
            // 4 for the rest. Otherwise it is a random 0 to 23 bytes, so short outputs are tested
            // too.
            const ULONG out = m_random() % 4 == 0 ? m_random() % 24 : (code == IOCTL_ASIO_PREPARE ? 16 : 4);
            const Reply reply = ControlRequest(*handle.file, code, in, out);
            const NTSTATUS expected = Expected(code, handle.state, ULONG(in.size()), out);
            ASSERT_LE(reply.information, out);
            if (NT_ERROR(reply.status)) {
                ASSERT_EQ(reply.information, 0u);
            }
            // When the model expects a failure, the status must match exactly. The one exception
            // is ACQUIRE, which may also answer busy. After a failure the handle's model state
            // stays as it was.
            if (expected != STATUS_SUCCESS) {
                // ACQUIRE of a free state may still find the device taken; everything else is exact.
                ASSERT_TRUE(reply.status == expected || (code == IOCTL_ASIO_ACQUIRE && reply.status == STATUS_DEVICE_BUSY))
                    << std::hex << "code 0x" << code << ": 0x" << reply.status << ", expected 0x" << expected;
                continue;
            }
            // ACQUIRE can answer busy even when the model expects success, because another handle
            // may hold the device. Only a real success moves the handle to state 2.
            if (code == IOCTL_ASIO_ACQUIRE && reply.status == STATUS_SUCCESS) handle.state = 2;
            // These requests have no content the driver could refuse, so once state and lengths
            // pass they must succeed.
            if (code == IOCTL_ASIO_RELEASE || code == IOCTL_ASIO_STOP || code == IOCTL_ASIO_UNPREPARE ||
                code == IOCTL_ASIO_FIFO_READY || code == IOCTL_ASIO_GET_POSITION ||
                code == IOCTL_ASIO_SET_CLIENT_POSITION || code == IOCTL_ASIO_GET_RESET_FLAG) {
                ASSERT_EQ(reply.status, STATUS_SUCCESS) << std::hex << "code 0x" << code;
            }
            if (code == IOCTL_ASIO_RELEASE) handle.state = 1;
            if (code == IOCTL_ASIO_STOP) handle.state = 3;
            if (code == IOCTL_ASIO_UNPREPARE) {
                handle.state = 2;
                handle.rings = 0;
            }
            if (code == IOCTL_ASIO_GET_RESET_FLAG) {
                ASSERT_LE(ValueAt(reply.bytes, 0), 1u);
            }
            // PREPARE and START can still refuse their content, for example a bad buffer or event
            // handle, or a rate the rings no longer match. Only a success advances the model.
            if (code == IOCTL_ASIO_PREPARE && reply.status == STATUS_SUCCESS) {
                // The reply fills the whole output, which here is anywhere from 16 to 23 bytes.
                ASSERT_EQ(reply.information, out);
                ASIO_PREPARE_REPLY rings;
                memcpy(&rings, reply.bytes.data(), sizeof rings);
                handle.state = 3;
                handle.rings = (rings.captureFifo != 0 ? 1 : 0) + (rings.playbackFifo != 0 ? 1 : 0);
                ASSERT_GT(handle.rings, 0u);
                ++prepared;
            }
            if (code == IOCTL_ASIO_START && reply.status == STATUS_SUCCESS) {
                handle.state = 4;
                ++started;
            }
        }
        ULONG rings = 0;
        // Only handles that are prepared or started hold rings. The sum over this program's
        // handles must equal the mappings its process holds after every step.
        for (const Program::Handle& each : program.handles) rings += each.state >= 3 ? each.rings : 0;
        ASSERT_EQ(program.process->Mappings(), rings) << "the process holds the rings of its prepared handle";
        // On one step in four the virtual clock runs for up to 5 ms, so started streams move
        // between requests.
        if (m_random() % 4 == 0) sim::clock::SleepFor(std::chrono::microseconds(m_random() % 5000));
    }
    // With 20000 steps, both counts must exceed 100.
    EXPECT_GT(prepared, ULONG(kSteps / 200)) << "the walk reached prepared handles";
    EXPECT_GT(started, ULONG(kSteps / 200)) << "and running ones";
    for (Program& program : m_programs) {
        // Ending each process must unmap whatever its handles still hold, whatever state they are
        // in.
        program.process->Terminate();
        EXPECT_EQ(program.process->Mappings(), 0u);
    }
}

}  // namespace
}  // namespace channeltest

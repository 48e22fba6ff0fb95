// The private control channel between the kernel driver and its user-mode clients: request
// codes and the records they exchange, byte for byte. Included by the kernel driver and by both
// user-mode programs; plain C layout, little-endian, no padding where the wire has none.
#pragma once

#include <stddef.h>
#include <stdint.h>

// The reference string a client appends to the device interface path.
#define BRK7_ASIO_REFERENCE_STRING "\\asio"

// METHOD_BUFFERED, FILE_ANY_ACCESS, device type FILE_DEVICE_UNKNOWN, functions 0x800 and up.
#define BRK7_ASIO_CONTROL_CODE(function) (0x00220000u | ((function) << 2))

#define IOCTL_ASIO_GET_RATE_RANGE BRK7_ASIO_CONTROL_CODE(0x800)        // 0x222000
#define IOCTL_ASIO_QUERY_FORMATS BRK7_ASIO_CONTROL_CODE(0x801)         // 0x222004
#define IOCTL_ASIO_GET_SAMPLE_RATE BRK7_ASIO_CONTROL_CODE(0x802)       // 0x222008
#define IOCTL_ASIO_SET_SAMPLE_RATE BRK7_ASIO_CONTROL_CODE(0x803)       // 0x22200C
#define IOCTL_ASIO_GET_DSD_SUPPORT BRK7_ASIO_CONTROL_CODE(0x804)       // 0x222010
#define IOCTL_ASIO_GET_SERIAL_NUMBER BRK7_ASIO_CONTROL_CODE(0x805)     // 0x222014
#define IOCTL_ASIO_GET_BUS_SPEED BRK7_ASIO_CONTROL_CODE(0x806)         // 0x222018
#define IOCTL_ASIO_GET_WAVE_FORMAT BRK7_ASIO_CONTROL_CODE(0x807)       // 0x22201C
#define IOCTL_ASIO_SET_WAVE_FORMAT BRK7_ASIO_CONTROL_CODE(0x808)       // 0x222020
#define IOCTL_ASIO_ACQUIRE BRK7_ASIO_CONTROL_CODE(0x810)               // 0x222040
#define IOCTL_ASIO_PREPARE BRK7_ASIO_CONTROL_CODE(0x811)               // 0x222044
#define IOCTL_ASIO_START BRK7_ASIO_CONTROL_CODE(0x812)                 // 0x222048
#define IOCTL_ASIO_STOP BRK7_ASIO_CONTROL_CODE(0x813)                  // 0x22204C
#define IOCTL_ASIO_UNPREPARE BRK7_ASIO_CONTROL_CODE(0x814)             // 0x222050
#define IOCTL_ASIO_RELEASE BRK7_ASIO_CONTROL_CODE(0x815)               // 0x222054
#define IOCTL_ASIO_GET_CAPTURE_PACKETS BRK7_ASIO_CONTROL_CODE(0x816)   // 0x222058
#define IOCTL_ASIO_NOP BRK7_ASIO_CONTROL_CODE(0x817)                   // 0x22205C
#define IOCTL_ASIO_GET_RESET_FLAG BRK7_ASIO_CONTROL_CODE(0x818)        // 0x222060
#define IOCTL_ASIO_FIFO_READY BRK7_ASIO_CONTROL_CODE(0x819)            // 0x222064
#define IOCTL_ASIO_GET_POSITION BRK7_ASIO_CONTROL_CODE(0x81A)          // 0x222068
#define IOCTL_ASIO_SET_CLIENT_POSITION BRK7_ASIO_CONTROL_CODE(0x81B)   // 0x22206C
#define IOCTL_ASIO_INJECT_CAPTURE_ERROR BRK7_ASIO_CONTROL_CODE(0x81D)  // 0x222074
#define IOCTL_ASIO_INJECT_PLAYBACK_ERROR BRK7_ASIO_CONTROL_CODE(0x81E) // 0x222078
#define IOCTL_ASIO_SET_LATENCY_FRAMES BRK7_ASIO_CONTROL_CODE(0x81F)    // 0x22207C
#define IOCTL_ASIO_SET_FIFO_PREFILL BRK7_ASIO_CONTROL_CODE(0x820)      // 0x222080

// Sample types of the records (the driver-wide "WaveFormat" uses the same codes).
#define BRK7_SAMPLE_TYPE_INTEGER 1
#define BRK7_SAMPLE_TYPE_FLOAT 3

// Bus speed answers.
#define BRK7_BUS_SPEED_FULL 1
#define BRK7_BUS_SPEED_HIGH 2

#pragma pack(push, 1)

// One format query: the caller fills the sample type and rate, the driver the rest.
typedef struct ASIO_FORMAT_RECORD {
    uint16_t sampleType;
    uint32_t sampleRate;  // Hz
    uint32_t playbackChannels;
    uint32_t playbackBits;
    uint32_t captureChannels;
    uint32_t captureBits;
} ASIO_FORMAT_RECORD;

#pragma pack(pop)

// The 64-bit handle sits at offset 20: four-byte packing, 28 bytes in all.
#pragma pack(push, 4)
typedef struct ASIO_PREPARE_REQUEST {
    uint32_t bufferFrames;       // the ASIO buffer size; not 0
    uint32_t captureEnable;      // 0 or not 0
    uint32_t playbackEnable;     // 0 or not 0
    uint32_t safetyPercent;      // clamped to 100
    uint16_t dsdMode;            // 1 = DSD, anything else = PCM
    uint16_t sampleType;         // BRK7_SAMPLE_TYPE_*
    uint64_t eventHandle;        // a user-mode event of the calling process
} ASIO_PREPARE_REQUEST;
#pragma pack(pop)

// The prepare reply, in the same buffer: user-space addresses of the two mappings (0 when that
// direction is off). Each mapping starts with a SharedFifoHeader.
typedef struct ASIO_PREPARE_REPLY {
    uint64_t captureFifo;
    uint64_t playbackFifo;
} ASIO_PREPARE_REPLY;

// The head of each shared ring. The driver keeps its own copies of size and bytes per frame:
// the client can write this header at any time.
typedef struct SharedFifoHeader {
    uint32_t size;           // bytes of ring data = frames x bytes per frame
    uint32_t fill;           // bytes stored; changed only by interlocked add and subtract
    uint32_t bytesPerFrame;
    uint32_t writeOffset;    // producer: driver for capture, client for playback
    uint32_t readOffset;     // consumer
    int32_t adjust;          // pending compensation in bytes, driver-owned
    uint32_t resetFlag;      // 1 after the driver restarted or broke the stream
} SharedFifoHeader;

// The serial-number reply: the string's length in UTF-16 characters, then as many characters
// as fit, then a 16-bit zero.
#define BRK7_SERIAL_REPLY_HEADER_BYTES 4
#define BRK7_SERIAL_REPLY_MINIMUM_BYTES 6

#ifdef __cplusplus
static_assert(sizeof(ASIO_FORMAT_RECORD) == 22, "format record is 22 bytes on the wire");
static_assert(offsetof(ASIO_FORMAT_RECORD, sampleRate) == 2, "format record layout");
static_assert(offsetof(ASIO_FORMAT_RECORD, captureBits) == 18, "format record layout");
static_assert(sizeof(ASIO_PREPARE_REQUEST) == 28, "prepare request is 28 bytes on the wire");
static_assert(offsetof(ASIO_PREPARE_REQUEST, eventHandle) == 20, "prepare request layout");
static_assert(sizeof(ASIO_PREPARE_REPLY) == 16, "prepare reply is 16 bytes");
static_assert(sizeof(SharedFifoHeader) == 28, "ring header is 28 bytes");
static_assert(IOCTL_ASIO_SET_FIFO_PREFILL == 0x222080u, "control codes");
#endif

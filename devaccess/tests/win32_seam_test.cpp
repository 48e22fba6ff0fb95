// The library on the Win32 seam the deliverables link. Wine has no device interfaces, so this is
// the machine without a device: the setup API lists nothing and a control channel does not open.
#include <gtest/gtest.h>

#include "devaccess/device_io.h"
#include "devaccess/device_list.h"
#include "devaccess/device_notification.h"
#include "shared/asio_control.h"

namespace brk7 {
namespace {

TEST(Win32Seam, WithoutADeviceTheListIsEmpty) {
    CDeviceList list;
    EXPECT_EQ(list.enumerate(), 0);
    EXPECT_EQ(list.size(), 0u);
    EXPECT_EQ(list.at(0), nullptr);
    EXPECT_EQ(list.findByInstanceId(L"USB\\VID_7A3C&PID_0B11&MI_00\\1"), 0u);
}

TEST(Win32Seam, RequestsOnAMissingChannelFailWithTheOpenError) {
    DEVICE_ENTRY entry;
    wcscpy(entry.controlPath, L"\\\\?\\usb#vid_7a3c&pid_0b11&mi_00#1#{6994ad04-93ef-11d0-a3cc-00a0c9223196}\\asio");
    DWORD returned = 7;
    SetLastError(ERROR_SUCCESS);
    EXPECT_FALSE(entry.control(IOCTL_ASIO_NOP, nullptr, 0, nullptr, 0, &returned));
    const DWORD error = GetLastError();
    EXPECT_TRUE(error == ERROR_PATH_NOT_FOUND || error == ERROR_FILE_NOT_FOUND) << error;
    EXPECT_EQ(returned, 0u);
    EXPECT_EQ(entry.readSampleRate(), 0u);
    EXPECT_FALSE(entry.readSerialNumber());
    EXPECT_FALSE(entry.readDsdSupport());
    EXPECT_EQ(entry.dsdSupported, 0u);
}

TEST(Win32Seam, OverlappedRequestsOnAFileReportTheirOutcome) {
    // A plain file stands in for a device: the file system refuses an unknown control code, and
    // the refusal must come back as a failure with its error, not as a pending request.
    wchar_t directory[MAX_PATH];
    wchar_t path[MAX_PATH];
    ASSERT_NE(GetTempPathW(MAX_PATH, directory), 0u);
    ASSERT_NE(GetTempFileNameW(directory, L"brk", 0, path), 0u);
    {
        const device_io::UniqueDeviceFile file = device_io::OpenDevice(path, device_io::IoMode::kOverlapped);
        ASSERT_TRUE(file) << GetLastError();
        OVERLAPPED overlapped{};
        overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        ASSERT_NE(overlapped.hEvent, nullptr);
        DWORD value = 0;
        const bool started =
            device_io::StartControl(*file, IOCTL_ASIO_GET_SAMPLE_RATE, nullptr, 0, &value, sizeof value, &overlapped);
        DWORD returned = 0;
        const bool completed = started || (GetLastError() == ERROR_IO_PENDING &&
                                           device_io::ControlResult(*file, &overlapped, &returned, true));
        EXPECT_FALSE(completed);
        EXPECT_NE(GetLastError(), DWORD(ERROR_IO_PENDING));
        EXPECT_TRUE(device_io::CancelRequests(*file));
        CloseHandle(overlapped.hEvent);
    }
    EXPECT_TRUE(DeleteFileW(path)) << "the seam closed its handle";
}

TEST(Win32Seam, AWindowRegistersForAudioInterfaceEvents) {
    const HWND window = CreateWindowExW(0, L"STATIC", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
    ASSERT_NE(window, nullptr);
    {
        const UniqueDeviceNotification notification = registerDeviceNotification(window);
        EXPECT_TRUE(notification) << GetLastError();
    }
    DestroyWindow(window);
}

}  // namespace
}  // namespace brk7

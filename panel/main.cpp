// brk7asiocpl.exe: the KR-7 control panel. Reaches devices through the Win32 side of the device
// I/O seam.
#include <windows.h>

#include "panel_app.h"

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int) {
    return brk7::panel::RunControlPanel(instance, GetCommandLineW());
}

// The control panel application: start-up decisions, the hand-over to a running
// instance, the message loop and the shutdown.
#pragma once

#include <windows.h>

namespace brk7::panel {

enum class StartMode {
    kOpenDialog,  // no parameter, or any other: start (or reuse the running instance) and open the panel
    kNoDialog,    // "nodialog": the notification icon only
    kQuit,        // "quit": ask the running instance to exit
};

// The first plain parameter of a command line (the framework's "file name": the first argument
// that does not begin with '-' or '/'), compared exactly and case-sensitively.
StartMode ClassifyCommandLine(const wchar_t* commandLine) noexcept;

// The whole program; returns its exit code.
int RunControlPanel(HINSTANCE instance, const wchar_t* commandLine) noexcept;

}  // namespace brk7::panel

// The one translation unit that instantiates the interface and property set ids the kit headers
// and ours declare with DEFINE_GUID (selectany, so ids the ksguid library also has do not clash).
#define INITGUID
#include "kernel_platform.h"

#include "base/audio_adapter_interface.h"
#include "base/wave_miniport_control.h"

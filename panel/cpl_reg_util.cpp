/*
 * Signals a settings change after each write that returns kRegOk; a failed write sends no signal.
 */
#include "cpl_reg_util.h"

#include "common/settings_signal.h"

namespace brk7::panel {

int CCplRegUtil::writeSetting(int id, const void* data, DWORD size) {
    const int result = CmnRegUtil::writeSetting(id, data, size);
    if (result == kRegOk) {
        signalSettingsChanged();
    }
    return result;
}

}  // namespace brk7::panel

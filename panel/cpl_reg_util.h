// The control panel's settings access.
#pragma once

#include "common/cmn_reg_util.h"

namespace brk7::panel {

// Every successful write also wakes a listening ASIO driver's settings watcher.
class CCplRegUtil : public CmnRegUtil {
public:
    int writeSetting(int id, const void* data, DWORD size) override;
};

}  // namespace brk7::panel

// What the tests and their peer process say to each other.
#pragma once

namespace brk7::test {

inline constexpr wchar_t kPanelStartedEvent[] = L"brk7-test-control-panel-started";
inline constexpr char kPeerOwned[] = "owned\n";
inline constexpr char kPeerHolding[] = "holding\n";

}  // namespace brk7::test

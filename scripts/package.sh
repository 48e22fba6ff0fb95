#!/usr/bin/env bash
# Makes what a user downloads: the Windows deliverables, the driver package (INF, catalogue,
# driver) and the installer that carries them with the ASIO driver and the control panel, all
# test-signed with the build's own certificate. Lists the results.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake --preset windows >/dev/null
cmake --build --preset windows --target brk7_package -- -j "$(nproc)"

package=build/windows/package
echo
echo "Installer:"
ls -l "$package"/Brennic-KR-7-Driver-*.exe
echo "Driver package and programs as the installer lays them out:"
find "$package/stage" -type f -printf '  %p\n' | sort
echo "Test certificate (its key stays in $package/signing): $package/signing/test-signing.crt"

#!/usr/bin/env bash
# The main job on a fresh machine: install what is needed, build the host simulation and the
# Windows deliverables, report what was built, and run brk7sim on a default virtual device.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

for preset in host windows; do
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -- -j "$(nproc)"
done

echo
echo "Windows deliverables:"
sys=build/windows/driver/kit/mingw/brk7audio.sys
ls -l "$sys"
bash scripts/check-sys.sh "$sys" build/windows/driver/kit/mingw/brk7audio.map
dll=build/windows/bin/brk7asio.dll
ls -l "$dll"
bash scripts/check-dll.sh x86_64-w64-mingw32-objdump "$dll"
panel=build/windows/bin/brk7asiocpl.exe
ls -l "$panel"
bash scripts/check-panel.sh x86_64-w64-mingw32-objdump "$panel"
echo "Installer (test-signed; scripts/package.sh lists the package):"
ls -l build/windows/package/Brennic-KR-7-Driver-*.exe
echo
echo "Host simulation: driver libraries and test programs in build/host"
find build/host -maxdepth 3 -name '*_tests' -type f -printf '  %p\n' | sort
echo
echo "brk7sim inspect --profile hs-async-dac-2.0 (build/host/tools/brk7sim/brk7sim):"
build/host/tools/brk7sim/brk7sim inspect --profile hs-async-dac-2.0
echo
echo "brk7sim run: a few seconds of audio through the driver on the default profile"
echo "(build/host/brk7sim-run: played.wav, report.json, timeline.png; exit status 1 on a discontinuity):"
build/host/tools/brk7sim/brk7sim run --out build/host/brk7sim-run

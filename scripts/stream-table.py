#!/usr/bin/env python3
"""Long streaming runs of brk7sim over a table of catalogue profiles, paths, buffer sizes and
clock deviations, one line per run: whether the device played and captured the signal without
a discontinuity, the clients' glitches, and the latency measured against what the driver reports.

    scripts/stream-table.py --path windows --buffers 3,10,20 --drifts -500,500 --seconds 600
    scripts/stream-table.py --path asio --buffers 16,64,256,4096 --drifts 500 --seconds 600
    scripts/stream-table.py --path windows --buffers 10 --drifts 0 --seconds 60 --real-time

The Windows path plays a generated 24-bit stereo WAV (every sample distinct within its loop) and,
on a device with capture, records through the WaveRT capture pin; the ASIO path streams through
the private channel with buffers of the given frames. Runs go one after another (a wall-clock run
needs the machine to itself); the table goes to stdout and, as tab-separated lines, to
OUT/table.tsv. Exit status 1 when any run was not clean.
"""
import argparse
import json
import os
import subprocess
import sys
import time
import wave

NOT_STREAMING = {
    # A clock that never becomes valid streams nothing, by design of the profile.
    "hs-clock-never-valid-2.0",
}


def profiles(brk7sim):
    out = subprocess.run([brk7sim, "profiles"], check=True, capture_output=True, text=True).stdout
    return [line.strip() for line in out.splitlines() if line and not line.startswith(" ")]


def directions(brk7sim, profile):
    out = subprocess.run([brk7sim, "inspect", "--json", "--profile", profile], check=True,
                         capture_output=True, text=True).stdout
    report = json.loads(out)
    return report.get("playbackInterface") is not None, report.get("captureInterface") is not None


def write_signal(path, rate, seconds=3):
    """A stereo 24-bit signal whose samples are all distinct and non-zero within the file."""
    frames = bytearray()
    for i in range(rate * seconds):
        left = (i % (1 << 22)) + 1
        right = -((i * 3) % (1 << 22)) - 1
        frames += left.to_bytes(3, "little", signed=True) + right.to_bytes(3, "little", signed=True)
    with wave.open(path, "wb") as file:
        file.setnchannels(2)
        file.setsampwidth(3)
        file.setframerate(rate)
        file.writeframes(bytes(frames))


def run_case(args, profile, capture, buffer, drift, directory):
    command = [args.brk7sim, "run", "--profile", profile, "--rates", str(args.rate), "--seconds",
               str(args.seconds), "--drift", str(drift), "--out", directory]
    if args.real_time:
        command.append("--real-time")
    if args.path == "asio":
        command += ["--asio", str(buffer)]
    else:
        command += ["--play", args.signal, "--buffer-ms", str(buffer)]
        if capture:
            command += ["--record", os.path.join(directory, "recorded.wav")]
    started = time.monotonic()
    result = subprocess.run(command, capture_output=True, text=True)
    wall = time.monotonic() - started
    with open(os.path.join(directory, "summary.txt"), "w") as summary:
        summary.write(result.stdout + result.stderr)
    report_path = os.path.join(directory, "report.json")
    if not os.path.exists(report_path):
        return {"result": "failed", "reason": (result.stderr or result.stdout).strip()[:80], "wall": wall}
    with open(report_path) as file:
        report = json.load(file)
    row = {
        "result": report.get("result"),
        "reason": report.get("reason") or "",
        "discontinuities": len(report.get("discontinuities") or []),
        "wall": wall,
        "latency": report.get("latency") or {},
    }
    # Underruns, overruns, restarts and lost capture after start-up.
    row["xruns"] = sum(v for v in (report.get("xruns") or {}).values() if isinstance(v, int))
    clients = (report.get("windows") or {}).get("clients") or []
    row["glitches"] = sum(c.get("glitches", 0) + c.get("positionJumps", 0) + c.get("positionRegressions", 0)
                          + c.get("stalls", 0) for c in clients)
    row["reported"] = max((c.get("reportedStreamLatencyMs", 0) for c in clients), default=None)
    asio = report.get("asio") or {}
    if asio:
        row["glitches"] = asio.get("resetsFollowed", 0)
    return row


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--brk7sim", default="build/host/tools/brk7sim/brk7sim")
    parser.add_argument("--path", choices=("windows", "asio"), default="windows")
    parser.add_argument("--profiles", help="comma-separated (default: every catalogue profile that streams)")
    parser.add_argument("--buffers", default="3,10,20", help="ms for windows, frames for asio")
    parser.add_argument("--drifts", default="-500,500")
    parser.add_argument("--seconds", type=int, default=600)
    parser.add_argument("--rate", type=int, default=48000)
    parser.add_argument("--real-time", action="store_true")
    parser.add_argument("--out", default="stream-table")
    args = parser.parse_args()

    os.makedirs(args.out, exist_ok=True)
    args.signal = os.path.join(args.out, "signal.wav")
    if args.path == "windows":
        write_signal(args.signal, args.rate)
    names = args.profiles.split(",") if args.profiles else [p for p in profiles(args.brk7sim) if p not in NOT_STREAMING]
    buffers = [int(b) for b in args.buffers.split(",")]
    drifts = [int(d) for d in args.drifts.split(",")]
    clock = "real" if args.real_time else "virtual"
    header = ("profile", "path", "buffer", "ppm", "clock", "s", "result", "discont", "xruns", "glitches",
              "lat min", "lat mean", "lat max", "reported", "wall s")
    print("%-26s %-7s %6s %5s %-7s %4s %-8s %7s %5s %8s %7s %8s %7s %8s %6s" % header, flush=True)
    lines = ["\t".join(header)]
    clean = True
    for profile in names:
        playback, capture = directions(args.brk7sim, profile)
        if not playback:
            continue
        for buffer in buffers:
            for drift in drifts:
                directory = os.path.join(args.out, "%s-%s-%d-%+d" % (profile, args.path, buffer, drift))
                os.makedirs(directory, exist_ok=True)
                row = run_case(args, profile, capture, buffer, drift, directory)
                latency = row.get("latency", {})
                cells = (profile, args.path, buffer, drift, clock, args.seconds, row["result"],
                         row.get("discontinuities", "-"), row.get("xruns", "-"), row.get("glitches", "-"),
                         latency.get("minimumMs", "-"), latency.get("meanMs", "-"), latency.get("maximumMs", "-"),
                         row.get("reported") if row.get("reported") is not None else latency.get("targetMs", "-"),
                         "%.0f" % row["wall"])
                text = ["%.2f" % c if isinstance(c, float) else str(c) for c in cells]
                print("%-26s %-7s %6s %5s %-7s %4s %-8s %7s %5s %8s %7s %8s %7s %8s %6s" % tuple(text), flush=True)
                if row["result"] != "ok":
                    print("    " + row["reason"], flush=True)
                    clean = False
                lines.append("\t".join(text))
                with open(os.path.join(args.out, "table.tsv"), "w") as table:
                    table.write("\n".join(lines) + "\n")
    return 0 if clean else 1


if __name__ == "__main__":
    sys.exit(main())

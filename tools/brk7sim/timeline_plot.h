// timeline.png: the device FIFO level, the feedback value and the latency over the run, drawn by
// gnuplot from timeline.tsv. gnuplot runs in the output directory and reads a fixed script on
// its standard input that names only the fixed relative file names, so nothing from outside
// ever reaches the script.
#pragma once

#include <string>

namespace brk7sim {

constexpr const char* kTimelineData = "timeline.tsv";
constexpr const char* kTimelinePlot = "timeline.png";

// Which columns of timeline.tsv hold values (gnuplot refuses to draw a column of none).
struct TimelineColumns {
    bool feedback = false;
    bool latency = false;
};

// Draws `directory`/timeline.png from `directory`/timeline.tsv; the problem when it could not.
std::string PlotTimeline(const std::string& directory, const TimelineColumns& columns);

}  // namespace brk7sim

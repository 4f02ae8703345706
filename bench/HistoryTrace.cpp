#include "HistoryTrace.h"

#include "buildsys/DistccCompile.h"
#include "core/ToolCommandLine.h"
#include "platform/Process.h"

#include <algorithm>
#include <limits>

namespace bench {

namespace {

std::string KindOf(const viewer::TTask& task) {
    const std::string kind = task.Hint.substr(0, task.Hint.find(':'));
    return kind.empty() ? "other" : kind;
}

bool IsObjectTask(const std::string& kind) {
    return kind == "compile" || kind == "assemble";
}

// A compile of /dev/null or stdin: an option probe, which make runs while it reads its
// makefiles, before the recipes that depend on what the probe finds.
bool IsProbe(const std::string& kind, const std::vector<std::string>& argv) {
    return kind == "compile" && !argv.empty() &&
           core::ReadsNoSourceFile(core::ClassifyToolCall(argv[0], argv));
}

} // namespace

THistoryTrace TraceOfBuild(const viewer::TBuildModel& model) {
    THistoryTrace trace;
    for (const viewer::TWorkerRow& row : model.Rows) {
        trace.LocalRows += row.Local ? 1 : 0;
    }
    std::vector<const viewer::TTask*> ended;
    for (const viewer::TTask& task : model.Tasks) {
        if (task.EndMs < 0 || task.Retried || task.Lost) {
            ++trace.Skipped;
            continue;
        }
        ended.push_back(&task);
    }
    std::stable_sort(
        ended.begin(), ended.end(), [](const viewer::TTask* a, const viewer::TTask* b) {
            return a->BeginMs != b->BeginMs ? a->BeginMs < b->BeginMs : a->EndMs < b->EndMs;
        });

    std::int64_t first = std::numeric_limits<std::int64_t>::max();
    std::int64_t last = 0;
    std::vector<bool> generators; // of the tasks so far
    for (std::size_t i = 0; i < ended.size(); ++i) {
        const viewer::TTask& task = *ended[i];
        buildsys::TSimTask sim;
        sim.Name = task.Name;
        sim.Kind = KindOf(task);
        sim.DurationMs = task.EndMs - task.BeginMs;
        const std::vector<std::string> argv = platform::SplitCommandLine(task.CmdLine);
        // A probe orders the build as a generator does.
        const bool probe = IsProbe(sim.Kind, argv);
        const bool object = IsObjectTask(sim.Kind) && !probe;
        generators.push_back(probe || (!object && sim.Kind != "link" && sim.Kind != "archive"));
        // The build's own rule, as if the profile allowed every compile; a history without
        // command lines lets every compile run remotely.
        sim.LocalOnly = sim.Kind == "compile" && !argv.empty() &&
                        !buildsys::MayRunOnHelper(true, sim.Kind, argv);
        trace.Compiles += sim.Kind == "compile" ? 1 : 0;
        trace.LocalOnlyCompiles += sim.LocalOnly ? 1 : 0;
        trace.Probes += probe ? 1 : 0;
        for (std::size_t j = 0; j < i; ++j) {
            if (ended[j]->EndMs <= task.BeginMs && (!object || generators[j])) {
                sim.DependsOn.push_back(static_cast<std::int32_t>(j));
            }
        }
        first = std::min<std::int64_t>(first, task.BeginMs);
        last = std::max<std::int64_t>(last, task.EndMs);
        trace.Tasks.push_back(std::move(sim));
    }
    trace.RecordedMs = ended.empty() ? 0 : last - first;
    return trace;
}

} // namespace bench

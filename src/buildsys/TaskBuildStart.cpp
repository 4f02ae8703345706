#include "buildsys/TaskBuildStart.h"

#include "buildsys/MachineInfo.h"
#include "buildsys/WorkerRows.h"
#include "records/MonitorEvents.h"

#include <algorithm>
#include <climits>

namespace buildsys {

TStartRows StartRows(const records::TBuildCommandPacket& request,
                     std::optional<std::int64_t> localCoresLimit, TBuildEngines& engines,
                     std::vector<std::string>& warnings) {
    TStartRows start;
    // /MAXCPUS counts this machine's rows and the helpers' together.
    const std::int32_t maxCpus = request.OverrideMaxHelpersPerJob;
    start.LocalCount = LocalRowCount(platform::UsableCpuCount(), localCoresLimit, maxCpus);
    start.Facts = platform::ReadMachineFacts();
    start.Rows = LocalWorkerRows(start.Facts.HostName, start.LocalCount);
    const std::vector<TWorkerRow> helperRows = engines.HelperRows(
        maxCpus > 0 ? std::max(0, maxCpus - start.LocalCount) : INT_MAX, warnings);
    start.Rows.insert(start.Rows.end(), helperRows.begin(), helperRows.end());
    return start;
}

void EmployLocalRows(const std::vector<TWorkerRow>& rows, std::int32_t localCount,
                     const platform::TMachineFacts& facts, bool useBuildCache,
                     const std::function<void(const packets::TPacket&)>& add,
                     const std::function<std::int32_t()>& ms, std::size_t& employed) {
    records::TStaticPacket staticInfo;
    FillStaticInfo(facts, localCount, staticInfo);
    for (std::size_t i = 0; i < static_cast<std::size_t>(localCount); ++i) {
        const TWorkerRow& row = rows[i];
        records::TMonitorEventEmployPacket employ;
        employ.ms = ms();
        employ.ID = row.ID;
        employ.RowIndex = static_cast<std::int32_t>(i);
        employ.StaticInfo.Assign(staticInfo);
        employ.Caption = row.Caption;
        employ.Host = row.Host;
        employ.Local = row.Local;
        add(employ);
        employed = i + 1;
        records::TMonitorEventBeginInitPacket beginInit;
        beginInit.WorkerID = row.ID;
        beginInit.RowCaption = row.Caption;
        add(beginInit);
        records::TMonitorEventEndInitPacket endInit;
        endInit.ms = ms();
        endInit.WorkerID = row.ID;
        endInit.UseBuildCache = useBuildCache ? 1 : 0;
        add(endInit);
    }
}

TTaskEventOptions TaskEventOptionsFor(const records::TBuildCommandPacket& request) {
    TTaskEventOptions options;
    options.ShowCmd = request.HasFlag(records::TBuildFlag::ShowCmd);
    options.ShowAgent = request.HasFlag(records::TBuildFlag::ShowAgent);
    options.ShowTime = request.HasFlag(records::TBuildFlag::ShowTime);
    options.SuppressBars = request.HasFlag(records::TBuildFlag::MonitorSuppressBars);
    return options;
}

std::unique_ptr<TGraphSampler>
StartGraphSampler(const records::TBuildCommandPacket& request,
                  const std::function<void(const packets::TPacket&)>& add,
                  const std::function<std::int32_t()>& ms) {
    if (request.HasFlag(records::TBuildFlag::MonitorSuppressGraphs)) {
        return nullptr;
    }
    auto sampler = std::make_unique<TGraphSampler>(add, ms);
    sampler->Define();
    return sampler;
}

std::uint64_t TickTaskBuild(TBuildEngines* engines, TGraphSampler* sampler,
                            const TScheduler* scheduler, std::uint64_t now) {
    if (engines) {
        engines->Tick(now);
    }
    if (!sampler || !scheduler) {
        return now + TGraphSampler::IntervalMs;
    }
    return sampler->SampleWhenDue(now, [scheduler] {
        const TSchedulerCounts counts = scheduler->Counts();
        return std::pair{counts.Running, counts.Waiting};
    });
}

} // namespace buildsys

#include "buildsys/JobDocumentBuild.h"

#include "buildsys/SchedulerPolicySetup.h"
#include "buildsys/TaskBuildStart.h"
#include "buildsys/WorkerRows.h"
#include "records/MonitorEvents.h"

namespace buildsys {

TJobDocumentBuild::TJobDocumentBuild(const records::TBuildCommandPacket& request,
                                     TTaskBuildSetup setup, TAdd add,
                                     std::function<std::int32_t()> ms)
    : request(request), add(std::move(add)), ms(std::move(ms)), setup(std::move(setup)) {}

TJobDocumentBuild::~TJobDocumentBuild() {
    Finish();
}

void TJobDocumentBuild::Start(const std::string& environment) {
    graph = LoadJobGraph(request.PrimaryFilename, environment);

    engines =
        std::make_unique<TBuildEngines>(setup.AgentFolder, setup.BuildID, setup.Cache, add, ms);
    TStartRows start = StartRows(request, setup.LocalCoresLimit, *engines, warnings);
    rows = std::move(start.Rows);

    records::TMonitorEventProjectListPacket projects;
    projects.ms = ms();
    projects.TaskCount = static_cast<std::int32_t>(graph.Tasks.size());
    for (const TJobProject& project : graph.Projects) {
        records::TMonitorEventProjectPacket& entry = projects.List.AddNew();
        entry.Name = project.Name;
        entry.Filename = request.PrimaryFilename;
        entry.TaskCount = project.TaskCount;
    }
    add(projects);

    EmployLocalRows(rows, start.LocalCount, start.Facts, setup.Cache.Enabled, add, ms, employed);
    sampler = StartGraphSampler(request, add, ms);
    events = std::make_unique<TTaskEvents>(TaskEventOptionsFor(request), add, ms,
                                           [](const std::string&) {});
    events->OnRowEmployment(
        [this](std::int32_t index, const TWorkerRow& row, bool on, const std::string& reason) {
            engines->RowEmployment(index, row, on, reason);
        });
    events->SetCacheStatus(
        [this](const TRunningTask& task) { return engines->Cache().Status(task); });
    sink = std::make_unique<TStepSink>(*events);
    // The run stops on errors itself: per task, and for /STOPONERRORS.
    scheduler = std::make_unique<TScheduler>(rows, false, *sink);
    scheduler->SetPolicy(SchedulerPolicyFor(request));
    run = std::make_unique<TJobGraphRun>(graph, *scheduler, engines->Start(*scheduler), executor,
                                         add, ms, environment,
                                         request.HasFlag(records::TBuildFlag::StopOnErrors));
    run->Start(rows.size());
}

std::uint64_t TJobDocumentBuild::Tick(std::uint64_t now) {
    return TickTaskBuild(engines.get(), sampler.get(), scheduler.get(), now);
}

void TJobDocumentBuild::Finish() {
    if (finished) {
        return;
    }
    finished = true;
    if (run) {
        run->Finish();
    }
    if (scheduler) {
        scheduler->Stop("The build has ended.");
    }
    if (engines) {
        engines->Finish();
    }
    // Helper rows too: those employed now.
    UnemployRows(scheduler.get(), employed, rows, add, ms());
}

} // namespace buildsys

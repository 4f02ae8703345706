#pragma once
// What a build run at task level sets up first, a make build and a job document alike:
// this machine's rows and then the helpers' (all of them capped by /MAXCPUS), the
// employ events of this machine's rows, the task events' options and the graph sampler
// of the request; and, while it runs, the tick that samples the graphs.
#include "buildsys/BuildEngines.h"
#include "buildsys/GraphSampler.h"
#include "buildsys/Scheduler.h"
#include "buildsys/TaskEvents.h"
#include "platform/SystemInfo.h"
#include "records/BuildPackets.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace buildsys {

struct TStartRows {
    platform::TMachineFacts Facts; // of this machine
    std::vector<TWorkerRow> Rows;  // this machine's first
    std::int32_t LocalCount = 0;
};

// This machine's rows (its usable cores, lowered by the agent's `localCoresLimit`) and
// the rows of the helpers that `engines` may employ, the whole at most /MAXCPUS.
TStartRows StartRows(const records::TBuildCommandPacket& request,
                     std::optional<std::int64_t> localCoresLimit, TBuildEngines& engines,
                     std::vector<std::string>& warnings);

// The employ event of each of this machine's rows (the first `localCount`), each ready
// at once (its begin and end of initialisation, the end telling whether it caches);
// `employed` counts the rows employed so far, for the build's end when an event fails.
void EmployLocalRows(const std::vector<TWorkerRow>& rows, std::int32_t localCount,
                     const platform::TMachineFacts& facts, bool useBuildCache,
                     const std::function<void(const packets::TPacket&)>& add,
                     const std::function<std::int32_t()>& ms, std::size_t& employed);

TTaskEventOptions TaskEventOptionsFor(const records::TBuildCommandPacket& request);

// The sampler with its graphs defined; none when the request suppresses the graphs.
std::unique_ptr<TGraphSampler>
StartGraphSampler(const records::TBuildCommandPacket& request,
                  const std::function<void(const packets::TPacket&)>& add,
                  const std::function<std::int32_t()>& ms);

// Ticks the engines and samples the graphs when due; returns the tick of the next sample.
std::uint64_t TickTaskBuild(TBuildEngines* engines, TGraphSampler* sampler,
                            const TScheduler* scheduler, std::uint64_t now);

} // namespace buildsys

#pragma once

// The scheduler's side of small guest copies: a copy recorded through Vulkan::Scheduler's
// RecordHostCopy runs on the record thread, in order with the commands around it.

#include "video_core/copy_pool.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"

namespace ZqCopy {

class SchedulerCopyRecorder final : public HostCopyRecorder {
public:
    /// The scheduler outlives the recorder; the recording thread alone calls it.
    explicit SchedulerCopyRecorder(Vulkan::Scheduler& scheduler_) : scheduler{scheduler_} {}

    bool RecordsThroughRecordThread() const override { return scheduler.IsRecordingDeferred(); }

    /// The command holds its own copy of the item.
    void RecordHostCopy(const Item& item) override {
        scheduler.RecordHostCopy([copy = item]() mutable { copy.copy(copy); });
    }

private:
    Vulkan::Scheduler& scheduler;
};

} // namespace ZqCopy

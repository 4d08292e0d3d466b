// How a long job (a restore in the viewer, a paste) shows itself to the user while it runs.
#pragma once

#include <cstdint>

namespace restore {

// A progress display with a way for the user to stop the job.
class IJobProgress {
public:
    virtual ~IJobProgress() = default;
    // Entries and bytes done, of the totals.
    virtual void Update(uint64_t entriesDone, uint64_t entries, uint64_t bytesDone, uint64_t bytes) = 0;
    // True once the user asked to stop.
    virtual bool Cancelled() = 0;
};

}  // namespace restore

// A step's progress: the blocks and bytes counted for its end, and the stall
// limit that stops a data phase the box no longer moves.
#include "UpgradeProcess.h"
#include "link.h"

void CUpgradeProcess::BeginStep(StepKind kind, int chunk, uint64_t bytes) {
    CloseStepCounts();
    step_ = kind;
    stepChunk_ = chunk;
    if (SessionEvents* sink = events_.load()) sink->OnStep({kind, chunk, bytes});
}

bool CUpgradeProcess::IsDataStep(StepKind step) {
    return step == StepKind::Download || step == StepKind::Dump || step == StepKind::Verify ||
           step == StepKind::Backup;
}

bool CUpgradeProcess::StallCheck() {
    if (stalled_) return true;
    const uint32_t limit = stallLimitMs_.load();
    if (limit == 0 || !IsDataStep(step_)) return false;
    const uint32_t now = LibraryTickMs();
    if (!stallArmed_) {
        // Counted from the phase's first look, not from the step's start: the
        // command and the compression before it are not the box's doing.
        stallArmed_ = true;
        lastProgressTick_ = now;
        return false;
    }
    if (now - lastProgressTick_ < limit) return false;
    stalled_ = true;
    return true;
}

void CUpgradeProcess::NoteProgress(uint64_t done) {
    ++stepBlocks_;
    stepBytes_ = done;
    stallArmed_ = true;
    lastProgressTick_ = LibraryTickMs();
}

void CUpgradeProcess::CloseStepCounts() {
    if (step_ == StepKind::Download) lineBytes_ += stepBytes_;
    stepBlocks_ = 0;
    stepBytes_ = 0;
    stallArmed_ = false;
}

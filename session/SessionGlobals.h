// The session's process-wide variables, shared by the driver and its jobs.
// Internal to session/: fronts reach them through CUpgradeProcess.
#pragma once

#include <atomic>
#include <cstdint>

#include "chunk.h"

// Written by the front end, polled by the library on the worker.
extern std::atomic<int32_t> g_cancel;
// The box's chunk table from the last query.
extern ChunkTable g_chunkTable;
// Bytes handed to Transfer in the current upgrade job: what the burn writes.
extern std::atomic<uint32_t> g_burnTotal;

// What upgrade, verify and dump print about a job beyond its status: the plan
// (--dry-run), the chunks that differ (verify), the chunk check of a dump and
// the backups; as text and as JSON (docs/json.md).
#pragma once

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "JobPlan.h"
#include "SessionEvents.h"
#include "chaincheck.h"

namespace cli {

nlohmann::json PlanJson(const JobPlan& plan);
// One line per chunk: box version -> file version, what happens, bytes to send.
void PrintPlan(const JobPlan& plan, FILE* out);

nlohmann::json DifferencesJson(const std::vector<FlashDifference>& differences);
// "chunk 2 (logo) differs at flash 0x00012345: sent 0x5A, read 0xA5 (3 bytes differ)".
std::string DifferenceLine(const FlashDifference& difference, bool upgrade);
// The line of the first difference that fails the verify ("" when none).
std::string FirstDifferenceLine(const ResultEvent& result, bool upgrade);

nlohmann::json ChainChecksJson(const std::vector<ChainChunkCheck>& checks);
nlohmann::json BackupsJson(const std::vector<SavedChunk>& backups);

// A session log line without its framing ("\r\n->Error:...\r\n" -> "...").
std::string PlainLine(const std::string& line);

}  // namespace cli

// Files for an upgrade or a verify, checked against the connected box the way
// the wizard's select page checks them and put into the session's rows.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "sessioncli.h"

namespace cli {

// IMAGE or --chunk files, one of the two: nothing for either ("nothing to
// <verb>: ...") or both (", not both", then ": " and notBothWhy when given)
// is refused. The exit status of a refusal, or nothing.
std::optional<int> CheckImageOrChunks(CliSession& session, const std::string& image,
                                      const std::vector<std::string>& chunks,
                                      const std::string& verb, const std::string& notBothWhy);

// Everything about the files that needs no box, so that a wrong path fails at
// once instead of after a handshake. The exit status of a refusal, or nothing.
std::optional<int> CheckFilesFirst(CliSession& session, const std::string& image,
                                   const std::vector<std::string>& chunks);

// IMAGE for the whole-image row, or every --chunk SEL=FILE for its chunk.
// Returns the exit status of a refusal (its message printed), or nothing with
// the files attached and described in *chosen.
std::optional<int> AttachUpgradeFiles(CliSession& session, const std::string& image,
                                      const std::vector<std::string>& chunks,
                                      nlohmann::json* chosen);

// Connects (the files checked first, before the port is opened), then puts
// the files into the rows of a job in this operate mode with these options.
// The exit status of a refusal or failure, or nothing with *chosen filled.
std::optional<int> ConnectWithFiles(CliSession& session, const std::string& image,
                                    const std::vector<std::string>& chunks, int operateMode,
                                    const JobOptions& options, nlohmann::json* chosen);

}  // namespace cli

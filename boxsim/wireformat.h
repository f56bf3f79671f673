// What the box's boot code reads and writes on the line: packet framing
// constants, the numbers in command lines, and CRCs, shared by both protocol
// generations of the simulated box.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "status.h"

namespace boxsim {

// Packet types and status bytes as they travel.
constexpr uint8_t PKT_COMMAND = 0;
constexpr uint8_t PKT_DATA = 1;
constexpr uint8_t PKT_REQUEST = 2;
constexpr uint8_t PKT_STATUS = 3;
constexpr uint8_t REPLY_ACCEPTED = 0;
constexpr uint8_t REPLY_FAILED = 1;
constexpr uint8_t REPLY_WORKING = 2;
constexpr uint8_t REPLY_EXECUTED = 3;
constexpr uint8_t REPLY_CANCELLED = 4;  // sent by the tool only

constexpr size_t kHeaderSize = 19;
constexpr uint32_t kMaxPacketData = 2044;  // the receiver's 2048-byte area holds data + CRC

constexpr uint32_t kTransferBlock = 1024;
constexpr uint32_t kRawBlock = 1024;

constexpr uint8_t kBlankMarker[8] = {'B', 'L', 'A', 'N', 'K', 'P', 'C', 'K'};

// One packet from the tool, its CRCs checked.
struct Packet {
    uint8_t type = 0;
    uint8_t blank = 0;
    uint32_t seq = 0;
    uint8_t retry = 0;
    uint32_t length = 0;
    std::vector<uint8_t> data;
};

const char* TypeName(uint8_t type);

uint32_t Crc(const uint8_t* p, size_t n);
uint32_t Crc(const std::vector<uint8_t>& v);
// Check of a raw block-header value: CRC over its bytes least significant first.
uint32_t ReversedCrc(uint32_t x);
void AppendBE(std::vector<uint8_t>& v, uint32_t x);

// The words of a command line, split at every blank.
std::vector<std::string> SplitBlanks(const std::string& line);
// Numbers as the tool formats them: plain decimal, no leading zeros or signs
// beyond a minus for "%d".
bool ParseUnsigned(const std::string& t, uint32_t* v);
bool ParseSigned(const std::string& t, int32_t* v);
// The words after the keyword, exactly as many as `values`, each unsigned.
bool ParseArguments(const std::vector<std::string>& words, std::initializer_list<uint32_t*> values);

}  // namespace boxsim

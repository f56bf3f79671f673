// Protocol 2.0 (raw mode): text commands on the command line, answered with
// "O" / "E" or raw bytes; raw transfers in 1 KiB blocks with a CRC each; the
// stream dump and the block dump (with checked headers from version 0x21).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "boxcore.h"

namespace boxsim {

class Protocol20 {
  public:
    explicit Protocol20(BoxCore& core);

    // No phase: the next byte is typed at the command line.
    void Reset() { phase_ = Phase::kNone; }
    // False when the byte belongs to the command line instead.
    bool Byte(uint8_t b);
    // A command line typed in raw mode.
    void Command(const std::string& line);

  private:
    enum class Phase { kNone, kTransfer, kStreamDump, kBlockDump, kBurn };
    enum class DumpStep { kAwaitH, kAwaitG, kAwaitAnswer };
    struct TransferState {
        uint32_t length = 0;
        std::vector<uint8_t> data;   // checked blocks so far
        std::vector<uint8_t> block;  // the block arriving, CRC included
        uint32_t blockNo = 0;
    };
    struct DumpState {
        uint32_t start = 0;
        uint32_t total = 0;
        uint32_t blocks = 0;
        DumpStep step = DumpStep::kAwaitH;
        std::vector<uint8_t> answer;
        uint32_t index = 0;
    };

    void Ack(bool ok) { core_.out.EmitByte(ok ? 'O' : 'E'); }
    void Malformed(const std::string& line);
    void VersionList();
    void Address(const std::vector<std::string>& t, const std::string& line);
    void Move(const std::vector<std::string>& t, const std::string& line);
    void TransferRaw(const std::vector<std::string>& t, const std::string& line);
    void Burn();
    void StreamDump();
    void BlockDump(const std::vector<std::string>& t, const std::string& line);

    void TransferByte(uint8_t b);
    void StreamStart(uint8_t b);
    void DumpByte(uint8_t b);
    uint32_t BlockSize(uint32_t index) const;
    void DumpHeader();
    void DumpData();
    void DumpAnswer();

    BoxCore& core_;
    const uint32_t marker_;  // raw version marker in effect, 0 for none
    Phase phase_ = Phase::kNone;
    TransferState xfer_;
    DumpState dump_;
    uint64_t burnEndAt_ = 0;
};

}  // namespace boxsim

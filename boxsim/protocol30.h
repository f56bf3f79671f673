// Protocol 3.0 (packet mode): commands in packets with a sequence number and a
// resend counter, answered by status or data packets; transfer and dump data
// phases in 1 KiB blocks; a burn that reports progress while it runs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "boxcore.h"
#include "packetreceiver.h"
#include "wireformat.h"

namespace boxsim {

class Protocol30 {
  public:
    explicit Protocol30(BoxCore& core);

    // A new session: no command seen, no phase.
    void Reset();
    // Back at the command line: a data phase or a packet begun is dropped.
    void Leave();
    // False when the byte belongs to the command line instead.
    bool Byte(uint8_t b, uint64_t gap);

  private:
    enum class Phase { kNone, kTransfer, kDump, kBurn };
    struct Reply {
        uint8_t type = PKT_STATUS;
        std::vector<uint8_t> data;
    };
    // The command being answered: its sequence number, resend counter and text.
    struct Command {
        std::string line;  // without "\r"
        std::string text;  // as sent
        uint32_t seq = 0;
        uint8_t retry = 0;
    };
    // Sequence discipline, and the answer of the last command carried out so
    // that a resend of it is answered again, not repeated.
    struct Discipline {
        bool haveSeq = false;
        uint32_t lastSeq = 0;
        uint8_t lastRetry = 0;
        bool haveExecuted = false;
        uint32_t executedSeq = 0;
        std::string executedText;
        Reply executedReply;
    };
    struct DataPhase {
        Phase kind = Phase::kNone;
        bool done = false;
        uint32_t seq = 0;
        uint8_t retry = 0;
        std::string command;
    };
    struct TransferState {
        uint32_t length = 0;  // bytes on the line
        uint32_t uncompressed = 0;
        bool compressed = false;
        uint32_t held = 0;  // last block index taken
        std::vector<uint8_t> data;
    };
    struct DumpState {
        uint32_t start = 0;
        uint32_t total = 0;
        uint32_t blocks = 0;
        int64_t lastServed = -1;
    };
    struct BurnState {
        uint64_t endAt = 0;
        bool failed = false;
    };

    void HandlePacket(const Packet& p);
    bool PhaseOpen() const;
    void StartPhase(Phase kind, const Command& c);

    // Commands.
    void CommandPacket(const Packet& p);
    bool CheckSequence(const Packet& p);
    void AnswerResend(const Packet& p, const std::string& text);
    void Execute(const Command& c);
    void Answer(const Reply& r, const Command& c);
    void Accept(const Command& c);
    void Fail(uint32_t code, const Command& c);
    void Malformed(const Command& c);
    void Version(const Command& c);
    void Chunk(const Command& c);
    void Address(const Command& c, const std::vector<std::string>& t);
    void Move(const Command& c, const std::vector<std::string>& t);
    void Transfer(const Command& c, const std::vector<std::string>& t);
    void Dump(const Command& c, const std::vector<std::string>& t);
    void Burn(const Command& c);
    uint64_t BurnProgress(const Command& c, uint64_t t);
    void Reboot(const Command& c);

    // Data phases.
    void TransferPacket(const Packet& p);
    void AckHeld(uint32_t seq, uint8_t retry, bool corrupt);
    bool FinishTransfer(std::string* why);
    void DumpPacket(const Packet& p);

    BoxCore& core_;
    PacketReceiver receiver_;
    const uint32_t dumpBlockSize_;
    Discipline discipline_;
    DataPhase phase_;
    TransferState xfer_;
    DumpState dump_;
    BurnState burn_;
};

}  // namespace boxsim

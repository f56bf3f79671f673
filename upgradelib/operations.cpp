/*
 * Routes each box operation to its packet or raw implementation by the protocol version stored in
 * the library state. Nothing is chosen per call by the caller, so Handshake or SetProtocolVersion
 * must have run first for packets to be used.
 */
#include "operations.h"

#include <vector>

#include "compress.h"
#include "link.h"
#include "packetcommands.h"
#include "rawcommands.h"
#include "status.h"

namespace {

// Protocol 3.0 and up speaks packets; everything below (and the initial 0) is raw.
constexpr uint32_t kPacketProtocolFrom = 0x30;

// The initial 0 and 0x20 choose raw commands; 0x30 and up choose packets.
bool PacketProtocol() {
    return GetLibraryProtocolVersion() >= kPacketProtocolFrom;
}

}  // namespace

// The packet path needs two exchanges, and it asks for the chunk list only after the version query
// succeeds. The raw path fills both in one call.
UpgradeStatus QueryVersionAndChunks(int& version, ChunkTable& table) {
    if (!PacketProtocol()) return RawGetVersion(version, table);
    const UpgradeStatus result = PacketGetVersion(version);
    if (result != STATUS_SUCCESS) return result;
    return PacketGetChunks(table);
}

UpgradeStatus SetAddress(uint32_t address) {
    return PacketProtocol() ? PacketSetAddress(address) : RawSetAddress(address);
}

UpgradeStatus MoveChunk(uint32_t id, uint32_t offset) {
    return PacketProtocol() ? PacketMove(id, offset) : RawMove(id, offset);
}

UpgradeStatus Transfer(uint8_t* data, int32_t length, ProgressCallback progress,
                       CancelCallback cancel) {
    return PacketProtocol() ? PacketTransfer(data, length, progress, cancel)
                            : RawTransfer(data, length, progress, cancel);
}

// A negative length gives 0. The raw protocol, or a zero length, gives the length itself.
// CompressForTransfer takes a writable buffer, so it works on a copy and the caller's const data
// is left as it was. A failed compression counts as an uncompressed send of length bytes.
int64_t TransferLineBytes(const uint8_t* data, int32_t length) {
    if (!PacketProtocol() || length <= 0) return length < 0 ? 0 : length;
    std::vector<uint8_t> copy(data, data + length);
    int32_t compressed = length;
    if (CompressForTransfer(copy.data(), length, compressed) != STATUS_SUCCESS) return length;
    return compressed;
}

UpgradeStatus Burn(uint32_t total, ProgressCallback progress) {
    return PacketProtocol() ? PacketBurn(total, progress) : RawBurn(total, progress);
}

UpgradeStatus Dump(uint8_t* buffer, size_t capacity, int32_t& total, ProgressCallback progress,
                   CancelCallback cancel, uint32_t start, uint32_t length) {
    return PacketProtocol() ? PacketDump(buffer, capacity, total, progress, cancel, start, length)
                            : RawDump(buffer, capacity, total, progress, cancel, start, length);
}

UpgradeStatus Reboot() {
    return PacketProtocol() ? PacketReboot() : RawReboot();
}

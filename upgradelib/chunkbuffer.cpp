/*
 * Frames one chunk's data for writing. BeginChunkBuffer is called first and returns how many
 * header bytes it placed ahead of the data. FinishChunkBuffer is called once dataLength data bytes
 * follow; it patches the header offset, stamps a bootloader header, or sets the length and CRC
 * over the bytes from kHeaderCoveredFrom to the data end.
 */
#include "chunkbuffer.h"

#include "crc32.h"
#include "types.h"

uint32_t BeginChunkBuffer(const ChunkInfo& chunk, bool fileHasHeader, uint8_t* buffer) {
    if (fileHasHeader || ChunkTypeOf(chunk.id) == CHUNK_BOOTLOADER) return 0;
    BuildChunkHeader(chunk, buffer);
    return kChunkHeaderSize;
}

void FinishChunkBuffer(const ChunkInfo& chunk, bool fileHasHeader, uint32_t dataLength,
                       uint8_t* buffer) {
    if (fileHasHeader) {
        PutUint32BE(buffer + kHeaderOffsetAt, chunk.offset);
        return;
    }
    if (ChunkTypeOf(chunk.id) == CHUNK_BOOTLOADER) {
        StampChunkHeader(chunk, buffer);
        return;
    }
    if (chunk.crc == kNoCrcMarker) return;
    // With 1000 data bytes, this covers 1000 + 128 - kHeaderCoveredFrom bytes.
    const uint32_t covered = dataLength + kChunkHeaderSize - kHeaderCoveredFrom;
    PutUint32BE(buffer + kHeaderLengthAt, covered);
    PutUint32BE(buffer + kHeaderCrcAt, Crc32(kCrcStart, buffer + kHeaderCoveredFrom, covered));
}

// Firmware image files: the one validation of a chain of chunks (ids, sizes,
// bounds, CRCs), with the reason when it fails, and what is read from an image.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "chunk.h"

// True when the file is a chunk image of at least two chunks that passes every
// check of InspectImageFile.
bool ValidateImageFile(const char* path);
// The chain only (header bounds and the id rule), at most 16 records; false when broken.
bool ReadImageHeaders(const char* path, ChunkTable& table);
// The same walk without the 16-record limit, for checks that must see every header.
bool ReadAllImageHeaders(const char* path, std::vector<ChunkInfo>& headers);
// Validates the chain (one chunk is enough) and locates the last chunk with wantedId:
// position of its header and the bytes to send for it. Copies header bytes 32..47 of
// every boot loader chunk into bootVersion16.
bool FindImageChunk(const char* path, uint32_t wantedId, uint32_t& position, uint32_t& size,
                    uint8_t* bootVersion16);
// True when the file starts as a chain of two chunk headers: the first one's offset
// (128 bytes up to 4 MiB) leads to a second header inside the file that keeps the id
// rule. Such a file is meant as an image, whether or not it validates.
bool LooksLikeImageFile(const char* path);

// The validation walk with its reasons, for refusals and tools that explain them.
struct ImageChunkReport {
    uint32_t index;
    uint64_t position;  // file position of the header
    uint32_t id, length, offset, crc;
    std::string name, version, time;
    uint64_t size;    // chunk size, computed wide
    bool crcChecked;  // false for "NCRC"
    bool crcOk;
};
struct ImageReport {
    bool valid = false;
    std::string error;  // which check failed, at which chunk and file offset
    std::vector<ImageChunkReport> chunks;
    bool truncated = false;  // more than 16 chunks: only tools show the rest
    int failedChunk = -1;    // index of the chunk a check failed at (-1: none, or no chunk)
    uint64_t fileSize = 0;
    bool unreadable = false;  // the file could not be opened or read: nothing was checked
};
ImageReport InspectImageFile(const std::string& path);
// The same validation of an image already in memory (what a job is about to send).
ImageReport InspectImageBytes(const uint8_t* data, size_t size);

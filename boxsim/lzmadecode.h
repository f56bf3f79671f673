// The box's decoder for "transfer -z": a .lzma stream (13-byte header with
// the known size, no end marker) into exactly the announced bytes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace boxsim {

// False with *why when the stream is short, announces another size than
// `expected`, or does not decode to exactly `expected` bytes.
bool DecodeLzmaAlone(const std::vector<uint8_t>& in, uint32_t expected, std::vector<uint8_t>* out,
                     std::string* why);

}  // namespace boxsim

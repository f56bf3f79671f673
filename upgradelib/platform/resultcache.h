// Results of an expensive, deterministic transform of a byte string (the LZMA
// stream of a transfer), kept in files so that processes transforming the
// same bytes do it once: eight ports flashing one image, or box after box,
// compress it once. The first process computes under a lock on the entry; the
// others wait for the lock and read. An entry holds its input, compared whole
// on every hit, so a lookup can never return another input's result. Any
// failure of the cache (no directory, a full disk) only means computing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace platform {

// $XDG_CACHE_HOME/stbupgrade, else ~/.cache/stbupgrade; empty when neither is known.
std::string UserCacheDirectory();

class ResultCache {
  public:
    // dir is created (mode 0700) on first use; empty: every lookup computes.
    explicit ResultCache(std::string dir) : dir_(std::move(dir)) {}

    // compute fills *out and returns true, or returns false when the transform
    // gives nothing (a stream that would not be shorter); that answer is kept
    // too. kind names the transform and its settings: a change of either is a
    // different entry. Returns what compute returned, now or earlier.
    bool Get(const std::string& kind, const uint8_t* in, size_t length,
             const std::function<bool(std::vector<uint8_t>*)>& compute,
             std::vector<uint8_t>* out) const;

  private:
    std::string dir_;
};

}  // namespace platform

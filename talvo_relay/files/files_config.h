#pragma once
// The file store's limits. The relay host builds one at start from the bytes
// its limits leave for file spaces (`forBudget`).

#include <algorithm>
#include <cstdint>
#include <set>
#include <string>

namespace talvo_relay {

struct FilesConfig {
  std::int64_t maxFile = 50'004'194'304;             // largest declared size of one upload
  std::int64_t quota = 0;                            // bytes one space may hold
  std::int64_t poolQuota = 256'000'000'000;          // bytes the pooled spaces share
  std::set<std::string> pooled;                      // spaces that share poolQuota
  std::int64_t serverBytes = 0;                      // bytes the whole store may hold
  std::int64_t spacesPerDevice = 20;                 // spaces one identity may have made
  std::int64_t idleDays = 90;                        // unused days before a space is removed
  std::int64_t opsPerMinute = 600;                   // signed requests per identity and minute
  std::int64_t maxPiece = 8'388'608;                 // largest piece of an upload
  std::int64_t maxOp = 32'768;                       // largest log operation
  std::int64_t maxLogLines = 20'000;                 // lines one log may hold
  std::int64_t maxLogBytes = 16'777'216;             // bytes one log may hold
  std::int64_t spacesPerAddressDay = 20;             // spaces made from one address per UTC day
  std::int64_t inFlightPerAddress = 60'000'000'000;  // bytes still to come per address
  std::int64_t filesPerSpace = 10'000;               // uploads one space may hold
  std::int64_t maxSpaces = 100'000;                  // spaces the store may hold
  std::int64_t partHours = 24;                       // hours before an unfinished upload is dropped
  std::int64_t writebackEvery = 2'097'152;           // upload bytes after which the disk is asked to start
  std::int64_t replayEntries = 100'000;              // signed requests remembered against replays

  std::int64_t idleLifeMs() const { return idleDays * 86'400'000; }
  std::int64_t partLifeMs() const { return partHours * 3'600'000; }

  // The limits the relay host passes for a budget of bytes.
  static FilesConfig forBudget(std::int64_t budget) {
    FilesConfig c;
    c.maxFile = std::min<std::int64_t>(budget, 50'004'194'304);
    c.quota = budget;
    c.serverBytes = budget;
    return c;
  }
};

}  // namespace talvo_relay

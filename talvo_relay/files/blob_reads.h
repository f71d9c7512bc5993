#pragma once
// Reads of finished uploads: whole or one byte range, streamed from the file
// in bounded pieces, each sent once the one before it is out; a placed
// upload is read chunk by chunk. One per store; it reaches the spaces'
// files through SpaceSide.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "talvo_relay/base/file_io.h"
#include "talvo_relay/files/store_side.h"

namespace talvo_relay {

class HttpExchange;
class MeterWaits;
class RequestSteps;
class Traffic;

class BlobReads {
 public:
  using SpacePtr = SpaceSide::SpacePtr;

  // `traffic` may be null: nothing is then metered.
  BlobReads(const SpaceSide& store, const RequestSteps& steps, MeterWaits& waits, FileIo& io, Traffic* traffic)
      : _store(store), _steps(steps), _waits(waits), _io(io), _traffic(traffic) {}
  BlobReads(const BlobReads&) = delete;
  BlobReads& operator=(const BlobReads&) = delete;

  // GET or HEAD of an upload.
  void readBlob(const std::shared_ptr<HttpExchange>& ex, const SpacePtr& s, const files_detail::Blob& b);
  // A placed chunk's bytes when this relay holds them whole.
  std::optional<std::string> fetchChunk(const files_detail::Space& s, const files_detail::Chunk& c) const;

 private:
  struct ReadJob;
  void sendOn(const std::shared_ptr<HttpExchange>& ex, const std::shared_ptr<ReadJob>& job);
  void readPlaced(const std::shared_ptr<HttpExchange>& ex, const SpacePtr& s, const files_detail::Blob& b,
                  std::int64_t start, std::int64_t end);

  const SpaceSide& _store;
  const RequestSteps& _steps;
  MeterWaits& _waits;
  FileIo& _io;
  Traffic* _traffic;
};

}  // namespace talvo_relay

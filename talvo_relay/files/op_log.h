#pragma once
// The operation log of a space ("log.jsonl"): compare-and-swap appends and
// paged reads, and the two HTTP routes on it. One per store; it reaches the
// spaces' records through SpaceSide and the request checks through
// SignedSide.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "talvo_relay/base/alive.h"
#include "talvo_relay/base/file_io.h"
#include "talvo_relay/files/store_side.h"

namespace talvo_relay {

class HttpExchange;
class RequestSteps;

class OpLog {
 public:
  using Space = SpaceSide::Space;
  using SpacePtr = SpaceSide::SpacePtr;

  // Log reads that may run at once in the whole store.
  static constexpr int kMostReaders = 4;

  OpLog(SpaceSide& store, SignedSide& signing, const RequestSteps& steps, FileIo& io)
      : _store(store), _signing(signing), _steps(steps), _io(io) {}
  OpLog(const OpLog&) = delete;
  OpLog& operator=(const OpLog&) = delete;

  // One append (CAS against `after` when given) and one page.
  struct Answer {
    int status = 200;
    std::string body;  // JSON text
    bool refund = false;
  };
  Answer appendLine(const SpacePtr& s, const files_detail::Who& who, std::string_view op,
                    const std::optional<std::string>& after);
  struct Page {
    std::vector<std::string> lines;
    bool more = false;
  };
  Page readPage(Space& s, std::int64_t after);
  static std::vector<std::int64_t> marksOf(const std::filesystem::path& log, FileIo& io);
  static std::string pageText(const Page& page, std::int64_t seq);

  // POST and GET of ".../log".
  void post(const std::shared_ptr<HttpExchange>& ex, const SpacePtr& s);
  void get(const std::shared_ptr<HttpExchange>& ex, const SpacePtr& s);

 private:
  SpaceSide& _store;
  SignedSide& _signing;
  const RequestSteps& _steps;
  FileIo& _io;
  int _readers = 0;
  // Answers still being sent hold a weak reference.
  Alive _alive;
};

}  // namespace talvo_relay

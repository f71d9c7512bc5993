/*
 * Takes home records into the home book, and the moves inside them into the move book, spending
 * signature checks as late as it can. `take` first hands on an embedded move, then answers for
 * records already held, then reads the record without its signature, and only after the counters
 * allow it reads it in full. Records and moves draw on the same per-source hour count and the same
 * count for all sources.
 */
#include "talvo_relay/federation/record_gifts.h"

#include "talvo_relay/base/loop.h"
#include "talvo_relay/crypto/base64.h"
#include "talvo_relay/federation/fed_run.h"
#include "talvo_relay/federation/home_book.h"
#include "talvo_relay/federation/moves.h"

namespace talvo_relay {

std::string RecordGifts::take(const FedJson& record, const std::string& source, bool byOwner,
                              std::optional<std::int64_t> perHourGiven, const std::string& place) {
  if (!record.is_object()) return std::string(HomeRecord::kShape);
  const std::int64_t perHour = perHourGiven.value_or(kPerHourNoUrl);
  const std::int64_t now = _loop.nowMs();
  const std::string* a = stringAt(record, "a");
  auto m = record.find("m");
  // Only a move whose "o" is the record's own "a" is looked at. Its outcome never changes the
  // answer given for the record.
  if (m != record.end() && m->is_object() && a && stringAt(*m, "o") && *stringAt(*m, "o") == *a) {
    takeMove(*m, source, perHour);
  }
  // A record the book holds already.
  const std::string* s = stringAt(record, "s");
  const auto nAt = record.find("n");
  const auto n =
      nAt != record.end() && nAt->is_number_integer() ? std::optional(nAt->get<std::int64_t>()) : std::nullopt;
  // The bound of 128 characters keeps a long "s" from being decoded here, before any count is
  // charged.
  if (a && n && s && s->size() <= 128) {
    if (auto sig = bytesOfBase64(*s); sig && _homes.holds(*a, *n, *sig)) {
      // The owner posting its record again costs no signature check.
      if (byOwner && *a == source) {
        if (!_homes.mayAddOwn(*a, place)) return std::string(fed_words::kBusy);
        if (auto held = _homes.of(*a)) {
          _homes.keep(*held, true, place);
          _fed.homesChanged();
        }
      }
      return "held";
    }
  }
  auto shape = HomeRecord::read(record, now, false);
  if (!shape.second) return *shape.first;
  if (shape.second->t() > now + HomeRecord::kAheadMs) return std::string(HomeRecord::kFuture);
  const bool own = byOwner && shape.second->a() == source;
  // An own post goes on even when it is no newer than the held record, so that `keep` still hears
  // of it as the owner's.
  if (auto held = _homes.of(shape.second->a()); held && !shape.second->newerThan(*held) && !own) return "held";
  // Before any signature is checked: a place past its share brings in no
  // more own records, however many accounts it makes.
  if (own && !_homes.mayAddOwn(source, place)) return std::string(fed_words::kBusy);
  Checks& checks = _checks.use(source);
  if (!checks.inHour.take(now, kHourMs, perHour)) return std::string(fed_words::kBusy);
  // A source at 600 an hour gets 5 checks a second, and one at 6000 gets 10.
  const std::int64_t perSecond = perHour <= 600 ? 5 : 10;
  if (!checks.inSecond.take(now, 1000, perSecond)) {
    // No check will run, so the hour's count is given back; each later refusal undoes the counts
    // taken before it.
    checks.inHour.back();
    return std::string(fed_words::kBusy);
  }
  if (!_checksNow.take(now, 1000, kChecksPerSecond)) {
    checks.inHour.back();
    checks.inSecond.back();
    return std::string(fed_words::kBusy);
  }
  auto full = HomeRecord::read(record, now, true);
  if (!full.second) return *full.first;
  const bool kept = _homes.keep(*full.second, own, place);
  _fed.homesChanged();
  return kept ? "kept" : "held";
}

void RecordGifts::takeMove(const FedJson& statement, const std::string& source, std::int64_t perHour) {
  if (!_fed.moveBook()) return;
  const std::string* o = stringAt(statement, "o");
  if (!o) return;
  // A statement already known, as the move or as its contest, returns before any count is charged.
  if (const MoveEntry* entry = _fed.moveBook()->of(*o)) {
    if (entry->move.sameAs(statement) || (entry->contest && entry->contest->sameAs(statement))) return;
  }
  const std::int64_t now = _loop.nowMs();
  Checks& checks = _checks.use(source);
  // This is the count `take` uses too: a gift with both a new move and a new record costs two, so
  // at 600 an hour 300 such gifts use it up. There is no per-second count for the source here.
  if (!checks.inHour.take(now, kHourMs, perHour)) return;
  if (!_checksNow.take(now, 1000, kChecksPerSecond)) {
    checks.inHour.back();
    return;
  }
  _fed.moveBook()->take(statement);
}

void RecordGifts::purge(std::int64_t now) {
  _checks.eraseIf([now](const std::string&, const Checks& c) { return c.inHour.over(now, kHourMs); });
}

}  // namespace talvo_relay

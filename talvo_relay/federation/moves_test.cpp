/*
 * Drives the book of moves through its public calls and checks the verdicts, the changes told to
 * listeners, the entries and the file on disk. Signed statements made from test keys go in through
 * take and merge. Time comes from a manual loop, so contest windows, settling and delayed saves
 * are reached by advancing it rather than by waiting. Most cases share the fixture's book and its
 * record of told changes. Cases about bounds, write failures or reloading build a second book
 * beside it, sometimes on the same folder.
 */
#include "talvo_relay/federation/moves.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "talvo_relay/base/log.h"
#include "talvo_relay/federation/fed_test_util.h"
#include "talvo_relay/base/manual_loop.h"
#include "tests/util/faulty_file_io_test_util.h"
#include "tests/util/temp_dir_test_util.h"

namespace talvo_relay {
namespace TALVO_UNIT {

using talvo_test::moveValue;
using talvo_test::TempDir;
using talvo_test::TestKey;

// 24 * 60 * 60 * 1000 ms, equal to Moves::kContestMs, so waits of kDay - 1 and kDay fall on either
// side of the contest window.
constexpr std::int64_t kDay = 86'400'000;
using Taken = std::pair<MoveEntry*, MoveTake>;

// One listener call reduced to the entry's old id and the change. The defaulted comparison lets
// whole sequences be checked with a single EXPECT_EQ.
struct Told {
  std::string old;
  MoveChange change;
  bool operator==(const Told&) const = default;
};

// The book holds references to the loop and the worker, so both are declared before it and are
// destroyed after it. Keep that order when adding members.
class MovesTest : public ::testing::Test {
 protected:
  MovesTest() {
    // Releasing the returned handle leaves the listener in place after this statement, so it
    // records changes for the whole test.
    book.listeners.add([this](MoveEntry& e, MoveChange c) { told.push_back({e.move.o(), c}); }).release();
  }

  // Signs at the loop's current time: two calls for the same pair of keys give different
  // statements once the loop has advanced.
  FedJson move(const TestKey& from, const TestKey& to) { return moveValue(from, to, loop.nowMs()); }

  ManualLoop loop{talvo_test::kCaseNow};
  TempDir dir;
  Worker worker;
  // Uses the real file layer in the temporary folder, but nothing reaches disk until a test calls
  // save or saveSoon.
  Moves book{loop, dir.path(), Moves::kMaxEntries, talvo_relay::realFileIo(), worker};
  std::vector<Told> told;
  TestKey a{"a"}, b{"b"}, c{"c"}, d{"d"};
};

TEST_F(MovesTest, FreshThenRepeatsTellNothing) {
  FedJson first = move(a, b);
  auto [entry, verdict] = book.take(first);
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(verdict, MoveTake::fresh);
  EXPECT_EQ(entry->at, loop.nowMs());
  EXPECT_FALSE(entry->listed);
  EXPECT_EQ(told, (std::vector<Told>{{a.id, MoveChange::taken}}));
  EXPECT_TRUE(book.retired(a.id));
  EXPECT_FALSE(book.retired(b.id));
  EXPECT_EQ(*book.statementOf(a.id), entry->move.map());

  // Comparing the pair also checks the address: a repeat hands back the entry already held, not a
  // new one.
  EXPECT_EQ(book.take(first), std::pair(entry, MoveTake::repeat));
  // Signed again with another time: the same move, the entry keeps the first.
  loop.advance(5000);
  EXPECT_EQ(book.take(move(a, b)), std::pair(entry, MoveTake::repeat));
  EXPECT_TRUE(entry->move.sameAs(first));
  // Still only the first take: repeats tell listeners nothing.
  EXPECT_EQ(told.size(), 1u);
}

// The window is half open. A contest 86,399,999 ms after the entry is filed as contested, and one
// at exactly 86,400,000 ms is late.
TEST_F(MovesTest, ContestWindowOnTheManualLoop) {
  for (std::int64_t wait : {kDay - 1, kDay}) {
    SCOPED_TRACE(wait);
    ManualLoop clock(talvo_test::kCaseNow);
    // Each round needs its own clock and an empty book, since a contest filed in the first round
    // would change the verdict in the second.
    Moves fresh(clock, std::nullopt, Moves::kMaxEntries, talvo_relay::realFileIo(), worker);
    ASSERT_EQ(fresh.take(moveValue(a, b, clock.nowMs())).second, MoveTake::fresh);
    clock.advance(wait);
    auto [entry, verdict] = fresh.take(moveValue(a, c, clock.nowMs()));
    EXPECT_EQ(verdict, wait < kDay ? MoveTake::contested : MoveTake::late);
    // A late contest still returns the entry, but leaves its contest empty.
    EXPECT_EQ(entry->contest.has_value(), wait < kDay);
    if (entry->contest) {
      EXPECT_EQ(entry->contest->n(), c.id);
      EXPECT_EQ(entry->contestAt, clock.nowMs());
      EXPECT_FALSE(entry->contestListed);
    }
  }
}

TEST_F(MovesTest, ContestThenTakenAndRepeats) {
  book.take(move(a, b));
  loop.advance(1000);
  EXPECT_EQ(book.take(move(a, c)).second, MoveTake::contested);
  EXPECT_EQ(told.back(), (Told{a.id, MoveChange::contested}));
  EXPECT_EQ(book.take(move(a, d)).second, MoveTake::taken);
  loop.advance(10 * kDay);
  // Ten days on, the answer is still taken and not late: once a contest is held, a third new id is
  // judged by that contest and not by the window.
  EXPECT_EQ(book.take(move(a, d)).second, MoveTake::taken);
  // The contest's new id again is a repeat, however it was signed.
  EXPECT_EQ(book.take(move(a, c)).second, MoveTake::repeat);
  // One taken and one contested; the refused third claim and the repeat add nothing.
  EXPECT_EQ(told.size(), 2u);
  const MoveEntry* entry = book.of(a.id);
  EXPECT_TRUE(entry->frozen());
  // The accepted claimant comes first and the contesting one second, whatever their ids are.
  EXPECT_EQ(entry->claimants(), (std::vector<std::string>{b.id, c.id}));
}

TEST_F(MovesTest, BadStatementsGiveTheEntryOrNothing) {
  FedJson broken = move(a, b);
  broken["t"] = loop.nowMs() + 1;  // no longer what was signed
  // No entry exists for the old id yet, so a bad statement comes back with a null pointer. Callers
  // must check the pointer before using it.
  EXPECT_EQ(book.take(broken), Taken(nullptr, MoveTake::bad));
  EXPECT_EQ(book.take(FedJson("no")), Taken(nullptr, MoveTake::bad));
  auto [entry, verdict] = book.take(move(a, b));
  ASSERT_EQ(verdict, MoveTake::fresh);
  FedJson brokenContest = move(a, c);
  // The signature comes from a statement naming d, so it does not fit this one, which names c.
  brokenContest["sn"] = move(a, d)["sn"];
  // With an entry already held for the old id, bad comes with that entry, which is left unchanged.
  EXPECT_EQ(book.take(brokenContest), std::pair(entry, MoveTake::bad));
  EXPECT_FALSE(entry->contest);
}

// A listener may read the book, change the entry, save and add further listeners while a change is
// being told.
TEST_F(MovesTest, ListenersSeeACopyOfTheListAndMayCallBack) {
  int lateCalls = 0;
  std::string followed;
  auto first = book.listeners.add([&](MoveEntry& e, MoveChange) {
    // b has not moved, so following it gives b itself, and that becomes the holder.
    e.holder = book.follow(e.move.n());
    followed = *e.holder;
    // Save writes only when there are changes, so the file checked below exists only if the book
    // counts the new entry as a change before it tells listeners.
    book.save();
    // Added during the call, this listener must not hear the change now being told, so lateCalls
    // stays at 0.
    book.listeners.add([&](MoveEntry&, MoveChange) { ++lateCalls; }).release();
  });
  book.take(move(a, b));
  EXPECT_EQ(lateCalls, 0);
  EXPECT_EQ(followed, b.id);
  EXPECT_EQ(book.of(a.id)->holder, b.id);
  EXPECT_TRUE(std::filesystem::exists(dir / "moves.json"));
}

// With kept false, the sender's times, listing, denial and releases are ignored, and the
// statements are judged as if they had just arrived.
TEST_F(MovesTest, MergeFromARelayNotKeptTakesOnlyTheStatements) {
  FedJson sent = FedJson::object();
  sent["move"] = move(a, b);
  sent["listed"] = true;
  sent["at"] = loop.nowMs() - 5 * kDay;
  sent["wasnt"] = "";
  sent["released"] = FedJson::array({b.id});
  EXPECT_TRUE(book.merge(sent, false));
  const MoveEntry* entry = book.of(a.id);
  ASSERT_NE(entry, nullptr);
  // The entry is dated by this book's clock, not by the five days ago that was sent.
  EXPECT_EQ(entry->at, loop.nowMs());
  EXPECT_FALSE(entry->listed);
  EXPECT_FALSE(entry->wasnt);
  EXPECT_TRUE(entry->released.empty());
  EXPECT_EQ(told, (std::vector<Told>{{a.id, MoveChange::taken}}));
  EXPECT_FALSE(book.merge(sent, false));
  EXPECT_FALSE(book.merge(FedJson::array(), false));
  EXPECT_FALSE(book.merge(FedJson::array(), true));

  sent["contest"] = move(a, c);
  // Accepted because the window runs from the local filing time. Had the sent time been used, the
  // contest would be five days after the entry and so too late.
  EXPECT_TRUE(book.merge(sent, false));
  EXPECT_EQ(told.back(), (Told{a.id, MoveChange::contested}));
}

// With kept true, the sender's times and flags are taken over, and each later merge adds only what
// the entry lacks. A merge returns true just when something changed.
TEST_F(MovesTest, MergeFromAKeptRelay) {
  const std::int64_t now = loop.nowMs();
  FedJson sent = FedJson::object();
  sent["move"] = move(a, b);
  sent["listed"] = true;
  sent["at"] = now - 3 * kDay;
  ASSERT_TRUE(book.merge(sent, true));
  MoveEntry* entry = book.of(a.id);
  EXPECT_EQ(entry->at, now - 3 * kDay);
  EXPECT_TRUE(entry->listed);
  EXPECT_EQ(told.back(), (Told{a.id, MoveChange::taken}));
  EXPECT_FALSE(book.merge(sent, true));  // nothing new

  // A contest three days late is still taken from a kept relay.
  FedJson contest = sent;
  contest["contest"] = move(a, c);
  contest["contestListed"] = true;
  // Two days after the entry's own time, which is past the contest window, and the sent time is
  // stored as it stands.
  contest["contestAt"] = now - kDay;
  ASSERT_TRUE(book.merge(contest, true));
  EXPECT_EQ(entry->contest->n(), c.id);
  EXPECT_TRUE(entry->contestListed);
  EXPECT_EQ(entry->contestAt, now - kDay);
  EXPECT_EQ(told.back(), (Told{a.id, MoveChange::contested}));

  // A contest naming another old id, or the move's own new id, spoils the value.
  FedJson mixed = sent;
  mixed["contest"] = move(c, d);
  EXPECT_FALSE(book.merge(mixed, true));
  FedJson same = sent;
  same["contest"] = sent["move"];
  EXPECT_FALSE(book.merge(same, true));

  // Releasing the contest's claimant narrows the entry to one.
  FedJson release = sent;
  // Only c is a claimant here. d claims nothing and 5 is not a string, so neither is recorded.
  release["released"] = FedJson::array({c.id, d.id, 5});
  ASSERT_TRUE(book.merge(release, true));
  EXPECT_EQ(told.back(), (Told{a.id, MoveChange::released}));
  EXPECT_EQ(entry->released, std::vector<std::string>{c.id});
  // With c released, b is the one claimant left, so the entry thaws and follow can pass through it
  // again.
  EXPECT_FALSE(entry->frozen());
  EXPECT_EQ(book.follow(a.id), b.id);
  EXPECT_FALSE(book.merge(release, true));

  // A denial, once.
  FedJson denial = sent;
  // An empty string still counts as a denial; only an absent value means there is none. Listeners
  // hear it as contested.
  denial["wasnt"] = "";
  denial["wasntAt"] = now - 2;
  ASSERT_TRUE(book.merge(denial, true));
  EXPECT_EQ(entry->wasnt, "");
  EXPECT_EQ(entry->wasntAt, now - 2);
  EXPECT_EQ(told.back(), (Told{a.id, MoveChange::contested}));
  // The first denial stands: one with another value changes nothing and is not merged.
  denial["wasnt"] = d.id;
  EXPECT_FALSE(book.merge(denial, true));
  FedJson badDenial = FedJson::object({{"move", move(c, d)}, {"wasnt", "XYZ"}});
  // A denial value that does not read is dropped on its own, while the move beside it is still
  // filed.
  ASSERT_TRUE(book.merge(badDenial, true));
  EXPECT_FALSE(book.of(c.id)->wasnt);
}

// An entry settles once its contest window has closed with no contest. The contested entry for c
// stays unsettled however long it waits.
TEST_F(MovesTest, SettleAfterADayOnceAndNeverWhileContested) {
  book.take(move(a, b));
  book.take(move(c, d));
  book.take(move(c, a));  // contests c's move
  loop.advance(kDay - 1);
  EXPECT_TRUE(book.settle().empty());
  loop.advance(1);
  auto settled = book.settle();
  ASSERT_EQ(settled.size(), 1u);
  EXPECT_EQ(settled[0]->move.o(), a.id);
  EXPECT_TRUE(settled[0]->settled);
  EXPECT_EQ(told.back(), (Told{a.id, MoveChange::settled}));
  loop.advance(100 * kDay);
  // Empty for two reasons: a has already settled and is not reported twice, and c is still
  // contested.
  EXPECT_TRUE(book.settle().empty());
  EXPECT_FALSE(book.of(c.id)->settled);
}

TEST_F(MovesTest, FollowStopsAfterEightStepsAndAtFrozenEntries) {
  std::vector<TestKey> keys;
  for (int i = 1; i <= 10; ++i) keys.emplace_back("chain " + std::to_string(i));
  // Nine moves link ten keys, one more than the eight steps follow takes, so a walk from the first
  // key stops short of the end.
  for (int i = 0; i < 9; ++i) ASSERT_EQ(book.take(move(keys[i], keys[i + 1])).second, MoveTake::fresh);
  // Eight steps from index 0 reach index 8, although that key has moved on to index 9. Starting at
  // index 1, the same eight steps reach the true end.
  EXPECT_EQ(book.follow(keys[0].id), keys[8].id);
  EXPECT_EQ(book.follow(keys[1].id), keys[9].id);
  EXPECT_EQ(book.follow(keys[9].id), keys[9].id);
  EXPECT_EQ(book.follow(a.id), a.id);

  book.take(move(keys[5], a));  // contests step 6
  // A frozen entry is not passed: the walk ends at its old id, whether it starts there or arrives
  // along the chain.
  EXPECT_EQ(book.follow(keys[5].id), keys[5].id);
  EXPECT_EQ(book.follow(keys[0].id), keys[5].id);
}

TEST_F(MovesTest, SinceLooksAtEveryTime) {
  const std::int64_t now = loop.nowMs();
  // Its filing time is 40 days back, outside the 31 days of kSinceMs, but the contest is 10 days
  // old, and one recent time is enough.
  FedJson late = FedJson::object({{"move", move(a, b)},
                                  {"contest", move(a, c)},
                                  {"at", now - 40 * kDay},
                                  {"contestAt", now - 10 * kDay}});
  ASSERT_TRUE(book.merge(late, true));
  // Left out at 32 days although the statement was signed just now: the entry's times count, not
  // the one inside the statement.
  FedJson old = FedJson::object({{"move", move(c, d)}, {"at", now - 32 * kDay}});
  ASSERT_TRUE(book.merge(old, true));
  // Exactly kSinceMs old, so the bound itself is included.
  FedJson edge = FedJson::object({{"move", move(d, a)}, {"at", now - Moves::kSinceMs}});
  ASSERT_TRUE(book.merge(edge, true));
  auto recent = book.since();
  ASSERT_EQ(recent.size(), 2u);
  EXPECT_EQ(recent[0]->move.o(), a.id);
  EXPECT_EQ(recent[1]->move.o(), d.id);
}

TEST_F(MovesTest, FileRoundTripAcrossReloads) {
  book.take(move(a, b));
  book.take(move(a, c));
  book.take(move(b, d));
  book.of(b.id)->holder = d.id;
  loop.advance(kDay);
  book.settle();
  book.save();
  EXPECT_FALSE(book.changed());

  const std::string text = talvo_test::readText(dir / "moves.json");
  FedJson doc = FedJson::parse(text);
  // Checks the order of keys as well as their values, so the JSON type must keep insertion order.
  EXPECT_EQ(doc.begin().key(), "v");
  EXPECT_EQ(doc["v"], 1);
  std::vector<std::string> order;
  for (const auto& item : doc["moves"].items()) order.push_back(item.key());
  EXPECT_EQ(order, (std::vector<std::string>{a.id, b.id}));
  std::vector<std::string> keys;
  for (const auto& item : doc["moves"][a.id].items()) keys.push_back(item.key());
  // Unset optional fields and an empty released list are left out, while listed and contestListed
  // are written even when false.
  EXPECT_EQ(keys, (std::vector<std::string>{"move", "listed", "at", "contest", "contestListed", "contestAt"}));
  keys.clear();
  for (const auto& item : doc["moves"][b.id].items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"move", "listed", "at", "settled", "holder"}));
  // The form sent to other relays leaves out the holder, which stays in this relay's own file.
  EXPECT_FALSE(book.of(b.id)->toJson(false).contains("holder"));

  Moves again(loop, dir.path(), Moves::kMaxEntries, talvo_relay::realFileIo(), worker);
  again.load();
  ASSERT_EQ(again.size(), 2u);
  for (const std::string& id : {a.id, b.id}) EXPECT_EQ(again.of(id)->toJson(), book.of(id)->toJson());
  // Loading is not a change, so a save straight after it writes nothing.
  EXPECT_FALSE(again.changed());
  // What was loaded still answers as before.
  EXPECT_EQ(again.take(move(a, d)).second, MoveTake::taken);
  EXPECT_EQ(again.take(book.of(a.id)->move.map()).second, MoveTake::repeat);
  EXPECT_EQ(again.follow(b.id), d.id);
}

TEST_F(MovesTest, LoadTrustsItsOwnFileAndSkipsWhatDoesNotRead) {
  FedJson stale = move(a, b);
  stale["so"] = move(a, c)["so"];  // would fail a check; the file is trusted
  FedJson doc = FedJson::object();
  // The keys x, y and z are not ids: entries are filed under the old id in their statement, so x
  // and z both stand for a.
  doc["moves"] = FedJson::object({{"x", {{"move", stale}, {"at", 1}, {"listed", "yes"}, {"released", {b.id, 7}}}},
                                  {"y", {{"move", move(c, d)}}},
                                  {"z", {{"move", move(a, d)}, {"at", 2}, {"settled", true}}}});
  talvo_test::writeText(dir / "moves.json", doc.dump());
  book.load();
  ASSERT_EQ(book.size(), 1u);  // "y" has no time; "z" replaced "x"
  EXPECT_EQ(book.of(a.id)->move.n(), d.id);
  EXPECT_EQ(book.of(a.id)->at, 2);
  EXPECT_TRUE(book.of(a.id)->settled);
  EXPECT_FALSE(book.retired(c.id));
}

TEST_F(MovesTest, UnreadableFileIsKeptAsideBeforeTheFirstSave) {
  const auto file = dir / "moves.json";
  talvo_test::writeText(file, "{not json");
  LogCapture captured;
  // A failed load leaves the book empty and usable, but the old file has to survive until it has
  // been moved aside.
  book.load();
  std::string err = captured.text();
  EXPECT_EQ(err,
            "relay: moves.json could not be read (not JSON): the moves in it are not known until it is put "
            "right.\n");
  EXPECT_EQ(book.size(), 0u);
  book.save();  // nothing changed: nothing written
  EXPECT_EQ(talvo_test::readText(file), "{not json");

  book.take(move(a, b));
  captured.clear();
  book.save();
  EXPECT_EQ(talvo_test::readText(dir / "moves.json.bad"), "{not json");
  Moves again(loop, dir.path(), Moves::kMaxEntries, talvo_relay::realFileIo(), worker);
  again.load();
  EXPECT_TRUE(again.retired(a.id));

  // Only the first save moves aside.
  book.take(move(c, d));
  book.save();
  // Had the second save moved the file aside as well, this copy would hold the first good save and
  // the unreadable original would be lost.
  EXPECT_EQ(talvo_test::readText(dir / "moves.json.bad"), "{not json");
}

// Each text is valid JSON, but not an object holding an object of moves: an array, an object
// without moves, and moves given as an array.
TEST_F(MovesTest, WrongShapesAreReadErrors) {
  for (const char* text : {"[]", "{\"v\":1}", "{\"moves\":[]}"}) {
    SCOPED_TRACE(text);
    TempDir folder;
    talvo_test::writeText(folder / "moves.json", text);
    Moves other(loop, folder.path(), Moves::kMaxEntries, talvo_relay::realFileIo(), worker);
    LogCapture captured;
    other.load();
    EXPECT_NE(captured.text().find("moves.json could not be read"), std::string::npos);
  }
}

TEST_F(MovesTest, SaveWritesOnlyChangesAndRetriesAfterAFailure) {
  const auto folder = dir / "relay";
  // A plain file takes the folder's path, so the folder cannot be made and the write fails.
  talvo_test::writeText(folder, "a file where the folder should be");
  Moves blocked(loop, folder, Moves::kMaxEntries, talvo_relay::realFileIo(), worker);
  // With no changes pending, save does not touch the disk, so the blocked path raises no error
  // yet.
  blocked.save();
  EXPECT_TRUE(std::filesystem::is_regular_file(folder));
  blocked.take(move(a, b));
  LogCapture captured;
  blocked.save();
  EXPECT_EQ(captured.text().rfind("relay: moves.json could not be written: ", 0), 0u);
  // A failed write keeps the changes pending, which is what lets the save below succeed once the
  // path is free.
  EXPECT_TRUE(blocked.changed());
  std::filesystem::remove(folder);
  blocked.save();
  EXPECT_FALSE(blocked.changed());
  EXPECT_TRUE(std::filesystem::exists(folder / "moves.json"));

  Moves noFolder(loop, std::nullopt, Moves::kMaxEntries, talvo_relay::realFileIo(), worker);
  noFolder.take(move(a, b));
  noFolder.load();
  noFolder.save();
  EXPECT_TRUE(noFolder.retired(a.id));
}

// Saves soon gather every change of the moment into one write of the whole
// file, on the background worker; the file is the one a save now writes.
TEST_F(MovesTest, SavesSoonWriteTheSameFileOnceOffTheLoop) {
  talvo_test::FaultyFileIo io;
  // Only this book uses the counting file layer, so the sync counts below leave out the other
  // book's save.
  Moves soon(loop, dir / "soon", Moves::kMaxEntries, io, worker);
  Moves now(loop, dir / "now", Moves::kMaxEntries, talvo_relay::realFileIo(), worker);
  for (auto [from, to] : {std::pair{&a, &b}, std::pair{&c, &d}, std::pair{&b, &c}}) {
    soon.take(move(*from, *to));
    now.take(move(*from, *to));
    // Three calls at the same moment share one delay, so the write is due 1,000 ms after them and
    // carries all three moves.
    soon.saveSoon();
  }
  now.save();
  EXPECT_EQ(io.syncCalls(), 0);
  loop.advance(Moves::kSaveDelayMs - 1);
  EXPECT_EQ(io.syncCalls(), 0);
  loop.advance(1);
  // The write runs on a real thread, which the manual clock cannot hurry. The loop must keep
  // running to receive the outcome, and the real-time limit turns a hang into a failure.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (soon.changed() && std::chrono::steady_clock::now() < until) loop.runFor(10);
  ASSERT_FALSE(soon.changed());
  // One write may sync more than once, so the count is kept as a baseline and not compared with a
  // fixed number.
  const int syncs = io.syncCalls();
  EXPECT_GT(syncs, 0);
  EXPECT_EQ(talvo_test::readText(dir / "soon" / "moves.json"), talvo_test::readText(dir / "now" / "moves.json"));
  // Nothing changed since: nothing more is written.
  soon.saveSoon();
  loop.advance(Moves::kSaveDelayMs);
  EXPECT_EQ(io.syncCalls(), syncs);
}

TEST_F(MovesTest, BoundRefusesNewEntriesAndKeepsEveryMove) {
  EXPECT_EQ(Moves::kMaxEntries, 100'000u);
  // A bound of two reaches the full state without filing 100,000 moves.
  Moves small(loop, std::nullopt, 2, talvo_relay::realFileIo(), worker);
  ASSERT_EQ(small.take(move(a, b)).second, MoveTake::fresh);
  ASSERT_EQ(small.take(move(b, c)).second, MoveTake::fresh);
  LogCapture captured;
  EXPECT_EQ(small.take(move(c, d)), Taken(nullptr, MoveTake::full));
  // Merging obeys the same bound, whether or not the sender is kept.
  EXPECT_FALSE(small.merge(FedJson::object({{"move", move(c, d)}}), true));
  EXPECT_FALSE(small.merge(FedJson::object({{"move", move(c, d)}}), false));
  EXPECT_NE(captured.text().find("new moves are refused"), std::string::npos);
  // Entries already held still take contests and repeats.
  EXPECT_EQ(small.take(move(a, d)).second, MoveTake::contested);
  EXPECT_EQ(small.take(move(a, b)).second, MoveTake::repeat);
  EXPECT_TRUE(small.retired(a.id));
  EXPECT_TRUE(small.retired(b.id));
  // The contest was stored inside an existing entry, so it does not count towards the bound.
  EXPECT_EQ(small.size(), 2u);
}

}  // namespace
}  // namespace talvo_relay

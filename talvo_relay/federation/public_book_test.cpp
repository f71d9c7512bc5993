// The book of watched public shares: a relay goes down only while watched
// and up, keeps the time it first went down, comes up again when watched
// again, and the book keeps at most its bound of relays.
#include "talvo_relay/federation/public_book.h"

#include <gtest/gtest.h>

#include "talvo_relay/base/manual_loop.h"

namespace talvo_relay {
namespace TALVO_UNIT {

std::string relayOf(char c) { return std::string(32, c); }

TEST(PublicBook, DownOnlyWhileWatchedAndUp) {
  ManualLoop loop;
  PublicBook book(loop, PublicConfig{true, 1000});
  EXPECT_EQ(book.settings().quota, 1000);
  const std::string a = relayOf('a');

  // Not watched: nothing to mark.
  book.down(a);
  EXPECT_EQ(book.of(a), nullptr);

  book.watch(a);
  ASSERT_NE(book.of(a), nullptr);
  EXPECT_TRUE(book.of(a)->up);
  EXPECT_FALSE(book.of(a)->downSince);

  const std::int64_t first = loop.nowMs();
  book.down(a);
  EXPECT_FALSE(book.of(a)->up);
  EXPECT_EQ(book.of(a)->downSince, first);
  // Down already: the first time stays.
  loop.advance(5000);
  book.down(a);
  EXPECT_EQ(book.of(a)->downSince, first);

  // Watched again: up, and a later loss notes the later time.
  book.watch(a);
  EXPECT_TRUE(book.of(a)->up);
  EXPECT_FALSE(book.of(a)->downSince);
  book.down(a);
  EXPECT_EQ(book.of(a)->downSince, first + 5000);
}

TEST(PublicBook, OnlyRelayIdsAreWatched) {
  ManualLoop loop;
  PublicBook book(loop, PublicConfig{});
  for (const std::string& id : {std::string(31, 'a'), std::string(33, 'a'), std::string(32, 'A'),
                                std::string(31, 'a') + "g", std::string()}) {
    book.watch(id);
    EXPECT_EQ(book.of(id), nullptr) << id;
  }
  EXPECT_EQ(book.size(), 0u);
}

// Past the bound the relay touched least recently goes; marking one down
// counts as touching it.
TEST(PublicBook, BoundedLeastRecentlyTouchedFirst) {
  ManualLoop loop;
  PublicBook book(loop, PublicConfig{}, 3);
  book.watch(relayOf('1'));
  book.watch(relayOf('2'));
  book.watch(relayOf('3'));
  book.down(relayOf('1'));
  book.watch(relayOf('4'));
  EXPECT_EQ(book.size(), 3u);
  EXPECT_EQ(book.of(relayOf('2')), nullptr);
  ASSERT_NE(book.of(relayOf('1')), nullptr);
  EXPECT_FALSE(book.of(relayOf('1'))->up);
  EXPECT_NE(book.of(relayOf('3')), nullptr);
  EXPECT_NE(book.of(relayOf('4')), nullptr);
}

}  // namespace TALVO_UNIT
}  // namespace talvo_relay

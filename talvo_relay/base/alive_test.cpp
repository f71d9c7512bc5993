/*
 * Checks that watches turn gone once their token is ended or destroyed, that a callback then
 * leaves its owner alone, and that a copied token lives apart from the first.
 */
#include "talvo_relay/base/alive.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

namespace talvo_relay {
namespace TALVO_UNIT {

// An owner that hands out callbacks and may be gone before they run.
struct Owner {
  int calls = 0;
  std::function<void()> later() {
    return [this, alive = _alive.watch()] {
      if (!alive.gone()) ++calls;
    };
  }
  // Declared last, so it is destroyed first and watches are gone before the other members end.
  Alive _alive;
};

TEST(Alive, CallbacksRunWhileTheOwnerLivesAndNotAfter) {
  std::vector<std::function<void()>> pending;
  auto owner = std::make_unique<Owner>();
  pending.push_back(owner->later());
  pending[0]();
  EXPECT_EQ(owner->calls, 1);
  pending.push_back(owner->later());
  owner.reset();
  for (auto& f : pending) f();  // would touch a destroyed owner if not checked
}

TEST(Alive, EndMakesEveryWatchGoneAtOnce) {
  Alive alive;
  Alive::Watch before = alive.watch();
  EXPECT_FALSE(before.gone());
  EXPECT_FALSE(alive.ended());
  alive.end();
  EXPECT_TRUE(before.gone());
  // A watch taken after end() starts from an empty token, so it is gone from the beginning.
  EXPECT_TRUE(alive.watch().gone());
  EXPECT_TRUE(alive.ended());
}

TEST(Alive, ACopiedOwnerHasATokenOfItsOwn) {
  auto first = std::make_unique<Alive>();
  Alive second = *first;
  Alive::Watch ofFirst = first->watch();
  Alive::Watch ofSecond = second.watch();
  first.reset();
  EXPECT_TRUE(ofFirst.gone());
  EXPECT_FALSE(ofSecond.gone());
  EXPECT_TRUE(Alive::Watch().gone());
}

}  // namespace
}  // namespace talvo_relay

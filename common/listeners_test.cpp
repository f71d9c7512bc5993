#include "common/listeners.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace common {
namespace TALVO_UNIT {

// While being told, a listener removes itself and a later one, and adds a
// new one: the removed are not told (now or later), the new one only from
// the next change on.
TEST(Listeners, RemovingAndAddingWhileTelling) {
  Listeners<const std::string&> listeners;
  std::vector<std::string> heard;
  Listeners<const std::string&>::Handle first, third, added;
  first = listeners.add([&](const std::string& s) {
    heard.push_back("first " + s);
    first.reset();
    third.reset();
    added = listeners.add([&](const std::string& t) { heard.push_back("added " + t); });
  });
  const std::uint64_t second = listeners.add([&](const std::string& s) { heard.push_back("second " + s); }).release();
  third = listeners.add([&](const std::string& s) { heard.push_back("third " + s); });

  listeners.tell("a");
  EXPECT_EQ(heard, (std::vector<std::string>{"first a", "second a"}));
  heard.clear();
  listeners.tell("b");
  EXPECT_EQ(heard, (std::vector<std::string>{"second b", "added b"}));
  heard.clear();
  listeners.remove(second);
  added.reset();
  listeners.tell("c");
  EXPECT_TRUE(heard.empty());
  EXPECT_TRUE(listeners.empty());
}

// A handle removes its listener when it goes, and may outlive the listeners.
TEST(Listeners, HandleRemovesOnDestructionAndOutlivesTheOwner) {
  int told = 0;
  std::optional<Listeners<>::Handle> late;
  {
    Listeners<> listeners;
    {
      auto handle = listeners.add([&] { ++told; });
      listeners.tell();
    }
    listeners.tell();
    EXPECT_EQ(told, 1);
    late = listeners.add([&] { ++told; });
  }
  late.reset();  // the listeners are gone: nothing to remove
  EXPECT_EQ(told, 1);
}

}  // namespace TALVO_UNIT
}  // namespace common

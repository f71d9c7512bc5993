/*
 * Keeps a haptic target on a widget as two dynamic properties and rebuilds it from them on
 * request.
 */
#include "brimsel/haptics/haptic_target.h"

#include <QVariant>

namespace brimsel {

namespace {
constexpr const char* kKind = "brimselHapticKind";
constexpr const char* kEnabled = "brimselHapticEnabled";
}  // namespace

void HapticTarget::mark(QWidget* region) const {
  region->setProperty(kKind, int(kind));
  region->setProperty(kEnabled, enabled);
}

std::optional<HapticTarget> HapticTarget::of(const QWidget* region) {
  const QVariant kind = region->property(kKind);
  // A property that was never set reads as an invalid variant, which tells an unmarked widget from
  // kind 0.
  if (!kind.isValid()) return std::nullopt;
  return HapticTarget{HapticKind(kind.toInt()), region->property(kEnabled).toBool()};
}

}  // namespace brimsel

#pragma once
// Haptic marks: the kind of feedback a gesture region stands for. Nothing
// plays haptics on this platform; the mark travels on the widget only.

#include <QWidget>
#include <optional>

namespace brimsel {

enum class HapticKind { light, selection };

struct HapticTarget {
  HapticKind kind = HapticKind::light;
  bool enabled = true;
  bool operator==(const HapticTarget&) const = default;

  // Marks `region` with this target.
  void mark(QWidget* region) const;
  static std::optional<HapticTarget> of(const QWidget* region);
};

}  // namespace brimsel

#pragma once
// What the three limit editors and their stepped slider show and hand back,
// without the widgets: each takes the limits to show and answers texts,
// steps and the limits a user change gives. The editors keep nothing; their
// owner stores the limits it gets back and draws them again.

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "orvane_relay/host_model/limit_words.h"
#include "talvo_messaging/relay_host/drive_choice.h"
#include "talvo_messaging/relay_host/host_circle.h"

namespace orvane_relay::host_model {

using talvo_messaging::DriveChoice;
using talvo_messaging::HostCircle;

// ---- The stepped slider.
struct StepSlider {
  static constexpr double kHeight = 32;
  static constexpr double kTrack = 6;
  static constexpr double kThumb = 22;
  static constexpr double kThumbBorder = 2;  // "app-ink"
  static constexpr const char* kThumbShadow = "0 1px 4px rgba(0,0,0,0.2)";

  int count = 1;  // at least 1
  int index = 0;  // 0 .. count - 1

  int last() const { return std::max(count - 1, 1); }
  // Width of the fill from the start edge, for a slider `width` wide.
  double fillWidth(double width) const;
  // Distance of the thumb from the start edge.
  double thumbAt(double width) const;
  bool canIncrease() const { return index < count - 1; }
  bool canDecrease() const { return index >= 1; }
  int increased() const { return std::min(count - 1, index + 1); }
  int decreased() const { return std::max(index - 1, 0); }
  // The step a tap or drag at `x` (from the slider's left) picks, or nothing
  // when it picks the shown one. A slider of no width (or no finite width)
  // takes no input.
  std::optional<int> pick(double x, double width, bool rightToLeft = false) const;
};

// ---- The disk editor.
struct DiskBox {
  std::int64_t most = 0;
  std::vector<std::int64_t> steps;
  int index = 0;
  std::int64_t shown = 0;  // steps[index]
  std::string lead;        // "How much of this drive it may use." or "{free} free on {drive}."
  std::string shownText;   // size words of shown
  std::string ofMost;      // "of {most}"
  std::string holds;       // holdsWords of the limits with disk = shown
  std::string history, files, held;  // the three rows' values

  StepSlider slider() const { return {static_cast<int>(steps.size()), index}; }
  std::string stepText(int i) const;
  // The limits with the disk of step i.
  HostLimits change(const HostLimits& limits, int i) const;
};

DiskBox diskBoxOf(const HostLimits& limits, const std::optional<DriveChoice>& drive);

// ---- The traffic editor.
struct SegOption {
  std::int64_t value = 0;
  std::string label;
  friend bool operator==(const SegOption&, const SegOption&) = default;
};

// The choices with `v` added in its sorted place when it is not one of them.
std::vector<std::int64_t> optionsWith(const std::vector<std::int64_t>& choices, std::int64_t v);

struct TrafficBox {
  std::vector<SegOption> up, down, month;  // "host-up", "host-down", "host-month"
  std::string carries;                     // "host-carries"
  std::optional<std::string> monthFoot;    // only with a monthly total
  bool resetShown = false;                 // "host-reset", only with a monthly total
  std::string resetDay;                    // "Day {n}"
  bool canEarlier = false;                 // the "minus" button
  bool canLater = false;                   // the "plus" button

  static HostLimits withUp(const HostLimits& l, std::int64_t v);
  static HostLimits withDown(const HostLimits& l, std::int64_t v);
  static HostLimits withMonth(const HostLimits& l, std::int64_t v);
  static HostLimits earlier(const HostLimits& l);
  static HostLimits later(const HostLimits& l);
  static HostLimits withWifiOnly(const HostLimits& l, bool on);
};

TrafficBox trafficBoxOf(const HostLimits& limits);

// ---- The shares editor.
struct ShareKey {
  std::string key;   // "public" or a circle's room
  std::string name;  // the shown name
  friend bool operator==(const ShareKey&, const ShareKey&) = default;
};

// ("public", "Everyone on Orvane") when the limits share with everyone, then
// each circle's (room, name) in order.
std::vector<ShareKey> keysOf(const HostLimits& limits, const std::vector<HostCircle>& circles);
// The key itself when it is "public" or at most 8 characters, else its
// first 8.
std::string shortKey(const std::string& key);
// A weight as the slider shows it: 1..10.
std::int64_t clampWeight(std::int64_t weight);

struct ShareRow {
  std::string key, name;
  std::string rowKey;   // "host-share-" + short
  std::string sizeKey;  // "host-share-size-" + short
  std::string icon;     // "globe" or "users"
  std::string value;    // size words of the share, or "{used} of {share}"
  std::string label;    // "{name}'s share"
  std::int64_t weight = 1;  // clamped
  StepSlider slider() const { return {10, static_cast<int>(weight - 1)}; }
};

struct SharesBox {
  std::vector<ShareKey> keys;  // empty: the editor shows nothing
  std::vector<ShareRow> rows;

  // The share's size words were the key at row `row` to weigh i + 1.
  std::string stepText(const HostLimits& limits, std::size_t row, int i) const;
  // The limits with the row's key weighing i + 1.
  HostLimits change(const HostLimits& limits, std::size_t row, int i) const;
};

// `used`: bytes in use by share key (the dashboard's), or nothing.
SharesBox sharesBoxOf(const HostLimits& limits, const std::vector<HostCircle>& circles,
                      const std::map<std::string, std::int64_t>* used = nullptr);

}  // namespace orvane_relay::host_model

/*
 * Turns a set of host limits into the texts, options and slider positions of the disk, traffic and
 * shares editors, and turns a user's choice back into limits. The box builders fill plain values;
 * a tap goes through StepSlider::pick to a step index, which a box's change function writes into a
 * copy of the limits. Nothing is kept between calls, so a box has to be built again from the new
 * limits after a change. Step indexes count from 0, while share weights count from 1.
 */
#include "orvane_relay/host_model/limit_editors.h"

#include <cmath>

#include "brimsel/core/words.h"

namespace orvane_relay::host_model {

namespace {

constexpr std::int64_t kGB = 1'000'000'000;
// Top of the disk scale when no drive is known, unless the saved disk limit is larger still.
constexpr std::int64_t kMostWithoutDrive = 100'000'000'000;

HostLimits withDisk(const HostLimits& l, std::int64_t disk) {
  HostLimits out = l;
  out.disk = disk;
  return out;
}

// Looks the key up in the split over all the keys, since a share depends on the weights beside it.
// A key that the split does not list gets 0.
std::int64_t shareOf(const HostLimits& limits, const std::vector<std::string>& keys, const std::string& key) {
  for (const auto& [k, bytes] : limits.shareBytes(keys)) {
    if (k == key) return bytes;
  }
  return 0;
}

std::vector<std::string> keyList(const std::vector<ShareKey>& keys) {
  std::vector<std::string> out;
  out.reserve(keys.size());
  for (const auto& k : keys) out.push_back(k.key);
  return out;
}

HostLimits withWeight(const HostLimits& limits, const std::string& key, std::int64_t weight) {
  HostLimits out = limits;
  out.shares[key] = weight;
  return out;
}

}  // namespace

// ---- StepSlider

double StepSlider::fillWidth(double width) const { return static_cast<double>(index) / last() * width; }

// Centres the thumb on the end of the fill, then keeps it inside the slider: at index 2 of 5 steps
// and width 200 the fill is 100 and the thumb starts at 89. The inner max keeps the upper bound
// from going below 0 on a slider narrower than the thumb, because std::clamp needs ordered bounds.
double StepSlider::thumbAt(double width) const {
  return std::clamp(fillWidth(width) - kThumb / 2, 0.0, std::max(width - kThumb, 0.0));
}

std::optional<int> StepSlider::pick(double x, double width, bool rightToLeft) const {
  // 0 / 0 would be NaN, and turning NaN into a step is undefined.
  if (!(width > 0) || !std::isfinite(width) || !std::isfinite(x)) return std::nullopt;
  // From here on the distance is measured from the start edge, whichever side that is.
  const double v = rightToLeft ? width - x : x;
  // A drag past either end picks the end step: 250 on a width of 200 counts as 1.0.
  const double f = std::clamp(v / width, 0.0, 1.0);
  // With one step last() is still 1, so a tap in the right half rounds to 1; the min brings it
  // back to step 0.
  const int i = std::min(static_cast<int>(std::round(f * last())), count - 1);
  if (i == index) return std::nullopt;
  return i;
}

// ---- DiskBox

std::string DiskBox::stepText(int i) const { return sizeWords(steps.at(static_cast<std::size_t>(i))); }

// An index outside the steps throws std::out_of_range; a negative one turns into a huge unsigned
// value and throws too.
HostLimits DiskBox::change(const HostLimits& limits, int i) const {
  return withDisk(limits, steps.at(static_cast<std::size_t>(i)));
}

DiskBox diskBoxOf(const HostLimits& limits, const std::optional<DriveChoice>& drive) {
  DiskBox box;
  // Used bytes count towards the top along with the free ones: 30 GB free and 5 GB used give 35
  // GB. Without a drive, a saved limit above 100 GB raises the top, so that it stays selectable as
  // the last step.
  box.most = drive ? std::max(drive->free + drive->used, kGB) : std::max(limits.disk, kMostWithoutDrive);
  box.steps = diskSteps(box.most);
  // The first step at or above the saved limit is shown, so 12 GB shows as 15 GB; a limit above
  // them all shows the last step. This needs ascending steps and at least one of them, both of
  // which diskSteps gives.
  const auto at = std::find_if(box.steps.begin(), box.steps.end(), [&](std::int64_t s) { return s >= limits.disk; });
  box.index = static_cast<int>(at == box.steps.end() ? box.steps.size() - 1 : at - box.steps.begin());
  box.shown = box.steps[static_cast<std::size_t>(box.index)];
  box.lead = drive ? brimsel::tf("{free} free on {drive}.", {{"free", sizeWords(drive->free)}, {"drive", drive->drive}})
                   : brimsel::t("How much of this drive it may use.");
  box.shownText = sizeWords(box.shown);
  box.ofMost = brimsel::tf("of {most}", {{"most", sizeWords(box.most)}});
  // The texts below describe the shown step, not the saved limit, so they agree with the slider
  // when the two differ.
  const HostLimits shown = withDisk(limits, box.shown);
  box.holds = holdsWords(shown);
  box.history = sizeWords(shown.keptCap());
  box.files = sizeWords(shown.filesBytes());
  box.held = sizeWords(shown.heldCap());
  return box;
}

// ---- TrafficBox

std::vector<std::int64_t> optionsWith(const std::vector<std::int64_t>& choices, std::int64_t v) {
  std::vector<std::int64_t> out = choices;
  if (std::find(out.begin(), out.end(), v) == out.end()) {
    out.push_back(v);
    std::sort(out.begin(), out.end());
  }
  return out;
}

namespace {

// A saved value that is not a standard choice still gets its own option, so the current setting
// can be found among them.
std::vector<SegOption> seg(const std::vector<std::int64_t>& choices, std::int64_t v,
                           std::string (*words)(std::int64_t)) {
  std::vector<SegOption> out;
  for (std::int64_t c : optionsWith(choices, v)) out.push_back({c, words(c)});
  return out;
}

}  // namespace

// Each change is a copy with one field replaced.
HostLimits TrafficBox::withUp(const HostLimits& l, std::int64_t v) {
  HostLimits out = l;
  out.up = v;
  return out;
}
HostLimits TrafficBox::withDown(const HostLimits& l, std::int64_t v) {
  HostLimits out = l;
  out.down = v;
  return out;
}
HostLimits TrafficBox::withMonth(const HostLimits& l, std::int64_t v) {
  HostLimits out = l;
  out.month = v;
  return out;
}
HostLimits TrafficBox::earlier(const HostLimits& l) {
  HostLimits out = l;
  out.resetDay = std::max(l.resetDay - 1, 1);
  return out;
}
HostLimits TrafficBox::later(const HostLimits& l) {
  HostLimits out = l;
  // 28 is the last day that every month has.
  out.resetDay = std::min(l.resetDay + 1, 28);
  return out;
}
HostLimits TrafficBox::withWifiOnly(const HostLimits& l, bool on) {
  HostLimits out = l;
  out.wifiOnly = on;
  return out;
}

TrafficBox trafficBoxOf(const HostLimits& limits) {
  TrafficBox box;
  box.up = seg(rateChoices(), limits.up, rateChoice);
  box.down = seg(rateChoices(), limits.down, rateChoice);
  box.month = seg(monthChoices(), limits.month, monthChoice);
  box.carries = carriesWords(limits);
  if (limits.month != 0) {
    box.monthFoot = brimsel::t(
        "At the cap it stops carrying live traffic and hops, and serves its circles' history and files slowly until "
        "the month starts again.");
  }
  box.resetShown = limits.month > 0;
  box.resetDay = brimsel::tf("Day {n} of the month", {{"n", limits.resetDay}});
  box.canEarlier = limits.resetDay > 1;
  box.canLater = limits.resetDay < 28;
  return box;
}

// ---- SharesBox

std::vector<ShareKey> keysOf(const HostLimits& limits, const std::vector<HostCircle>& circles) {
  std::vector<ShareKey> keys;
  if (limits.publicShare) keys.push_back({"public", brimsel::t("Everyone on Orvane")});
  for (const auto& c : circles) keys.push_back({c.room, c.name});
  return keys;
}

std::string shortKey(const std::string& key) {
  if (key == "public" || key.size() <= 8) return key;
  return key.substr(0, 8);
}

std::int64_t clampWeight(std::int64_t weight) { return std::clamp<std::int64_t>(weight, 1, 10); }

// Works out the whole split again with this one weight replaced. With 1,000 bytes, moving a key to
// step 2 (weight 3) against a weight of 40 gives 1,000 * 3 / 43, about 70 bytes.
std::string SharesBox::stepText(const HostLimits& limits, std::size_t row, int i) const {
  const std::string& key = rows.at(row).key;
  return sizeWords(shareOf(withWeight(limits, key, i + 1), keyList(keys), key));
}

HostLimits SharesBox::change(const HostLimits& limits, std::size_t row, int i) const {
  return withWeight(limits, rows.at(row).key, i + 1);
}

SharesBox sharesBoxOf(const HostLimits& limits, const std::vector<HostCircle>& circles,
                      const std::map<std::string, std::int64_t>* used) {
  SharesBox box;
  box.keys = keysOf(limits, circles);
  if (box.keys.empty()) return box;
  const auto list = keyList(box.keys);
  // The split is computed once, over the full key list, and each row then picks out its own entry.
  const auto bytes = limits.shareBytes(list);
  for (const auto& k : box.keys) {
    ShareRow row;
    row.key = k.key;
    row.name = k.name;
    const std::string s = shortKey(k.key);
    row.rowKey = "host-share-" + s;
    row.sizeKey = "host-share-size-" + s;
    row.icon = k.key == "public" ? "globe" : "users";
    std::int64_t share = 0;
    for (const auto& [key, b] : bytes) {
      if (key == k.key) share = b;
    }
    if (used) {
      const auto u = used->find(k.key);
      // A key with no entry in the usage map reads as 0 bytes in use.
      row.value = brimsel::tf("{used} of {share}",
                              {{"used", sizeWords(u == used->end() ? 0 : u->second)}, {"share", sizeWords(share)}});
    } else {
      row.value = sizeWords(share);
    }
    row.label = brimsel::tf("{name}'s share", {{"name", k.name}});
    // Clamped for the slider alone: a saved weight of 40 shows as 10, while the share text above
    // still comes from 40.
    row.weight = clampWeight(limits.weightOf(k.key));
    box.rows.push_back(std::move(row));
  }
  return box;
}

}  // namespace orvane_relay::host_model

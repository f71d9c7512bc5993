#pragma once
// The host-relay dashboard without the widgets: from what the relay host
// shows (state, limits, the latest statistics snapshot, activity) and the
// dashboard's own few flags, everything it draws in order — the top with
// its health chips, six tiles, the traffic section, circles, limits with
// their editors, activity, how it is reached — and the two actions it
// awaits (saving limits, moving the relay here).

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "orvane_relay/host_model/dashboard_actions.h"
#include "orvane_relay/host_model/limit_editors.h"
#include "orvane_relay/host_model/traffic_chart.h"
#include "talvo_messaging/circles/relay_offers.h"
#include "talvo_messaging/relay_host/relay_host_snapshot.h"
#include "talvo_relay/base/alive.h"

namespace orvane_relay::host_model {

using talvo_messaging::HostCircleState;
using talvo_messaging::HostState;
using talvo_messaging::RelayActivity;
using talvo_messaging::RelayEvent;
using talvo_messaging::ViaKind;

// What the dashboard reads of the relay host at a redraw: the host's
// snapshot, as the shell keeps it.
using HostFacts = talvo_messaging::HostSnapshot;

// ---- Pieces

struct InkButtonView {
  std::string key, label, icon;
  bool primary = false;
  bool enabled = true;
  friend bool operator==(const InkButtonView&, const InkButtonView&) = default;
};

struct HeroView {
  std::string icon, title, subtitle;
  std::optional<std::string> status;
  bool live = false;
  std::optional<InkButtonView> action;  // "host-pause"; none on the away top
};

enum class Dot { ok, warn, neutral };

struct HealthChip {
  std::string key, icon, title, detail;
  bool ok = false;
  bool warn = false;
  Dot dot() const { return ok ? Dot::ok : warn ? Dot::warn : Dot::neutral; }
  // The title, ": " and the detail (also the hover tip's text).
  std::string label() const { return title + ": " + detail; }
};

struct Tile {
  std::optional<std::string> key;
  std::string icon, label, value, foot;
  std::optional<double> fraction;  // none: no bar
  bool warn = false;
  // The label, " ", the value, ", " and the foot.
  std::string a11y() const { return label + " " + value + ", " + foot; }
};

// Columns of the tiles at a width: 6 from 900, 3 from 560, else 2.
int tileColumns(double width);
// Each tile's width at a width with gap g between tiles; never below 0.
double tileWidth(double width, double gap);

enum class Tone { neutral, warning, success, danger };
struct StatePill {
  std::string word;
  Tone tone = Tone::neutral;
};
StatePill statePillOf(HostCircleState state);
const char* stateIcon(HostCircleState state);

struct Row {
  std::optional<std::string> key;
  std::string icon, title;
  std::optional<std::string> detail, value;
  std::optional<StatePill> pill;
  bool hasSwitch = false;
  bool switchOn = false;
  std::string room;  // the circle of a circle row
};

struct OfferChoice {
  std::string room, name, detail;
};

struct CirclesSection {
  std::vector<Row> rows;  // empty row, chosen circles, "host-offer-more"
  std::vector<OfferChoice> offers;      // the sheet's choices behind "host-offer-more"
  std::optional<bool> directWhenDown;   // the row, only with limits
};

struct LimitsSection {
  bool setUpRow = false;  // "host-set-up": the host has no limits yet
  // "host-set-pass": a phrase was given and never kept, it can't be read,
  // or it runs without one; the row opens the set-up at its pass phrase.
  bool passRow = false;
  std::string passDetail;
  // "host-pass-ask": the keyring stayed locked; the row asks it again.
  bool askRow = false;
  std::vector<KindChip> chips;  // the saved limits
  std::optional<InkButtonView> edit;  // "host-limits-edit"
  std::optional<HostLimits> shown;    // D: the pending limits, else the saved
  bool changed = false;
  // Only while editing.
  std::optional<DiskBox> disk;
  std::optional<DriveChoice> drive;
  std::optional<SharesBox> shares;
  std::vector<HostCircle> served;
  std::optional<TrafficBox> traffic;
  bool saveRow = false;  // "host-limits-undo" and "host-limits-save"
  // Said beside "Save limits" before it is pressed: a new disk or drive
  // restarts a running relay, and everyone connected reconnects.
  std::optional<std::string> restartNote;
};

struct Legend {
  ChartShape::Colour colour;
  std::string label;
};

struct SpanOption {
  std::string value, label;  // "minute", "Minute"
};

struct TrafficSection {
  std::vector<Legend> legend;
  std::vector<SpanOption> spans;  // the "host-span" switch
  std::string selected;
  TrafficChartView chart;  // "host-chart"
  std::vector<KindChip> kinds;
};

struct ActivitySection {
  std::vector<Row> rows;        // "host-activity-" + i, or "Nothing yet"
  std::optional<Row> more;      // "host-activity-more"
};

// Where it is reached, changed in the window ("How it's reached", open).
struct ReachEdit {
  std::string port;  // "host-reach-port"
  std::string via;   // "host-reach-via"; empty: none
  // Said beside "Keep these" before it is pressed, while it runs.
  std::optional<std::string> restartNote;
};

struct DashboardView {
  bool away = false;
  HeroView hero;  // "host-hero"
  std::vector<HealthChip> health;           // the top only
  std::vector<InkButtonView> awayButtons;   // the away top only
  std::vector<Tile> tiles;                  // unless away
  std::optional<TrafficSection> traffic;    // unless away
  CirclesSection circles;
  LimitsSection limits;
  std::optional<ActivitySection> activity;  // unless away
  std::optional<Row> reach;                 // "host-reach-more"
  std::vector<Row> reachRows;               // what it opens to: the network, Direct, the pass phrase
  std::optional<ReachEdit> reachEdit;       // with reach open
};

// ---- Words

// The question before "Done" keeps limits that restart a running relay.
inline constexpr const char* kRestartTitle = "Restart the relay for these limits?";
inline constexpr const char* kRestartKeep = "Keep them and restart it";
inline constexpr const char* kRestartStay = "Keep editing";

// Said for a port that is not a whole number in range.
inline constexpr const char* kBadPortWords = "A port is a whole number from 1 to 65535.";
// The state's words while it runs without a pass phrase.
inline constexpr const char* kOpenWords = "No pass phrase: anyone on this network can use it directly";

// Whether keeping `next` restarts a running relay that keeps `saved`: a new
// disk or drive builds its stores again.
bool limitsRestart(const HostLimits& saved, const HostLimits& next);
// What a restart does to those connected, said before it happens.
std::string restartWords(std::int64_t connections);
// The same, short, for a question that already says it restarts.
std::string restartWho(std::int64_t connections);

// The activity entry's words; a comment fills "{circle}".
std::string activityWords(const RelayActivity& entry);
const char* activityIcon(RelayEvent event);

struct DashboardUi {
  std::function<void()> redraw;
  std::function<void(const std::string&)> toast;
};

using StateLookup = std::function<HostCircleState(const std::string& room)>;

// The dashboard's own state; made fresh with each dashboard.
class DashboardModel {
 public:
  static constexpr std::size_t kActivityMost = 12;
  static constexpr std::size_t kActivityShort = 4;

  DashboardModel() = default;
  ~DashboardModel();
  DashboardModel(const DashboardModel&) = delete;
  DashboardModel& operator=(const DashboardModel&) = delete;

  TrafficView view() const { return _view; }
  void setView(TrafficView view) { _view = view; }
  const std::optional<HostLimits>& pending() const { return _pending; }
  // Limits chosen in the editors and not kept yet.
  bool unsaved(const HostLimits& saved) const { return _pending && !(*_pending == saved); }
  bool editing() const { return _editing; }
  bool showAll() const { return _showAll; }
  bool reachOpen() const { return _reachOpen; }
  bool moving() const { return _moving; }

  void drivesArrived(std::vector<DriveChoice> drives) { _drives = std::move(drives); }
  const std::vector<DriveChoice>& drives() const { return _drives; }
  // "Edit": opens the editors.
  void toggleEditing();
  // "Done": keeps what was chosen, as "Save limits" does; with nothing
  // changed it only closes the editors.
  // `restarts`: keeping them restarts the relay (said before, and after).
  void done(const HostLimits& saved, const std::shared_ptr<DashboardActions>& host, DashboardUi ui,
            bool restarts = false);
  // Escape: closes the editors without keeping what was chosen, and says so
  // when something was.
  void leave(const HostLimits& saved, const DashboardUi& ui);
  // An editor handed back new limits.
  void edit(HostLimits limits) { _pending = std::move(limits); }
  void undo() { _pending.reset(); }
  void toggleShowAll() { _showAll = !_showAll; }
  void toggleReach() { _reachOpen = !_reachOpen; }

  // "Save limits": stores the pending limits (the saved ones when none);
  // then drops the pending ones, closes the editors on success only and
  // says how it went. Nothing happens once the dashboard has gone.
  // `after` hears whether they were kept, even once the dashboard is gone.
  void save(const HostLimits& saved, const std::shared_ptr<DashboardActions>& host, DashboardUi ui,
            bool restarts = false, std::function<void(bool kept)> after = {});
  // The "direct when down" switch: keeps the saved limits with it turned on
  // or off, at once and apart from the editors. Only a failure is said, and
  // the dashboard is drawn again from what was kept.
  void setDirect(const HostLimits& saved, bool on, const std::shared_ptr<DashboardActions>& host, DashboardUi ui);
  // "Keep these" under "How it's reached": the port as typed and the via
  // hub (blank: none). A port that is not a number is refused here; the
  // rest the host checks. Says how it went.
  void setReach(const std::string& port, const std::string& via, const std::shared_ptr<DashboardActions>& host,
                DashboardUi ui);
  // "Run it here": one move at a time.
  void back(const std::shared_ptr<DashboardActions>& host, DashboardUi ui);

  DashboardView build(const HostFacts& host, const std::vector<HostCircle>& circles, const StateLookup& stateOf,
                      std::int64_t nowMs) const;

 private:
  TrafficView _view = TrafficView::minute;
  std::optional<HostLimits> _pending;
  std::vector<DriveChoice> _drives;
  bool _editing = false;
  bool _showAll = false;
  bool _reachOpen = false;
  bool _moving = false;
  talvo_relay::Alive _alive;
};

// The drive the limits store on, with `used` = what the relay keeps now.
std::optional<DriveChoice> driveOf(const std::vector<DriveChoice>& drives, const HostLimits& limits,
                                   const RelayStats& stats);
// Chosen circles that did not decline, in order.
std::vector<HostCircle> servedCircles(const std::vector<HostCircle>& circles, const std::set<std::string>& chosen,
                                      const StateLookup& stateOf);

}  // namespace orvane_relay::host_model

#pragma once
// The host-relay pane and its five-step set-up wizard without the widgets:
// which screen the pane shows, the wizard's working limits, chosen circles,
// drives and steps, the texts of each step, and the finish that hands it all
// to the relay host in order.

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "orvane_relay/host_model/limit_editors.h"
#include "talvo_messaging/relay_host/relay_host_snapshot.h"
#include "talvo_relay/base/alive.h"

namespace orvane_relay::host_model {

using talvo_messaging::HostState;

// ---- The pane.
enum class PaneScreen { nothing, wizard, dashboard };
// Nothing until the first limits load ends; the dashboard once set up
// unless the user asked for the wizard.
PaneScreen paneScreen(bool loaded, bool setUp, bool editing);
// For each noted circle whose room is chosen: room -> the circle's rooms.
std::map<std::string, std::set<std::string>> circleRoomsOf(const std::vector<HostCircle>& circles,
                                                           const std::set<std::string>& chosen);

// ---- Shared with the dashboard.
// "1 member" or "{n} members", then " · Yours" or " · Owned by {name}".
std::string circleLine(const HostCircle& circle);
// prefix + the room's first 8 characters (the whole room when shorter).
std::string roomKey(std::string_view prefix, const std::string& room);

// ---- The wizard.
// What a first set-up starts with.
HostLimits initialLimits();
// The limits moved to a drive: its folder (empty for the relay folder's own
// drive) and the disk clamped to 1 GB .. max(free + used, 1 GB).
HostLimits fitTo(const DriveChoice& choice, const HostLimits& limits);
// The drive the limits store on: the current one for an empty drive, else
// the one whose folder it names; nothing when none matches.
std::optional<std::size_t> selectedDrive(const std::vector<DriveChoice>& drives, const HostLimits& limits);
// The typed pass phrase as it is handed over: trimmed; nothing when blank.
std::optional<std::string> passToHand(std::string_view typed);

inline constexpr int kSteps = 5;
// "What a circle relay is", "Storage", "Traffic", "Circles", "Ready".
std::string stepTitle(int step);
// "Step {n} of {all}".
std::string stepCount(int step);
// "host-step-" + step.
std::string stepKey(int step);

// Step 0: three sections of rows.
struct WhatRow {
  std::string icon, title, detail;
};
struct WhatSection {
  std::string title;
  std::optional<std::string> lead;
  std::vector<WhatRow> rows;
};
std::vector<WhatSection> whatSections();

struct StepNav {
  bool back = false;      // "host-back" shown
  std::string backLabel;  // "Back" or "Cancel"
  std::string nextLabel;  // "Next", "Save" or "Start relay"
  bool play = false;      // the "play" icon on the next button
  bool nextEnabled = true;
  // "host-start-open": "Start without a pass phrase" beside the next button,
  // once the phrase given could not be kept, or where a blank field would
  // start a relay that anyone on the network can use.
  bool withoutPass = false;
  // The next button with a blank field starts nothing: it asks for a phrase
  // or for "Start without a pass phrase", the only way to start without.
  bool blankAsks = false;
};

struct DriveRow {
  std::string key;     // "host-drive-" + i
  std::string title;   // "{drive} (this app's)" or the mount point
  std::string detail;  // "{free} free of {total}"
  std::string label;   // the mount point
  bool selected = false;
};

struct CircleRow {
  std::optional<std::string> key;  // "host-circle-" + 8; none on the empty row
  std::string icon = "users";
  std::string title, detail;
  bool hasSwitch = false;
  bool on = false;
  std::string room;
};

struct ReadyRow {
  std::optional<std::string> key;
  std::string icon, title, value;
  std::optional<std::string> detail;
};

// What the finish needs of the relay host. Answers come back on the UI
// thread; each `done` is called once. A call may also throw.
class WizardHost {
 public:
  virtual ~WizardHost() = default;
  // Nothing on success, else what failed.
  virtual void setLimits(const HostLimits& limits, std::function<void(std::exception_ptr)> done) = 0;
  virtual std::set<std::string> circlesChosen() const = 0;
  virtual void chooseCircle(const std::string& room, bool on, const std::string& name) = 0;
  virtual void setPass(const std::string& text, std::function<void(std::exception_ptr)> done) = 0;
  virtual bool on() const = 0;
  virtual void setOn(bool on, std::function<void(std::exception_ptr)> done) = 0;
  virtual HostState state() const = 0;
  virtual std::optional<std::string> problem() const = 0;
  // No keyring answered the host: a pass phrase cannot be kept.
  virtual bool noKeyring() const { return false; }
};

// The pass step's words where no keyring can keep a pass phrase.
inline constexpr const char* kNoKeyringText =
    "This computer has no keyring to keep a pass phrase in, so your relay can start only without one: anyone "
    "who has its address can use it directly, and your circles reach it as ever. To use a pass phrase, set up a "
    "keyring (such as GNOME Keyring), then open Orvane Relay again.";
inline constexpr const char* kStartWithoutPass = "Start without a pass phrase";
// The "direct when down" row, in the wizard and on the dashboard.
inline constexpr const char* kDirectTitle =
    "Let my circles reach me directly if Orvane's relays are down (they'll see my IP address)";
inline constexpr const char* kDirectDetail =
    "Only while Orvane's relays are down, and only members who say yes. It can't work where a provider shares one "
    "internet address among many customers, as most mobile networks and some home connections do.";

// The pass step's lead where a phrase can be kept: what a blank field means
// comes first.
inline constexpr const char* kPassLead =
    "Without one, anyone on this network can use your relay directly. With one, only those you give it to can. "
    "Your circles reach it either way.";
// Said under the field when the start button was pressed with it blank.
inline constexpr const char* kPassBlankAsk =
    "Type a pass phrase, or choose \"Start without a pass phrase\" to let anyone on this network use it.";
// The pass step's words once the phrase given could not be kept: why, and
// the two ways on. Nothing was started.
inline constexpr const char* kPassUnkeptNote =
    "Your pass phrase couldn't be kept, so nothing was started: this computer's keyring has nowhere to keep it, "
    "or it is locked. Set up a keyring (such as GNOME Keyring's login keyring) and try again, or start without a "
    "pass phrase: then anyone who has its address can use it directly.";

// The same while the relay runs (the step opened from the dashboard): it
// goes on running, letting nobody in.
inline constexpr const char* kPassUnkeptRunningNote =
    "Your pass phrase couldn't be kept, so the relay lets nobody in for now: this computer's keyring has nowhere "
    "to keep it, or it is locked. Set up a keyring (such as GNOME Keyring's login keyring) and try again, or go on "
    "without a pass phrase: then anyone who has its address can use it directly.";

// The widget's side of the finish.
struct FinishUi {
  std::function<void()> redraw;
  std::function<void(const std::string&)> toast;
  std::function<void()> done;
};

class WizardModel {
 public:
  // `limits`: the host's, or nothing before the first set-up; `hostChosen`:
  // the host's chosen rooms; `canCancel`: opened from the dashboard.
  WizardModel(std::vector<HostCircle> circles, std::optional<HostLimits> limits, std::set<std::string> hostChosen,
              bool canCancel);
  // The finish in flight stops touching this model and calls nothing more
  // of the widget's once it is gone.
  ~WizardModel();
  WizardModel(const WizardModel&) = delete;
  WizardModel& operator=(const WizardModel&) = delete;

  int step() const { return _step; }
  void next();
  void back();
  bool canCancel() const { return _canCancel; }
  // `noKeyring`: the last step starts without a pass phrase.
  // `passWanted`: a phrase given earlier was never kept.
  // `hasPass`: whether the host keeps a phrase; nothing while unread.
  StepNav nav(bool hostOn, bool noKeyring = false, bool passWanted = false,
              std::optional<bool> hasPass = std::nullopt) const;
  // The phrase given at the last finish could not be kept (the limits
  // were): the wizard stays on its last step until the user chooses.
  bool held() const { return _held; }
  // The progress bars: bar i is dark when i <= step.
  static bool barDone(int bar, int step) { return bar <= step; }

  const std::vector<HostCircle>& circles() const { return _circles; }
  // The host's noted circles as they are now; whether they changed.
  bool circlesArrived(std::vector<HostCircle> circles);
  const HostLimits& limits() const { return _limits; }
  void setLimits(HostLimits limits) { _limits = std::move(limits); }
  const std::set<std::string>& chosen() const { return _chosen; }
  void choose(const std::string& room, bool on);

  // Nothing until the host answers; empty when asking failed.
  const std::optional<std::vector<DriveChoice>>& drives() const { return _drives; }
  void drivesArrived(std::vector<DriveChoice> drives);
  void drivesFailed() { _drives.emplace(); }
  std::optional<DriveChoice> drive() const;
  // Step 1's "Drive" rows: only with two drives or more.
  std::vector<DriveRow> driveRows() const;
  void pickDrive(std::size_t i);

  // Step 3.
  std::vector<CircleRow> circleRows() const;
  std::optional<std::string> circlesFoot() const;
  bool sharesShown() const { return !_chosen.empty() || _limits.publicShare; }
  // The noted circles whose room is chosen, in order.
  std::vector<HostCircle> chosenCircles() const;

  // Step 4.
  std::vector<ReadyRow> readyRows() const;

  bool busy() const { return _busy; }
  // Stores the limits, then chooses the circles, keeps the pass phrase,
  // switches hosting on and says how it went. A second call while one runs
  // does nothing. `withoutPass`: the user chose to start without a phrase,
  // which removes one kept before; otherwise an empty field leaves the
  // phrase as it was, and a phrase that cannot be kept starts nothing.
  void finish(std::shared_ptr<WizardHost> host, std::string_view typedPass, FinishUi ui, bool withoutPass = false);

 private:
  struct Finish;
  static void afterLimits(const std::shared_ptr<Finish>& f, std::exception_ptr problem);
  static void turnOn(const std::shared_ptr<Finish>& f);
  static void end(const std::shared_ptr<Finish>& f);
  static void failed(const std::shared_ptr<Finish>& f, std::exception_ptr e);

  std::vector<HostCircle> _circles;
  HostLimits _limits;
  std::set<std::string> _chosen;
  std::optional<std::vector<DriveChoice>> _drives;
  int _step = 0;
  bool _canCancel = false;
  bool _busy = false;
  bool _held = false;
  talvo_relay::Alive _alive;
};

// An error's text for a notice.
std::string errorText(std::exception_ptr e);

}  // namespace orvane_relay::host_model

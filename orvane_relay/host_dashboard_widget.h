#pragma once
// The host-relay dashboard ("host-dashboard"): the running relay at a
// glance, drawn from the host model's `DashboardModel`. It watches the
// host's facts (every notice and each statistics snapshot) and redraws only
// the parts whose view changed: the tiles, the traffic chart and the limit
// editors' values are updated in place, the other sections are made anew
// when what they show changes, at the same scroll place.
// Unsaved limits live in the model and go with the dashboard.

#include <QPointer>
#include <QWidget>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "brimsel/tokens/brimsel_theme.h"
#include "orvane_relay/host_model/dashboard_model.h"
#include "orvane_relay/shell/pane_host.h"

class QLabel;
class QVBoxLayout;

namespace brimsel {
class PaneHero;
}

namespace orvane_relay {

class TrafficSectionWidget;
class WrapBox;

class HostDashboardWidget final : public brimsel::Styled<QWidget> {
 public:
  // `setUp` is the "Set its limits" row's action (the pane shows the wizard).
  HostDashboardWidget(std::shared_ptr<PaneHost> host, std::function<void()> setUp, QWidget* parent = nullptr);
  ~HostDashboardWidget() override;
  // The "Set its pass phrase" row's action (the pane shows the wizard at its
  // pass phrase).
  void setOnSetPass(std::function<void()> f) { _setPass = std::move(f); }
  // Focus on the state line (after a start, never a control).
  void focusState();
  // Limits chosen in the editors and not kept yet.
  bool unsaved() const;
  // Keeps them; `then` hears whether they were kept.
  void keepThen(std::function<void(bool kept)> then);

  host_model::DashboardModel& model() { return *_model; }
  const host_model::DashboardView& view() const { return _view; }
  // Draws again from the host's facts now.
  void refresh();
  // The clock the time words read (tests fix it).
  void setClock(std::function<std::int64_t()> nowMs) { _now = std::move(nowMs); }
  WrapBox* tileGrid() const { return _tileGrid; }
  // Its height follows its width (the page asks heightForWidth): the sum of
  // its parts at their narrowest would hold the page taller than it is, a
  // blank stretch below its end once the limit editors close.
  QSize minimumSizeHint() const override { return {QWidget::minimumSizeHint().width(), 0}; }
  TrafficSectionWidget* traffic() const { return _traffic; }

 protected:
  bool event(QEvent* e) override;
  // Draws again once the kit has colours: drawn before it reached its theme,
  // the kit's pieces took none.
  void applyLook() override;
  void keyPressEvent(QKeyEvent* e) override;
  bool focusNextPrevChild(bool next) override;

 private:
  enum SlotName { top, tiles, trafficSlot, circles, limits, editors, saveRow, activity, reach, slotCount };
  struct Slot {
    QWidget* w = nullptr;
    std::string sig;
  };
  void refreshSections();
  void put(SlotName name, const std::string& sig, const std::function<QWidget*()>& make);
  void later(std::function<void()> f);
  void redrawSoon();
  void toast(const std::string& text);

  QWidget* makeTop();
  void updateTop();
  QWidget* makeAwayTop();
  QWidget* makeCircles();
  QWidget* makeLimits();
  QWidget* makeEditors();
  QWidget* makeSaveRow();
  QWidget* makeActivity();
  QWidget* makeReach();
  QWidget* makeReachEdit();
  void offerMore();
  void save();
  // Closes the limit editors: keeping what was chosen ("Done") or not (Escape).
  void finishEditing(bool keep);
  // "Done" with limits that restart the relay: asks before keeping them.
  void askRestartThenDone();
  void focusEditors();
  host_model::DashboardUi ui();

  std::shared_ptr<PaneHost> _host;
  std::function<void()> _setUp;
  std::function<void()> _setPass;
  bool _focusStateWanted = false;
  std::unique_ptr<host_model::DashboardModel> _model;
  host_model::DashboardView _view;
  std::function<std::int64_t()> _now;
  std::shared_ptr<void> _watch;
  QVBoxLayout* _column = nullptr;
  Slot _slots[slotCount];
  // The parts of the top whose words change in place.
  struct TopParts {
    QPointer<brimsel::PaneHero> hero;
    QPointer<QLabel> subtitle;
    std::vector<QPointer<QWidget>> chips;  // the chips' hover tips, in order
  };
  TopParts _topParts;
  WrapBox* _tileGrid = nullptr;
  TrafficSectionWidget* _traffic = nullptr;
  bool _redrawQueued = false;
  bool _drawnBare = false;
};

}  // namespace orvane_relay

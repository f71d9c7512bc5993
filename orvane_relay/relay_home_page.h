#pragma once
// The relay window's page drawn from its view model: one widget per key
// (objectName = the key). A new model only touches what changed: rows that
// come and go are made and dropped, the rest keep their widgets, so focus
// and a control being handled survive a notice.

#include <QScrollArea>
#include <functional>
#include <map>
#include <string>

#include "brimsel/tokens/brimsel_theme.h"
#include "orvane_relay/window_model/relay_home_model.h"

class QLabel;

namespace brimsel {
class BrimselSwitch;
class LiveDot;
class PaneBody;
class PaneHero;
class PaneSection;
}  // namespace brimsel

namespace orvane_relay {

class RelayHomePage final : public brimsel::Styled<QScrollArea> {
 public:
  // What a tap or the switch asks for; `on` is the switch's new value.
  using Act = std::function<void(HomeAction action, bool on)>;

  // Must sit under a theme when the first model is applied.
  explicit RelayHomePage(Act act, QWidget* parent = nullptr);

  // What fills the slot when the model asks for the host-relay pane; set
  // before the first model. Without one the slot holds an empty widget.
  using PaneMaker = std::function<QWidget*()>;
  void setPaneMaker(PaneMaker maker) { _paneMaker = std::move(maker); }

  void apply(const HomeModel& model);
  const HomeModel& model() const { return _model; }
  // The widget of a key, or null.
  QWidget* item(const std::string& key) const;
  // How many widgets of items were made so far (tests: nothing rebuilt).
  int made() const { return _made; }

 protected:
  void applyLook() override;
  // Tab and Shift+Tab follow what the page draws now (its rows, then the
  // set-up or dashboard in its slot), however its parts came and went.
  bool focusNextPrevChild(bool next) override;

 private:
  void build(const HomeModel& model);
  QWidget* makeRow(const HomeItem& item);
  void update(const HomeItem& item);
  void placeRows();
  // Tab walks the rows in their screen order.
  void orderTabs();
  void fillSlot(const HomeItem& item);

  Act _act;
  PaneMaker _paneMaker;
  HomeModel _model;
  std::map<std::string, QWidget*> _items;
  QWidget* _page = nullptr;
  brimsel::PaneBody* _body = nullptr;
  brimsel::PaneHero* _hero = nullptr;
  QLabel* _subtitle = nullptr;
  brimsel::PaneSection* _section = nullptr;
  QWidget* _slot = nullptr;
  QWidget* _slotContent = nullptr;
  int _made = 0;
};

}  // namespace orvane_relay

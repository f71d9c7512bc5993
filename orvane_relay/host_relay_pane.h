#pragma once
// The host-relay pane: nothing until the host's limits are loaded, then the
// five-step set-up wizard while the relay is not set up, else the dashboard.
// A limit change shows in the step's editors in place; a new step, drive or
// circle draws the step anew from its model, at the same scroll place. The
// pass phrase lives in a controller of the pane, so a redraw never loses what
// was typed.

#include <QPointer>
#include <QWidget>
#include <memory>

#include "brimsel/tokens/brimsel_theme.h"
#include "orvane_relay/host_model/wizard_model.h"
#include "orvane_relay/shell/pane_host.h"

namespace brimsel {
class BrimselTextController;
}

namespace orvane_relay {

class HostRelayPane final : public brimsel::Styled<QWidget> {
 public:
  explicit HostRelayPane(std::shared_ptr<PaneHost> host, QWidget* parent = nullptr);
  ~HostRelayPane() override;

  host_model::PaneScreen screen() const { return _screen; }
  // The wizard's model while the wizard shows, else null.
  host_model::WizardModel* wizard() const { return _wizard.get(); }
  // What the pass phrase field holds.
  QString typedPass() const;
  // Draws again from the model (tests: what a notice would do).
  void redraw();
  // Focuses the wizard step's first control and scrolls it into view.
  void focusWizard();

 protected:
  bool event(QEvent* e) override;
  // Draws again once the kit has colours: drawn before the pane reached its
  // theme, the kit took none.
  void applyLook() override;

 private:
  void hostChanged();
  void startWizard();
  QWidget* drawWizard();
  QWidget* stepContent(int step);
  QWidget* stepHead(int step);
  QWidget* stepNav();
  QWidget* setUpNote();
  void showStepHead();
  // `remake`: draw the step anew rather than refit its editors.
  void changeLimits(const talvo_messaging::HostLimits& limits, bool remake = false);
  // `withoutPass`: the user chose to start without a pass phrase.
  void finish(bool withoutPass = false);
  // The last step's start: with a blank field where that would open the
  // relay to the network, it asks instead of starting.
  void startOrAsk();
  host_model::StepNav nav() const;
  void toast(const std::string& text);

  std::shared_ptr<PaneHost> _host;
  bool _loaded = false;
  bool _editing = false;
  bool _openAtPass = false;
  // The start was pressed with a blank field: the step says what it needs.
  bool _blankAsked = false;
  host_model::PaneScreen _screen = host_model::PaneScreen::nothing;
  std::unique_ptr<host_model::WizardModel> _wizard;
  brimsel::BrimselTextController* _pass = nullptr;
  QWidget* _content = nullptr;
  std::shared_ptr<void> _watch;
  bool _redrawQueued = false;
  bool _remakeQueued = false;
  bool _drawnBare = false;
};

}  // namespace orvane_relay

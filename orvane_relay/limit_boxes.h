#pragma once
// The three limit editors as widgets, drawn from what the host model
// answers. A user change calls `change` once with the new limits; the owner
// shows them with `refitLimits`, which keeps every control where it is (a
// pointer on a slider or a button stays on it), or makes the editor anew
// when a row comes or goes.

#include <QColor>
#include <QString>
#include <QWidget>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "brimsel/core/token_names.h"
#include "orvane_relay/host_model/limit_editors.h"

namespace orvane_relay {

using LimitsChange = std::function<void(const talvo_messaging::HostLimits&)>;

QWidget* makeDiskBox(const talvo_messaging::HostLimits& limits,
                     const std::optional<talvo_messaging::DriveChoice>& drive, LimitsChange change);
QWidget* makeTrafficBox(const talvo_messaging::HostLimits& limits, LimitsChange change);
// Null when there is nothing to divide. `used`: bytes in use by share key,
// shown beside each share (the dashboard's), or nothing.
QWidget* makeSharesBox(const talvo_messaging::HostLimits& limits,
                       const std::vector<talvo_messaging::HostCircle>& circles, LimitsChange change,
                       const std::map<std::string, std::int64_t>* used = nullptr);

// Shows `limits` (and the bytes in use by share key, or nothing) in every
// editor under `root` in place. False when one of them would change its
// rows: the owner makes it anew.
bool refitLimits(QWidget* root, const talvo_messaging::HostLimits& limits,
                 const std::map<std::string, std::int64_t>* used = nullptr);
// Adds a refit of the owner's own to `root`, answered by `refitLimits`.
void onRefit(QWidget* root,
             std::function<bool(const talvo_messaging::HostLimits&, const std::map<std::string, std::int64_t>*)> f);

// Small pieces the host-relay screens share.
namespace pane_parts {
QString qs(const std::string& s);
// The colour of token `name` where `w` is, or `fallback` while no theme is above.
QColor colourAt(const QWidget* w, std::string_view name, QColor fallback);
// A kit row: icon, title, optional detail, control, value; `stacked` puts
// the control below the title.
QWidget* row(const std::string& key, const std::string& icon, const std::string& title,
             const std::optional<std::string>& detail, QWidget* control = nullptr,
             const std::optional<std::string>& value = std::nullopt, bool stacked = false,
             std::function<void()> onTap = {});
QWidget* section(const std::optional<std::string>& title, QWidget* lead, QWidget* foot, std::vector<QWidget*> rows,
                 const std::string& key = {});
// The children one under another, `gap` apart, with no margins.
QWidget* column(std::vector<QWidget*> children, int gap);
// Wrapped page text of font size token `size` in colour token `ink`.
QWidget* text(const std::string& s, const char* size = "sm", std::string_view ink = brimsel::token::appInk3,
              const char* weight = "regular", const std::string& key = {});
}  // namespace pane_parts

}  // namespace orvane_relay

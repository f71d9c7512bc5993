#pragma once
// Gallery page of the bevel look, switched on by its stylesheet token: the
// retro and send buttons, the dial-up tools and icon buttons in their
// states, and the limit editors.

#include <QImage>
#include <memory>
#include <string>

#include "brimsel/core/token_sheet.h"

QImage bevelPage(const std::shared_ptr<const brimsel::TokenSheet>& sheet, const std::string& theme, double ratio);

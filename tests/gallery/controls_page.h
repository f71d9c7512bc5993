#pragma once
// The controls page of the kit gallery: every control in every state.

#include <QImage>
#include <memory>
#include <string>

#include "brimsel/core/token_sheet.h"

QImage controlsPage(const std::shared_ptr<const brimsel::TokenSheet>& sheet, const std::string& theme, double ratio);

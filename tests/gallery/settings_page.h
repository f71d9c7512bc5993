#pragma once
// Gallery pages of the text field (states, the context toolbar open, the
// handles a finger brings) and
// of a settings page (hero, sections, rows, picks, an off row).

#include <QImage>
#include <memory>
#include <string>

#include "brimsel/core/token_sheet.h"

QImage settingsPage(const std::shared_ptr<const brimsel::TokenSheet>& sheet, const std::string& theme, double ratio);
QImage textFieldPage(const std::shared_ptr<const brimsel::TokenSheet>& sheet, const std::string& theme, double ratio);
QImage textTouchPage(const std::shared_ptr<const brimsel::TokenSheet>& sheet, const std::string& theme, double ratio);

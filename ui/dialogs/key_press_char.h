// The character that a key press gives to the dialogs' key filters.
#pragma once

#include <QKeyEvent>
#include <optional>

#include "input_rules.h"

// Enter, Esc and backspace as their control characters, one ASCII character
// as itself, anything else with text as '\0' (refused as a whole). Keys that
// give no character (arrows, Home, Delete) and focus moves (Tab) are none of
// the filters' business: nullopt.
inline std::optional<char> KeyPressChar(const QKeyEvent& key) {
  switch (key.key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
      return kKeyEnter;
    case Qt::Key_Escape:
      return kKeyEscape;
    case Qt::Key_Backspace:
      return kKeyBackspace;
    case Qt::Key_Tab:
    case Qt::Key_Backtab:
      return std::nullopt;
    default:
      break;
  }
  const QString t = key.text();
  if (t.isEmpty()) return std::nullopt;
  return t.size() == 1 && t[0].unicode() < 0x80 ? static_cast<char>(t[0].unicode()) : '\0';
}

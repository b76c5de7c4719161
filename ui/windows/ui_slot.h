// Every slot body runs through UiSlot: no exception leaves a slot. One that
// escapes is logged as "EXCEP: " with its class and text and shown.
#pragma once

#include <string>

#include "logger.h"
#include "qz_exception.h"
#include "ui_dialogs.h"

template <typename Fn>
void UiSlot(int log_id, const char* where, Fn&& body) noexcept {
  try {
    body();
  } catch (const std::exception& e) {
    try {
      LogException(log_id, where, e);
      UiDialogs().ErrorBox(QString::fromStdString(e.what()));
    } catch (...) {
    }
  } catch (...) {
    try {
      LogError(log_id, std::string(where) + " EXCEP: unknown exception");
    } catch (...) {
    }
  }
}

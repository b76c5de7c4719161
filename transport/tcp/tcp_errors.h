// The errors of our TCP layer. Callers tell three cases apart: a socket error
// of the operating system (with its errno), a connection that the peer closed
// in order, and an operation on a socket that this side has closed.
#pragma once

#include <string>

#include "qz_exception.h"

class EIdSocketError : public Exception {
 public:
  EIdSocketError(int last_error, const std::string& message)
      : Exception(message), last_error_(last_error) {}
  // Builds "Socket Error # <errno> <system text>".
  explicit EIdSocketError(int last_error);
  const char* ClassName() const noexcept override { return "EIdSocketError"; }
  int LastError() const noexcept { return last_error_; }

 private:
  int last_error_;
};

QZ_DECLARE_EXCEPTION(EIdConnClosedGracefully, Exception);
QZ_DECLARE_EXCEPTION(EIdClosedSocket, Exception);
// A line read found no LF within kMaxLineLength bytes.
QZ_DECLARE_EXCEPTION(EIdReadLnMaxLineLengthExceeded, Exception);

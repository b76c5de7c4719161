// Project exception base. Every exception raised by the device layer, the
// cipher and the uploader derives from Exception and carries the class name
// that log lines show ("EXCEP: " + class name + message).
#pragma once

#include <exception>
#include <string>

class Exception : public std::exception {
 public:
  explicit Exception(std::string message) : message_(std::move(message)) {}

  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& Message() const noexcept { return message_; }
  virtual const char* ClassName() const noexcept { return "Exception"; }

 private:
  std::string message_;
};

// Declares an exception class `Name` derived from `Base` whose ClassName() is "Name".
#define QZ_DECLARE_EXCEPTION(Name, Base)                              \
  class Name : public Base {                                          \
   public:                                                            \
    using Base::Base;                                                 \
    const char* ClassName() const noexcept override { return #Name; } \
  }

QZ_DECLARE_EXCEPTION(EStreamError, Exception);
QZ_DECLARE_EXCEPTION(EReadError, EStreamError);
QZ_DECLARE_EXCEPTION(EWriteError, EStreamError);
QZ_DECLARE_EXCEPTION(EFOpenError, EStreamError);
QZ_DECLARE_EXCEPTION(EFCreateError, EStreamError);
QZ_DECLARE_EXCEPTION(EConvertError, Exception);
QZ_DECLARE_EXCEPTION(EResNotFound, Exception);

// The class name of any exception: ours report their own, the standard
// library's give a fixed name so log lines stay readable.
std::string ExceptionClassName(const std::exception& e);

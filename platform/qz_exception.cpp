/*
 * Probes the exception's dynamic type, own classes first; a std::runtime_error, matching no test,
 * comes out as "Exception".
 */
#include "qz_exception.h"

#include <new>
#include <stdexcept>

std::string ExceptionClassName(const std::exception& e) {
  if (auto* own = dynamic_cast<const Exception*>(&e)) return own->ClassName();
  if (dynamic_cast<const std::bad_alloc*>(&e)) return "EOutOfMemory";
  if (dynamic_cast<const std::out_of_range*>(&e)) return "ERangeError";
  return "Exception";
}

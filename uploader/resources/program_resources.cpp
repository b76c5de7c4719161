/*
 * Finds a built-in resource by name and hands it out as a stream or as text lines, both being
 * copies the caller owns.
 */
#include "program_resources.h"

#include "program_resource_data.h"
#include "qz_exception.h"

namespace {
// The name must match exactly; a missing one throws, so callers need no check for an empty result.
std::string_view RequireResource(const std::string& Name) {
  for (const TProgramResource& r : kProgramResources)
    if (r.Name == Name) return r.Data;
  throw EResNotFound("Resource " + Name + " not found");
}
}  // namespace

std::unique_ptr<TMemoryStream> LoadResourceStream(const std::string& Name) {
  return std::make_unique<TMemoryStream>(std::string(RequireResource(Name)));
}

TStringList TextLines(std::string_view Text) {
  TStringList lines;
  // CR LF, LF or a lone CR ends a line; a last line needs no end.
  size_t start = 0;
  // Empty text gives no lines, and a final line end adds no empty one.
  while (start < Text.size()) {
    const size_t end = Text.find_first_of("\r\n", start);
    if (end == std::string_view::npos) {
      lines.emplace_back(Text.substr(start));
      break;
    }
    lines.emplace_back(Text.substr(start, end - start));
    // CR LF is skipped as one end, otherwise "a\r\nb" would yield an empty line between.
    start = end + (Text[end] == '\r' && end + 1 < Text.size() && Text[end + 1] == '\n' ? 2 : 1);
  }
  return lines;
}

std::unique_ptr<TStringList> LoadResourceStrings(const std::string& Name) {
  return std::make_unique<TStringList>(TextLines(RequireResource(Name)));
}

#include "program_resources.h"

#include "program_resource_data.h"
#include "qz_exception.h"

std::string_view FindResource(std::string_view Name) {
  for (const TProgramResource& r : kProgramResources)
    if (r.Name == Name) return r.Data;
  return std::string_view();
}

namespace {
std::string_view RequireResource(const std::string& Name) {
  for (const TProgramResource& r : kProgramResources)
    if (r.Name == Name) return r.Data;
  throw EResNotFound("Resource " + Name + " not found");
}
}  // namespace

std::unique_ptr<TMemoryStream> LoadResourceStream(const std::string& Name) {
  return std::make_unique<TMemoryStream>(std::string(RequireResource(Name)));
}

std::unique_ptr<TStringList> LoadResourceStrings(const std::string& Name) {
  const std::string_view text = RequireResource(Name);
  auto lines = std::make_unique<TStringList>();
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines->emplace_back(line);
    start = end + 1;
  }
  return lines;
}

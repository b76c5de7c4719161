// Program resources: files compiled into the program by the build ("FirmwareFile",
// "FirmwareInfo", "FpgaFile", "FpgaInfo"), looked up by name.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "helpers.h"
#include "streams.h"

// A new stream holding a copy of the resource. Raises EResNotFound when the
// build carries no resource of that name.
std::unique_ptr<TMemoryStream> LoadResourceStream(const std::string& Name);
// The resource as text lines (TextLines). Raises EResNotFound.
std::unique_ptr<TStringList> LoadResourceStrings(const std::string& Name);
// Text as lines: CR LF, LF or a lone CR ends a line; a last line needs no end.
TStringList TextLines(std::string_view Text);

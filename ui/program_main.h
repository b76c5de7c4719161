// The process entry after the start of the logging unit and the device
// library: the application, its windows in their order, the start-up routine
// and the event loop.
#pragma once

#include <string>

int ProgramMain(int argc, char** argv, const std::string& title);

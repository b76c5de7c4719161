// The process entry after the start of the logging unit and the device
// library: the application, its windows in their order, the start-up routine
// and the event loop.
#pragma once

#include <string>

class TMainForm;

// Creates the program's other windows, owned by the main window, and hands
// them to it.
void CreateSideWindows(TMainForm& owner);

int ProgramMain(int argc, char** argv, const std::string& title);

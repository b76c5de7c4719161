// Every key of the program's settings file, in one place. Keys that end in
// "_" are prefixes of indexed entries ("File_0", "File_1", ...).
#pragma once

namespace settings_keys {

constexpr const char* kAutoSaveSettings = "AutoSaveSettings";  // Boolean, False; never written
constexpr const char* kIniVersion = "INI_Version";             // integer, 0; written by Save
constexpr const char* kDebugLog = "Debug_Log";                 // Boolean, True in the expert build
constexpr const char* kDebugStream = "Debug_Stream";           // Boolean, True in the expert build
constexpr const char* kDebugErrorOnly = "Debug_ErrorOnly";     // Boolean, True
constexpr const char* kFileCount = "FileCount";      // integer, 0; read by the expert build
constexpr const char* kFilePrefix = "File_";         // text: a recent file's full path
constexpr const char* kHostCount = "HostCount";      // integer, 0
constexpr const char* kHostPrefix = "Host_";         // text: a known LAN host name
constexpr const char* kHost = "Host";                // text: the last chosen host
constexpr const char* kIPCount = "IPCount";          // integer, 0
constexpr const char* kIPPrefix = "IP_";             // text: a known IPv4 address
constexpr const char* kIP = "IP";                    // text: the last chosen address
constexpr const char* kFunction = "Function";        // integer, 2 in the FPGA build, else 0
constexpr const char* kSubFunction = "SubFunction";  // 0 Both, 1 LAN, 2 USB; 2 in the FPGA build
constexpr const char* kMainLeft = "Main_Left";       // integer pixels, the position at start
constexpr const char* kMainTop = "Main_Top";
constexpr const char* kConfigESPLeft = "ConfigESP_Left";  // beside the main window by default
constexpr const char* kConfigESPTop = "ConfigESP_Top";
constexpr const char* kConfigHRBLeft = "ConfigHRB_Left";
constexpr const char* kConfigHRBTop = "ConfigHRB_Top";
constexpr const char* kMessagesLeft = "Messages_Left";
constexpr const char* kMessagesTop = "Messages_Top";
// Text, empty: the expert build's default login password (8 hexadecimal
// digits), read only by that build.
constexpr const char* kLoginDefaultPassword = "Login_DefaultPassword";
// The address of a known host lives under this prefix and the host name
// (TAppSettings::HostAddressKey).
constexpr const char* kHostAddressPrefix = "HostAddress:";

}  // namespace settings_keys

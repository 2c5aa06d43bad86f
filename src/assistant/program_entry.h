// The assistant program's entry (WinMain): the command line that registers
// or unregisters the program as the local server of ComVDAssistant, the
// single-instance guard, the object-server module and its shutdown monitor,
// and the run of the main window, whose loop is the program's main loop.
//
//     int main(int argc, char** argv)
//     {
//         ... block SIGINT and SIGTERM, start the logs and the ready event ...
//         return AssistantWinMain(argc, argv, [] { return MakeStatusDialog(); });
//     }
//
// Exit status: 0 after a normal run, a registration that succeeded or a
// second start; 1 when a registration or the start failed; 2 for a command
// line it does not know.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "assistant/main_window.h"

namespace plat {
class NamedMutex;
}

enum class ServerSwitch { None, RegServer, UnregServer };

// The command line as one text: the arguments joined with single spaces,
// the program's own path first.
std::string CommandLineText(int argc, char** argv);

// Looks for the switch: the whole rest of the line after a '-' or '/',
// compared ignoring case with "UnregServer", then "RegServer"; when neither
// matches, the next '-' or '/' after the one used. A switch is therefore
// recognised only as the last thing on the line.
ServerSwitch ParseServerSwitch(std::string_view commandLine);

// The line printed for a command line the program does not know.
inline constexpr char kAssistantUsage[] = "usage: VDAssistant [-RegServer | -UnregServer | -Embedding]";
// What --help prints on standard output: the usage line and what each
// switch does.
inline constexpr char kAssistantHelp[] =
    "usage: VDAssistant [-RegServer | -UnregServer | -Embedding]\n"
    "  runs the Vondrel assistant until it is asked to quit (SIGTERM, SIGINT)\n"
    "  -RegServer    registers it for this user as the server that the proxy starts\n"
    "  -UnregServer  removes that registration\n"
    "  -Embedding    how the proxy starts it\n";

// True for a command line that asks for help: the one argument "--help"
// or "-h".
bool AsksForHelp(int argc, char** argv);

// True when every argument after the program's path is one the program
// knows: "RegServer", "UnregServer", or "Embedding" and "Automation" (which
// the object server passes when it starts the program), each behind one '-'
// or '/', compared ignoring case. A misspelt switch would otherwise start
// the assistant as if no switch had been given.
bool KnownCommandLine(int argc, char** argv);

enum class SingleInstance { First, Second, Failed };

// The single-instance guard: creates the mutex "BWL_VDASSISTANT61", owned.
// First: this instance holds it. Second: another instance holds it; the
// user is told that the assistant is already running (strings 211 and 212).
// Failed: it cannot be made for another reason; the user is told why and
// where, and the program must not run without the guard.
SingleInstance CheckSingleInstance(std::unique_ptr<plat::NamedMutex>& mutex);

// The program: a registration switch, or the assistant itself; for an
// unknown command line it prints the usage line and returns 2, for --help
// the help on standard output and returns 0. A registration step touches
// the registry store only; unregistering also takes away the event log's
// entry that names the program (the system logger writes it at each
// start). An instance that finds the class served by another process, or
// the single-instance mutex held, tells the user that the assistant is
// already running and ends (status 0). One that cannot serve the class for
// any other reason, cannot make the mutex, or whose start-up fails, says why
// (naming the place) and ends with status 1.
int AssistantWinMain(int argc, char** argv, const MainWindowFactory& makeMainWindow);

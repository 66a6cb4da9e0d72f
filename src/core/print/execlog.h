// The execution log: one line per run, appended to the file that
// TAVIX_EXEC_LOG names, holding the run's arguments and exit code.
#pragma once

#include <string>
#include <vector>

namespace print {

// Sets the process-wide argument list (program path first) that ExecLog
// writes. Start-up calls it once the argument sources have been applied.
void SetExecArgs(std::vector<std::string> args);
const std::vector<std::string>& ExecArgs();

// Appends "<joinArgs(args)> (exitcode =><code>)\n" to the log when
// TAVIX_EXEC_LOG is set and returns exitCode unchanged. Problems with the log
// are reported on standard output (standard error when machineOutput says
// standard output carries machine output) and never change the outcome. The log file
// is created with mode 0600, and the values of secret flags (--password,
// --new-password, --passwd, --ticket, --token) are written as "***".
int ExecLog(int exitCode, bool machineOutput = false);

// The arguments separated by single blanks; an argument holding a blank, tab,
// newline, vertical tab or double quote is written as a double-quoted literal
// with escapes.
std::string joinArgs(const std::vector<std::string>& args);

// The arguments with the value of every secret flag replaced by "***", both
// "--password=x" and "--password x".
std::vector<std::string> maskSecretArgs(std::vector<std::string> args);

}  // namespace print

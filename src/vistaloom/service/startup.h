// The life of the vistaloom process: folder images, loader table, port
// setting, listener, temporary icon files, the start-up status record, and
// the shutdown on SIGINT or SIGTERM.
//
// Standard output carries one compact JSON object per line for the front end
// (plus the plug-in lines); the status record goes to the file whose path the
// front end writes as the one line of standard input, or, when standard
// input is a terminal, indented to standard output.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace service {

inline constexpr int kDefaultPort = 8080;

// Reads the port from THUMBNAIL_PORT's text: leading blanks, an optional
// sign and decimal digits; what follows the digits is ignored ("9000x" is
// 9000). False with the reason when no integer starts the text.
bool ParsePortSetting(const std::string& text, int* port, std::string* error);

// The one option, -port N or -port=N (one or two dashes). Returns -1 to go
// on, or the exit status after printing usage (0 for -h, 2 for a bad line).
int ParseCommandLine(int argc, char** argv, int* port);

// The one line of standard input: the path that receives the status record.
// Fails with "stdin: no input provided", "stdin: more than one line
// provided" or "stdin: error reading stdin: ...". When stopFd (if not -1)
// becomes readable first, gives up and fails with an empty error: a stop
// signal must not wait for the front end to close its end.
bool ReadJsonOutputPath(int fd, std::string* path, std::string* error, int stopFd = -1);

// Writes the record as compact JSON without a newline. The record is written
// to a new 0600 file beside the path and renamed over it, so a file already
// there never keeps looser permissions; a path that is a symbolic link is
// refused, since the path comes from outside.
bool WriteStatusFile(const std::string& path, const nlohmann::json& record, std::string* error);

// One compact JSON line on standard output, flushed at once.
void PrintJson(const nlohmann::json& object);

// The whole program; returns the exit status.
int Run(int argc, char** argv);

}  // namespace service

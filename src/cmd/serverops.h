// Server queries that several commands share: the workspace's server
// information, stream look-ups and the active client. Each returns its
// failure; the commands end with it.
#pragma once

#include <string>
#include <vector>

#include "core/builtins/error.h"
#include "core/repo/repository.h"
#include "interop/tavix/records.h"
#include "interop/tavix/runner.h"

namespace cmd {

// The name of the cache file of FetchInfo in the repository's cache folder.
inline constexpr std::string_view kInfoCacheFile = "info.json";

// What the server says about the connection and the workspace, the newest
// submitted change the workspace has, its stream and that stream's base
// stream, and the highest changelist number known to the repository's
// exchange records (with no repository: to the current change alone). With
// `cache`, the record is written to info.json of `repository` (which must
// then be given), and only when every step before succeeded.
//
// A workspace without a stream has neither an active nor a base stream, and
// neither is looked up; nor is a base stream when the active stream names
// no base parent ("none" or empty).
builtins::Result<tavix::CmdGetInfo> FetchInfo(const repo::Repository* repository, bool cache,
                                              const tavix::GlobalFlags& options);

// The streams that "streams <args...>" finds, in server order. A stream the
// server does not know, and a look-up that finds nothing, are the "stream
// not found" error.
builtins::Result<tavix::CmdGetStreams> GetStream(const std::vector<std::string>& args,
                                                 const tavix::GlobalFlags& options);

// The streams of the server matching every filter ("Field=pattern"), at most
// `max`; possibly none.
builtins::Result<tavix::CmdGetStreams> GetStreams(const std::vector<std::string>& filter, int max,
                                                  const tavix::GlobalFlags& options);

// The one client workspace the call options resolve to ("client -o").
builtins::Result<tavix::Q7ClientsResponse> GetActiveClient(const tavix::GlobalFlags& options);

}  // namespace cmd

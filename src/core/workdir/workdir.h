// The working-directory registry: short names (ids) for working directories,
// kept per user in "Tarnwell Tavix/workdirs.yaml" inside the preferences
// folder. Every operation reads the whole file afresh; a change writes the
// whole file back (temporary file + rename). Nothing is cached and nothing is
// locked: of two concurrent changes the later write wins.
//
// File format: one YAML mapping whose key `mappings` maps id to path, both
// texts. Other top-level keys are kept as they are. Written with sorted keys,
// four-space indentation, and quotes where a text would otherwise read back as
// something else (the id 2024 is written "2024").
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/builtins/error.h"
#include "core/builtins/paths.h"
#include "core/utils/utils.h"

namespace workdir {

using builtins::AbsPath;
using builtins::Error;
using builtins::Result;

inline constexpr std::string_view kRegistryFolder = "Tarnwell Tavix";
inline constexpr std::string_view kRegistryFile = "workdirs.yaml";

// Where the registry lives: <preferences>/Tarnwell Tavix/workdirs.yaml.
Result<AbsPath> getWorkdirYamlPath();

// The path registered under id. A missing registry file is an error.
Result<std::string> GetPath(std::string_view id);

// Registers id for path, stored exactly as given (a leading "~" stays).
// An existing id is replaced only with overwrite.
Error Add(std::string_view id, std::string_view path, bool overwrite);

// Every registered id with its value as read (normally a text). A missing
// registry file gives an empty mapping; a registry without a usable `mappings`
// key gives no mapping at all (std::nullopt).
Result<std::optional<std::map<std::string, utils::Json>>> Mappings();

// Unregisters id. A missing registry file is an error.
Error Remove(std::string_view id);

}  // namespace workdir

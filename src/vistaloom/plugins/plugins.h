// Thumbnail plug-ins: found at start, opened, asked for the extensions they
// handle, called per request and closed at shutdown. See plugin_api.h for
// what a plug-in exports.
//
// A plug-in runs inside the service with the user's rights, so only files
// the user controls are loaded: regular files (not links) owned by the user
// or root that neither group nor others may write. Hidden folders are not
// searched.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace plugins {

class Plugin {
 public:
  virtual ~Plugin() = default;
  // "" on success, else the failure text.
  virtual std::string Close() = 0;
  virtual std::vector<std::string> GetThumbnailHandlers() = 0;
  virtual bool InitPlugin() = 0;
  // The picture is copied out of the plug-in before this returns.
  virtual bool ThumbnailHandler(const std::string& path, std::string* bytes, std::string* error) = 0;
};

// "linux.x64" on this build: the part of plug-in names that says which
// system and architecture they were built for.
std::string PlatformWords();

// The plug-ins folder: "plugins" in the service's folder of the user's
// configuration folder ($XDG_CONFIG_HOME, else ~/.config), "Tarnwell Tavix".
// False when neither is set.
bool PluginsFolder(std::string* folder);

// Plug-in files in discovery order: the plug-ins folder, its sub-folders by
// name, the folder of the program itself; each place in name order. False
// when the plug-ins folder cannot be found (nothing is searched then).
bool LoadPluginsFromPrefsFolder(std::vector<std::string>* paths);

// Makes the plug-in and initialises it, printing "<name>: loaded [OK]" when
// that worked. Never fails: a plug-in that did not open has no extensions.
std::unique_ptr<Plugin> LoadPlugin(const std::string& path);

}  // namespace plugins

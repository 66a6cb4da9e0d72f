// Folder pictures made once at start: the plain folder and document icons and
// the folder icon with an emblem blended over it (an up arrow, the product's
// mark, the git mark). The request handler answers folders holding ".tavix"
// or ".git" with the emblem variants; start-up writes the plain icons and the
// up variant to files for the front end.
#pragma once

#include <string>
#include <string_view>

namespace osview {

// Where an emblem sits: centred on the folder, then moved by these offsets
// (positive y moves down). The folder picture's body sits low in the icon,
// so the emblems are moved down onto it.
inline constexpr int kEmblemOffsetY = 10;
inline constexpr int kUpEmblemOffsetX = 0;
inline constexpr int kProductEmblemOffsetX = -10;
inline constexpr int kGitEmblemOffsetX = 0;

// PNG bytes; an empty string is an image that could not be made.
struct FolderImages {
  std::string genericDocumentImg;
  std::string genericDirImg;
  std::string upDirWithOverlayImg;
  std::string q7DirWithOverlayImg;
  std::string gitDirWithOverlayImg;
};

struct OverlayResult {
  std::string png;
  std::string error;  // set when png is empty
};

// Decodes both PNGs, blends the emblem over the base (centred, moved by dx
// and dy) and encodes the result, keeping the base's ICC colour profile.
// The colour blend weighs only the emblem's alpha; the alpha channel follows
// the usual "over" rule.
OverlayResult OverlayImage(std::string_view base, std::string_view emblem, int dx, int dy);

// Makes the five images. tempDir is where the empty file whose icon becomes
// the document icon is created; the folder icon is that of tempDir itself.
// A document icon that cannot be made leaves its image empty; a failed blend
// is returned as the error text.
std::string GenerateOverlayImages(const std::string& tempDir, FolderImages* images);

}  // namespace osview

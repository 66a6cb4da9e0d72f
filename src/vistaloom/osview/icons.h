// The pictures the service draws itself: the plain folder and document icons
// answered when nothing better exists (at exactly the size asked for), the
// 100 x 100 emblems blended over folder icons, and the project placeholder.
//
// Shapes are drawn from signed distances, one evaluation per pixel and shape,
// so edges stay smooth at every size from 1 to 1024 pixels.
#pragma once

#include "vistaloom/osview/image.h"

namespace osview {

Image DrawFolderIcon(int size);
Image DrawDocumentIcon(int size);

// Emblems, each 100 x 100 RGBA with a transparent surround.
Image DrawUpEmblem();       // a blue arrow bending upwards
Image DrawProductEmblem();  // the product's mark: a rounded orange hexagon with a white "T"
Image DrawGitEmblem();      // a blue diamond with a branch symbol

// 512 x 512: a blue disc emblem, the picture of a game project without a
// screenshot.
Image DrawProjectIcon();

}  // namespace osview

// PNG output through librsvg and cairo. Both are loaded with dlopen on the
// first PNG request: linking them would make every command's start-up load
// librsvg and its many dependencies.
#include <cairo.h>
#include <librsvg/rsvg.h>

#include <cmath>
#include <cstdio>
#include <memory>

#include "core/builtins/throw.h"
#include "core/ioutils/ioutils.h"
#include "core/render/itemlock.h"
#include "core/render/svg.h"
#include "core/utils/late_library.h"

namespace render {

using builtins::Throw;
using builtins::ThrowErr;
using builtins::Throwf;

namespace {

// The runtime name of the library; the name without the final number usually comes only with the
// development files.
constexpr const char* kRasteriserLibrary = "librsvg-2.so.2";

// The entry points used, resolved from librsvg and the libraries it loads.
#define TAVIX_RASTERISER_ENTRIES(X)                          \
  X(newFromData, rsvg_handle_new_from_data)                  \
  X(intrinsicSize, rsvg_handle_get_intrinsic_size_in_pixels) \
  X(renderDocument, rsvg_handle_render_document)             \
  X(objectUnref, g_object_unref)                             \
  X(errorFree, g_error_free)                                 \
  X(surfaceCreate, cairo_image_surface_create)               \
  X(surfaceStatus, cairo_surface_status)                     \
  X(surfaceFlush, cairo_surface_flush)                       \
  X(surfaceDestroy, cairo_surface_destroy)                   \
  X(writeToPngStream, cairo_surface_write_to_png_stream)     \
  X(create, cairo_create)                                    \
  X(status, cairo_status)                                    \
  X(scale, cairo_scale)                                      \
  X(destroy, cairo_destroy)                                  \
  X(statusToString, cairo_status_to_string)

struct Rasteriser {
  TAVIX_RASTERISER_ENTRIES(TAVIX_LIBRARY_MEMBER)
};

// Fills the table from the same entry list that declares it, so a function added to the list gets
// both its member and its lookup.
void resolveRasteriser(utils::LibrarySymbols& symbols, Rasteriser& api) {
  TAVIX_RASTERISER_ENTRIES(TAVIX_LIBRARY_RESOLVE)
}

// Loads the library once per process; it stays loaded.
Result<const Rasteriser*> loadRasteriser() {
  std::string failure;
  const Rasteriser* api =
      utils::LoadLibraryOnce<Rasteriser>(kRasteriserLibrary, "the SVG rasteriser", resolveRasteriser, &failure);
  if (!api) return Throw(failure);
  return api;
}

// The extension of the path's last element, from its last ".".
std::string_view extension(const std::string& path) {
  size_t slash = path.rfind('/');
  size_t dot = path.rfind('.');
  // A dot before the last slash belongs to a folder: in "out.d/graph" the dot is at 3 and the
  // slash at 5, so the result is empty.
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return {};
  return std::string_view(path).substr(dot);
}

// Owns what the rasteriser hands out.
class Handle {
 public:
  Handle(const Rasteriser& api, RsvgHandle* handle) : api_(api), handle_(handle) {}
  ~Handle() {
    // The handle is null when parsing failed, and g_object_unref must not be given null.
    if (handle_) api_.objectUnref(handle_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  RsvgHandle* get() const { return handle_; }

 private:
  const Rasteriser& api_;
  RsvgHandle* handle_;
};

// Owns a transparent image surface and the context that draws on it. surface_ is declared before
// cr_ because members are initialised in declaration order and the context is made from the
// surface.
class Canvas {
 public:
  Canvas(const Rasteriser& api, int width, int height)
      : api_(api), surface_(api.surfaceCreate(CAIRO_FORMAT_ARGB32, width, height)), cr_(api.create(surface_)) {}
  ~Canvas() {
    // Cairo reports a failed creation through an error object, not null, so both calls also work
    // for a canvas that could not be made.
    api_.destroy(cr_);
    api_.surfaceDestroy(surface_);
  }
  Canvas(const Canvas&) = delete;
  Canvas& operator=(const Canvas&) = delete;
  cairo_surface_t* surface() const { return surface_; }
  cairo_t* cr() const { return cr_; }

 private:
  const Rasteriser& api_;
  cairo_surface_t* surface_;
  cairo_t* cr_;
};

// Takes ownership of the error: the text is copied out before the error is freed, so the caller
// must not use it again.
std::string takeMessage(const Rasteriser& api, GError* error) {
  if (!error) return "unknown error";
  std::string message = error->message ? error->message : "unknown error";
  api.errorFree(error);
  return message;
}

// Cairo calls this with one piece of the PNG after another; closure is the string handed to
// writeToPngStream.
cairo_status_t appendToString(void* closure, const unsigned char* data, unsigned int length) {
  static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
  return CAIRO_STATUS_SUCCESS;
}

// Draws the parsed picture at its own size times the multiplier and returns the PNG bytes; 104 x
// 240 at 0.5 gives 52 x 120 pixels.
Result<std::string> rasterise(const Rasteriser& api, RsvgHandle* handle, float multiplier) {
  double width = 0;
  double height = 0;
  if (!api.intrinsicSize(handle, &width, &height)) return Throw("the SVG has no width and height in pixels");
  double scale = static_cast<double>(multiplier);
  double pixelWidth = std::round(width * scale);
  double pixelHeight = std::round(height * scale);
  // Beyond cairo's largest image; also keeps the conversion to int defined.
  constexpr double kMaxSide = 32767;
  // Written as a negated range test so that NaN, which fails these comparisons, is refused too.
  if (!(pixelWidth >= 0 && pixelWidth <= kMaxSide && pixelHeight >= 0 && pixelHeight <= kMaxSide)) {
    return Throwf("cannot rasterise an image of {} x {} pixels", pixelWidth, pixelHeight);
  }
  // The PNG encoder fails on an empty image with no more than "error while
  // writing to output stream".
  if (pixelWidth < 1 || pixelHeight < 1) {
    return Throwf(
        "cannot write a PNG image of {} x {} pixels: a PNG image needs at least one pixel each way (the picture is "
        "{} x {} at a resolution multiplier of {})",
        pixelWidth, pixelHeight, width, height, multiplier);
  }
  Canvas canvas(api, static_cast<int>(pixelWidth), static_cast<int>(pixelHeight));
  // A context made on a failed surface takes over its error, so this one check covers both.
  if (cairo_status_t status = api.status(canvas.cr()); status != CAIRO_STATUS_SUCCESS) {
    return Throwf("cannot create a {} x {} image: {}", pixelWidth, pixelHeight, api.statusToString(status));
  }
  api.scale(canvas.cr(), scale, scale);
  // The viewport stays in unscaled units because the context already multiplies them; with the
  // scaled size the picture would be enlarged twice.
  RsvgRectangle viewport{0, 0, width, height};
  GError* error = nullptr;
  if (!api.renderDocument(handle, canvas.cr(), &viewport, &error)) {
    return Throwf("cannot rasterise the SVG: {}", takeMessage(api, error));
  }
  // Finishes pending drawing before the pixels are read.
  api.surfaceFlush(canvas.surface());
  std::string png;
  if (cairo_status_t status = api.writeToPngStream(canvas.surface(), appendToString, &png);
      status != CAIRO_STATUS_SUCCESS) {
    return Throwf("cannot encode the PNG image: {}", api.statusToString(status));
  }
  return png;
}

}  // namespace

// The extension is checked first, so a wrong path fails without loading the library. The SVG is
// parsed before the folder is created and drawn in full before the file is written, so a failure
// in parsing or drawing writes no PNG.
Error ConvertSVGToPNG(const builtins::AbsPath& path, std::string_view svg, const RenderOptions& options) {
  if (extension(path.String()) != ".png") return Throw("The given path is not a .png file");

  Result<const Rasteriser*> loaded = loadRasteriser();
  if (!loaded.ok()) return ThrowErr(loaded.error());
  const Rasteriser& api = **loaded;

  GError* parseError = nullptr;
  Handle handle(api, api.newFromData(reinterpret_cast<const guint8*>(svg.data()), svg.size(), &parseError));
  if (!handle.get()) {
    // A type of its own lets callers tell an unloadable SVG from other failures with As.
    return ThrowErr(Error(std::make_shared<SvgLoadError>(takeMessage(api, parseError))));
  }

  if (Error err = ioutils::EnsureDir(path.Dir())) return ThrowErr(err);
  ScopedItemLock lock(path);
  Result<std::string> png = rasterise(api, handle.get(), options.ResolutionMultiplier);
  if (!png.ok()) return ThrowErr(png.error());
  if (Error err = ioutils::WriteFileAtomic(path, *png, /*fsync=*/false, 0644)) return ThrowErr(err);
  return {};
}

}  // namespace render

/*
 * Decodes and encodes PNG and JPEG, reads picture headers without decoding, and turns and shrinks
 * pictures, all with 8-bit RGBA pixels in rows without padding. Both libraries report errors by
 * jumping back to a setjmp in the calling function, which frees the library's state and returns an
 * error or nothing. Sizes are checked before pixels are allocated, and decoding is held to a limit
 * of processor time. A caller can read the header, ask DecodeMemory for the cost, decode, then
 * apply Orient and ScaleToFit.
 */
#include "vistaloom/osview/image.h"

#include <jpeglib.h>
// jerror.h needs jpeglib.h first.
#include <jerror.h>
#include <png.h>
#include <time.h>

#include <algorithm>
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace osview {

bool SizeAllowed(int64_t width, int64_t height) {
  // The sides are checked before the product, so the multiplication only sees small numbers and
  // cannot overflow.
  return width >= 1 && height >= 1 && width <= kMaxImageSide && height <= kMaxImageSide &&
         width * height <= kMaxImagePixels;
}

namespace {

int64_t threadProcessorNanoseconds() {
  timespec now{};
  // Counts only the time the calling thread spends running, not the time it waits.
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return int64_t(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

}  // namespace

// The end is a point on the making thread's own clock, so Passed and Left make sense only when
// called on that thread.
ProcessorDeadline::ProcessorDeadline(std::chrono::nanoseconds budget)
    : until_(threadProcessorNanoseconds() + int64_t(budget.count())) {}

bool ProcessorDeadline::Passed() const { return threadProcessorNanoseconds() > until_; }

std::chrono::nanoseconds ProcessorDeadline::Left() const {
  // Never negative: a deadline that has passed has zero left.
  return std::chrono::nanoseconds(std::max<int64_t>(0, until_ - threadProcessorNanoseconds()));
}

Image Image::Blank(int width, int height) {
  Image image;
  image.width = width;
  image.height = height;
  // Zero bytes are transparent black. The product is taken in size_t, but the sides are not
  // checked here: callers pass positive sizes that were checked before.
  image.pixels.assign(size_t(width) * size_t(height) * 4, '\0');
  return image;
}

Image Image::Filled(int width, int height, uint8_t r, uint8_t g, uint8_t b, uint8_t a) {
  Image image = Blank(width, height);
  for (size_t i = 0; i < image.pixels.size(); i += 4) {
    image.pixels[i] = char(r);
    image.pixels[i + 1] = char(g);
    image.pixels[i + 2] = char(b);
    image.pixels[i + 3] = char(a);
  }
  return image;
}

bool IsPng(std::string_view data) {
  // The array also holds a closing zero byte, which the comparison of 8 bytes leaves out.
  static constexpr char kSignature[] = "\x89PNG\r\n\x1a\n";
  return data.size() >= 8 && std::memcmp(data.data(), kSignature, 8) == 0;
}

bool IsJpeg(std::string_view data) {
  // The casts matter where char is signed: 0xFF would be read as -1 and match nothing.
  return data.size() >= 3 && uint8_t(data[0]) == 0xFF && uint8_t(data[1]) == 0xD8 && uint8_t(data[2]) == 0xFF;
}

// ---------------------------------------------------------------- PNG

namespace {

// A view of the caller's bytes. offset never passes size, so size - offset cannot wrap round.
struct PngReader {
  const unsigned char* data;
  size_t size;
  size_t offset;
};

void readFromMemory(png_structp png, png_bytep out, png_size_t length) {
  auto* reader = static_cast<PngReader*>(png_get_io_ptr(png));
  // A truncated file is an error, not a read of whatever memory follows.
  if (length > reader->size - reader->offset) png_error(png, "read past the end of the data");
  std::memcpy(out, reader->data + reader->offset, length);
  reader->offset += length;
}

// An encoded PNG that may grow to `limit` bytes; the encode fails past it.
struct PngOutput {
  std::string bytes;
  size_t limit = SIZE_MAX;
};

// The bytes never pass the limit, so the subtraction cannot wrap. With a limit of 100 and 90
// written, 10 more fit and 11 fail.
void writeToString(png_structp png, png_bytep data, png_size_t length) {
  auto* out = static_cast<PngOutput*>(png_get_io_ptr(png));
  if (length > out->limit - out->bytes.size()) png_error(png, "encoded picture past its limit");
  out->bytes.append(reinterpret_cast<const char*>(data), length);
}

// The bytes are already in the string, so there is nothing to flush.
void flushNothing(png_structp) {}

void warnNothing(png_structp, png_const_charp) {}

// An error handler must not return to libpng. This one drops the message, so code that knows the
// reason stores it in result.error before it calls png_error.
[[noreturn]] void jumpBack(png_structp png, png_const_charp) { png_longjmp(png, 1); }

// A kept colour profile is bounded so a few bytes cannot expand into
// gigabytes.
constexpr png_alloc_size_t kMaxChunkBytes = 8u << 20;

// Rows decoded between two looks at the processor clock.
constexpr png_uint_32 kRowsPerCheck = 16;

// The library's allocations, counted.
png_voidp countedAlloc(png_structp png, png_alloc_size_t size) {
  *static_cast<int64_t*>(png_get_mem_ptr(png)) += int64_t(size);
  // The count is of all bytes ever asked for, not of those in use: countedFree takes nothing off.
  return std::malloc(size);
}

void countedFree(png_structp, png_voidp pointer) { std::free(pointer); }

}  // namespace

// Sets up the reader, reads the header chunks, asks for conversion to RGBA, checks the size, then
// reads the rows straight into the image. On failure error is set and image is empty, while info
// keeps what was learned up to then.
PngDecodeResult DecodePngRows(std::string_view data, bool keepProfile, std::chrono::nanoseconds processorTime) {
  PngDecodeResult result;
  if (!IsPng(data)) {
    result.error = "invalid PNG signature or buffer";
    return result;
  }
  const ProcessorDeadline deadline(processorTime);
  // libpng keeps the address of libraryBytes for its allocations, so result must stay in place
  // until the read struct is destroyed.
  png_structp png = png_create_read_struct_2(PNG_LIBPNG_VER_STRING, nullptr, jumpBack, warnNothing,
                                             &result.info.libraryBytes, countedAlloc, countedFree);
  if (!png) {
    result.error = "png_create_read_struct failed";
    return result;
  }
  png_set_option(png, PNG_SKIP_sRGB_CHECK_PROFILE, PNG_OPTION_ON);
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    result.error = "png_create_info_struct failed";
    return result;
  }
  PngReader reader{reinterpret_cast<const unsigned char*>(data.data()), data.size(), 0};
  // Everything that must survive a jump back lives in `result`, outside this
  // frame's automatic variables.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    // Only a failure that left no reason of its own gets the general text.
    if (result.error.empty()) result.error = "libpng error during PNG decoding";
    // Rows may have been written before the jump; half a picture is not handed out.
    result.image.reset();
    return result;
  }
  // Makes libpng refuse an oversized side while it reads the header; the product of the sides is
  // checked further down.
  png_set_user_limits(png, kMaxImageSide, kMaxImageSide);
  png_set_chunk_malloc_max(png, kMaxChunkBytes);
  // Only the chunks that make the picture are read: every other one (text,
  // compressed text, EXIF, palettes of suggestions...) is passed over by its
  // length without being inflated, so a file of many compressed chunks costs
  // the time to read it, not to expand it.
  png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, nullptr, -1);
  if (keepProfile) {
    static constexpr png_byte kProfile[] = "iCCP";
    // Must follow the call that turns the chunks off, as the later setting wins for iCCP.
    png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_AS_DEFAULT, kProfile, 1);
  }
  png_set_read_fn(png, &reader, readFromMemory);
  png_read_info(png, info);

  if (keepProfile) {
    png_charp name = nullptr;
    int compression = 0;
    png_bytep profile = nullptr;
    png_uint_32 length = 0;
    if (png_get_valid(png, info, PNG_INFO_iCCP) &&
        png_get_iCCP(png, info, &name, &compression, &profile, &length) && name && profile && length) {
      // Name and data belong to libpng and go away with its structs, so both are copied.
      result.profile.name = name;
      result.profile.compression = compression;
      result.profile.data.assign(reinterpret_cast<const char*>(profile), length);
    }
  }

  png_uint_32 width = png_get_image_width(png, info);
  png_uint_32 height = png_get_image_height(png, info);
  // Read before the conversions are applied, so info tells how the file stores its pixels, not how
  // they come out.
  result.info.colorType = png_get_color_type(png, info);
  result.info.bitDepth = png_get_bit_depth(png, info);
  result.info.hasTrns = png_get_valid(png, info, PNG_INFO_tRNS) != 0;

  png_set_expand(png);  // palette to RGB, low-depth grey to 8 bits, tRNS to alpha
  png_set_strip_16(png);
  png_set_gray_to_rgb(png);
  // A stored alpha channel or an expanded tRNS already gives the fourth byte; other pictures get
  // an opaque one.
  if (!(result.info.colorType & PNG_COLOR_MASK_ALPHA) && !result.info.hasTrns) {
    png_set_add_alpha(png, 0xFF, PNG_FILLER_AFTER);
  }
  // An interlaced picture takes seven passes, others one. This has to be asked before
  // png_read_update_info.
  int passes = png_set_interlace_handling(png);
  png_read_update_info(png, info);

  if (width < 1 || height < 1) {
    result.error = "invalid image dimensions (<= 0)";
    png_error(png, "bad size");
  }
  if (!SizeAllowed(width, height)) {
    // Stored before png_error, which jumps back at once.
    result.error = "image of " + std::to_string(width) + "x" + std::to_string(height) + " is too large";
    png_error(png, "too large");
  }
  // The row size after conversion, which is why png_read_update_info had to run first.
  size_t rowBytes = png_get_rowbytes(png, info);
  if (rowBytes == 0) {
    result.error = "calculated rowBytes is zero";
    png_error(png, "no rows");
  }
  // The image reserves exactly width * 4 bytes a row, so a longer row would be written over the
  // next one or past the end.
  if (rowBytes != size_t(width) * 4) {
    result.error = "unexpected row size after conversion to RGBA";
    png_error(png, "row size");
  }
  result.image = Image::Blank(int(width), int(height));
  result.rows.resize(height);
  // The rows point into the image itself, so decoding needs no second copy of the pixels.
  for (png_uint_32 y = 0; y < height; ++y) result.rows[y] = reinterpret_cast<png_bytep>(result.image->At(0, int(y)));
  // Later passes fill gaps in rows written by earlier ones, so all passes must use the same row
  // memory.
  for (int pass = 0; pass < passes; ++pass) {
    for (png_uint_32 y = 0; y < height; ++y) {
      // The clock is read at rows 0, 16, 32 and so on of each pass.
      if (y % kRowsPerCheck == 0 && deadline.Passed()) {
        result.error = "decoding took longer than its processor time";
        png_error(png, "time");
      }
      png_read_row(png, result.rows[y], nullptr);
    }
  }
  png_read_end(png, nullptr);
  // Taken after png_read_end, so chunks behind the pixels count as consumed too.
  result.info.consumed = int64_t(reader.offset);
  png_destroy_read_struct(&png, &info, nullptr);
  return result;
}

Decoded DecodePng(std::string_view data, PngInfo* info, std::chrono::nanoseconds processorTime) {
  PngDecodeResult rows = DecodePngRows(data, false, processorTime);
  // Copied for failures as well, so a caller can see how far the header got.
  if (info) *info = rows.info;
  Decoded decoded;
  decoded.error = std::move(rows.error);
  if (rows.image) decoded.image = std::move(*rows.image);
  return decoded;
}

namespace {

// Encodes the rows (each image.width RGBA pixels; the image's own, or one row
// repeated) as a PNG of image.width x rows.size().
std::optional<std::string> encodePng(const Image& image, const std::vector<png_bytep>& rows, const ColorProfile& profile,
                                     bool dropOpaqueAlpha, int compressionLevel, size_t maxBytes) {
  bool opaque = false;
  if (dropOpaqueAlpha) {
    // Opaque until a pixel proves otherwise: a single alpha below 255 keeps the alpha channel.
    opaque = true;
    for (size_t i = 3; i < image.pixels.size(); i += 4) {
      if (uint8_t(image.pixels[i]) != 0xFF) {
        opaque = false;
        break;
      }
    }
  }
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, jumpBack, warnNothing);
  if (!png) return std::nullopt;
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    return std::nullopt;
  }
  PngOutput out;
  out.limit = maxBytes;
  // An encode that runs past maxBytes lands here too, and its partial bytes are dropped.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return std::nullopt;
  }
  png_set_write_fn(png, &out, writeToString, flushNothing);
  // A negative level leaves the library's default in place.
  if (compressionLevel >= 0) png_set_compression_level(png, compressionLevel);
  // The height is the number of rows, not image.height; that is how one stored row becomes a tall
  // picture.
  png_set_IHDR(png, info, png_uint_32(image.width), png_uint_32(rows.size()), 8,
               opaque ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (!profile.name.empty() && !profile.data.empty()) {
    png_set_iCCP(png, info, profile.name.c_str(), profile.compression,
                 reinterpret_cast<png_const_bytep>(profile.data.data()), png_uint_32(profile.data.size()));
  }
  png_write_info(png, info);
  // Set after png_write_info: the header says RGB, while the rows handed over still have four
  // bytes a pixel.
  if (opaque) png_set_filler(png, 0, PNG_FILLER_AFTER);  // drop the alpha byte while writing
  png_write_image(png, const_cast<png_bytepp>(rows.data()));
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return std::move(out.bytes);
}

}  // namespace

std::optional<std::string> EncodePngRows(const Image& image, const ColorProfile& profile, bool dropOpaqueAlpha,
                                         int compressionLevel) {
  // The row pointers are computed from width and height, so the pixels must match them exactly or
  // the encoder would read outside.
  if (image.width < 1 || image.height < 1 || image.pixels.size() != size_t(image.width) * image.height * 4) {
    return std::nullopt;
  }
  std::vector<png_bytep> rows(size_t(image.height));
  for (int y = 0; y < image.height; ++y) rows[size_t(y)] = const_cast<png_bytep>(image.At(0, y));
  return encodePng(image, rows, profile, dropOpaqueAlpha, compressionLevel, SIZE_MAX);
}

std::optional<std::string> EncodePngRowRepeated(const Image& row, int height, bool dropOpaqueAlpha, size_t maxBytes) {
  if (row.width < 1 || row.height != 1 || height < 1 || row.pixels.size() != size_t(row.width) * 4) return std::nullopt;
  // All pointers name the same row. At 1000 x 1000 that is 4,000 bytes of pixels plus the
  // pointers, instead of 4,000,000.
  std::vector<png_bytep> rows(size_t(height), const_cast<png_bytep>(row.At(0, 0)));
  return encodePng(row, rows, ColorProfile{}, dropOpaqueAlpha, -1, maxBytes);
}

std::optional<std::string> EncodePng(const Image& image, bool dropOpaqueAlpha) {
  return EncodePngRows(image, ColorProfile{}, dropOpaqueAlpha, kFastCompression);
}

// ---------------------------------------------------------------- JPEG

namespace {

struct JpegError {
  // Must stay the first member: the library hands back a pointer to it, which is cast to the whole
  // JpegError.
  jpeg_error_mgr manager;
  jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

// Replaces the library's own handler, which ends the process. The text is stored first, because
// the jump leaves cinfo to be destroyed.
[[noreturn]] void jpegFail(j_common_ptr cinfo) {
  auto* error = reinterpret_cast<JpegError*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, error->message);
  std::longjmp(error->jump, 1);
}

// Damaged data is mended as well as the decoder can, except data that ends
// early: a picture cut off by the end of what was read is no picture.
void jpegWarning(j_common_ptr cinfo, int level) {
  // Negative levels are warnings. Other warnings and trace messages return silently, and decoding
  // goes on.
  if (level < 0 && cinfo->err->msg_code == JWRN_JPEG_EOF) jpegFail(cinfo);
}

struct JpegProgress {
  jpeg_progress_mgr manager;  // first: the library sees only this
  const ProcessorDeadline* deadline;
  unsigned calls = 0;  // the clock is read every few calls: it is a system call
};

// A progressive file can declare hundreds of scans, each a full pass over
// the coefficients, for a few bytes each; and no decode may outlast its
// processor time. The library calls this between rows of every pass.
void limitScans(j_common_ptr cinfo) {
  auto* decompress = reinterpret_cast<j_decompress_ptr>(cinfo);
  auto* error = reinterpret_cast<JpegError*>(cinfo->err);
  // The scan number exists only in the decompress struct, so is_decompressor is tested first.
  if (decompress->is_decompressor && decompress->input_scan_number > kMaxJpegScans) {
    std::snprintf(error->message, sizeof error->message, "more than %d scans", kMaxJpegScans);
    std::longjmp(error->jump, 1);
  }
  auto* progress = reinterpret_cast<JpegProgress*>(cinfo->progress);
  if (++progress->calls % 16 == 0 && progress->deadline->Passed()) {
    std::snprintf(error->message, sizeof error->message, "decoding took longer than its processor time");
    std::longjmp(error->jump, 1);
  }
}

void cmykToRgba(const uint8_t* in, uint8_t* out, int width) {
  // Files from Adobe applications store inverted CMYK, the common case.
  for (int x = 0; x < width; ++x, in += 4, out += 4) {
    // Inverted means 255 is no ink, so a channel is its value scaled by k: 200 with k = 128 gives
    // 200 * 128 / 255 = 100.
    int k = in[3];
    out[0] = uint8_t(in[0] * k / 255);
    out[1] = uint8_t(in[1] * k / 255);
    out[2] = uint8_t(in[2] * k / 255);
    out[3] = 0xFF;
  }
}

}  // namespace

// With fitWithin above 0 the picture is shrunk while decoding, but only by 2, 4 or 8 and not below
// fitWithin. The result may still be larger, and ScaleToFit does the rest.
Decoded DecodeJpeg(std::string_view data, int fitWithin, JpegInfo* info, std::chrono::nanoseconds processorTime) {
  Decoded result;
  if (!IsJpeg(data)) {
    result.error = "not JPEG data";
    return result;
  }
  const ProcessorDeadline deadline(processorTime);
  jpeg_decompress_struct cinfo;
  JpegError error;
  JpegProgress progress{{}, &deadline, 0};
  // Set before the decompressor is created, since creating it can already fail.
  cinfo.err = jpeg_std_error(&error.manager);
  error.manager.error_exit = jpegFail;
  error.manager.emit_message = jpegWarning;
  std::string* pixels = nullptr;
  std::vector<uint8_t> cmykRow;
  error.message[0] = '\0';
  if (setjmp(error.jump)) {
    jpeg_destroy_decompress(&cinfo);
    result.image.reset();
    result.error = error.message;
    return result;
  }
  // Creation clears the struct except for its error manager, so the memory limit, progress and
  // source are set after it.
  jpeg_create_decompress(&cinfo);
  cinfo.mem->max_memory_to_use = 512L << 20;
  progress.manager.progress_monitor = limitScans;
  cinfo.progress = &progress.manager;
  jpeg_mem_src(&cinfo, reinterpret_cast<const unsigned char*>(data.data()), data.size());
  jpeg_read_header(&cinfo, TRUE);
  // Uses the stored size, before any scaling, and comes before jpeg_start_decompress allocates its
  // working memory.
  if (!SizeAllowed(cinfo.image_width, cinfo.image_height)) {
    std::snprintf(error.message, sizeof error.message, "image of %ux%u is too large", cinfo.image_width,
                  cinfo.image_height);
    std::longjmp(error.jump, 1);
  }
  // The library does not turn these into RGB; it gives CMYK rows, which cmykToRgba converts.
  bool cmyk = cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK;
  cinfo.out_color_space = cmyk ? JCS_CMYK : JCS_EXT_RGBA;
  if (fitWithin > 0) {
    cinfo.scale_num = 1;
    cinfo.scale_denom = unsigned(JpegScaleDenominator(cinfo.image_width, cinfo.image_height, fitWithin));
    // A picture that is scaled down anyway loses nothing visible to the
    // faster transform and plain upsampling.
    cinfo.dct_method = JDCT_IFAST;
    cinfo.do_fancy_upsampling = FALSE;
  }
  jpeg_start_decompress(&cinfo);
  // The output size is known only after jpeg_start_decompress: 1000 pixels at a denominator of 8
  // come out as 125.
  result.image = Image::Blank(int(cinfo.output_width), int(cinfo.output_height));
  pixels = &result.image->pixels;
  if (cmyk) cmykRow.resize(size_t(cinfo.output_width) * 4);
  while (cinfo.output_scanline < cinfo.output_height) {
    auto* row = reinterpret_cast<uint8_t*>(pixels->data()) + size_t(cinfo.output_scanline) * cinfo.output_width * 4;
    // RGBA rows are decoded in place; CMYK goes through one scratch row.
    JSAMPROW target = cmyk ? cmykRow.data() : row;
    jpeg_read_scanlines(&cinfo, &target, 1);
    if (cmyk) cmykToRgba(cmykRow.data(), row, int(cinfo.output_width));
  }
  jpeg_finish_decompress(&cinfo);
  if (info) {
    info->components = cinfo.num_components;
    // What the source still holds was not used: of 1000 bytes with 20 left, 980 were consumed.
    info->consumed = int64_t(data.size() - cinfo.src->bytes_in_buffer);
  }
  jpeg_destroy_decompress(&cinfo);
  return result;
}

// The alpha byte is skipped, as JPEG has no transparency. The pixels must hold width * height * 4
// bytes.
std::optional<std::string> EncodeJpeg(const Image& image, int quality) {
  if (image.width < 1 || image.height < 1) return std::nullopt;
  jpeg_compress_struct cinfo;
  JpegError error;
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  cinfo.err = jpeg_std_error(&error.manager);
  error.manager.error_exit = jpegFail;
  error.manager.emit_message = jpegWarning;
  if (setjmp(error.jump)) {
    jpeg_destroy_compress(&cinfo);
    std::free(buffer);
    return std::nullopt;
  }
  jpeg_create_compress(&cinfo);
  // The library allocates the buffer and may replace it as it grows. Pointer and size are final
  // only after jpeg_finish_compress, and the caller frees the buffer.
  jpeg_mem_dest(&cinfo, &buffer, &size);
  cinfo.image_width = JDIMENSION(image.width);
  cinfo.image_height = JDIMENSION(image.height);
  cinfo.input_components = 4;
  cinfo.in_color_space = JCS_EXT_RGBA;
  // The defaults depend on the input colour space, so that is set before; the quality comes after,
  // or the defaults would replace it.
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, quality, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(image.At(0, int(cinfo.next_scanline)));
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  std::string out(reinterpret_cast<const char*>(buffer), size);
  jpeg_destroy_compress(&cinfo);
  std::free(buffer);
  return out;
}

// ---------------------------------------------------------------- headers

namespace {

// Both bytes must lie inside the view, as indexing does not check. 0x01 0x2C gives 300.
uint32_t bigEndian16(std::string_view s, size_t at) { return uint32_t(uint8_t(s[at])) << 8 | uint8_t(s[at + 1]); }

uint32_t bigEndian32(std::string_view s, size_t at) { return bigEndian16(s, at) << 16 | bigEndian16(s, at + 2); }

// Segments before the first scan of a JPEG, each handed to visit(marker,
// offset of its payload, payload length) until visit returns true; false when
// the scan, the end or damage comes first. Fill bytes count towards the bound.
constexpr int kMaxJpegSegments = 512;

template <class Visit>
bool walkJpegSegments(const ReadAt& read, Visit visit) {
  int64_t offset = 2;  // after the start-of-image marker
  for (int step = 0; step < kMaxJpegSegments; ++step) {
    // Marker and length in one read: 0xFF, the marker, then two bytes of length.
    std::string head = read(offset, 4);
    if (head.size() < 2 || uint8_t(head[0]) != 0xFF) return false;
    uint8_t marker = uint8_t(head[1]);
    if (marker == 0xFF) {
      // A fill byte: moving one byte on lets the second 0xFF start the next marker.
      offset += 1;
      continue;
    }
    if (marker == 0x01 || marker == 0xD8 || (marker >= 0xD0 && marker <= 0xD7)) {  // no length follows
      offset += 2;
      continue;
    }
    if (marker == 0xD9 || marker == 0xDA || head.size() < 4) return false;
    uint32_t length = bigEndian16(head, 2);
    // The length counts its own two bytes, so less is damage, and length - 2 below would wrap.
    if (length < 2) return false;
    if (visit(marker, offset + 4, size_t(length - 2))) return true;
    // Past the two marker bytes and the segment: from offset 2 a length of 16 leads to offset 20.
    offset += 2 + int64_t(length);
  }
  return false;
}

// These markers start a frame, which holds the size. 0xC4, 0xC8 and 0xCC lie in the same range but
// mark other things.
bool frameMarker(uint8_t marker) { return marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC; }

}  // namespace

std::optional<PictureHeader> ReadPictureHeader(const ReadAt& read) {
  // 33 bytes are the PNG signature and its whole first chunk; for a JPEG the first three are
  // enough.
  std::string start = read(0, 33);
  PictureHeader header;
  if (IsPng(start)) {
    if (start.size() < 24 || start.compare(12, 4, "IHDR") != 0) return std::nullopt;
    header.kind = PictureHeader::Kind::Png;
    // Taken as the file states it, even if zero or enormous; SizeAllowed is left to the caller.
    header.width = bigEndian32(start, 16);
    header.height = bigEndian32(start, 20);
    return header;
  }
  if (!IsJpeg(start)) return std::nullopt;
  header.kind = PictureHeader::Kind::Jpeg;
  bool found = walkJpegSegments(read, [&](uint8_t marker, int64_t at, size_t length) {
    if (!frameMarker(marker)) return false;
    std::string frame = read(at, 6);
    // A frame too short to read does not end the search; the walk goes on to the next segment.
    if (length < 6 || frame.size() < 6) return false;
    // The payload starts with one byte of precision, then comes the height before the width.
    header.height = bigEndian16(frame, 1);
    header.width = bigEndian16(frame, 3);
    header.components = uint8_t(frame[5]);
    header.progressive = marker == 0xC2 || marker == 0xC6 || marker == 0xCA || marker == 0xCE;
    return true;
  });
  if (!found) return std::nullopt;
  return header;
}

int JpegScaleDenominator(int64_t width, int64_t height, int fitWithin) {
  if (fitWithin <= 0) return 1;
  int64_t longer = std::max(width, height);
  // Starts at the strongest reduction and backs off while the longer side would fall below
  // fitWithin. For 1000 pixels and a limit of 256, 8 gives 125 and 4 gives 250, so the answer is
  // 2.
  int denom = 8;
  while (denom > 1 && (longer + denom - 1) / denom < fitWithin) denom /= 2;
  return denom;
}

int64_t DecodeMemory(const PictureHeader& header, int fitWithin) {
  // A PNG header may claim 2^32 - 1 pixels each way: counted in 128 bits,
  // and anything past what 64 bits hold is the most they can.
  using Wide = __int128;
  auto saturated = [](Wide bytes) { return bytes > INT64_MAX ? INT64_MAX : int64_t(bytes); };
  // Four bytes a pixel plus eight for each row pointer: 1000 x 500 needs 2,000,000 + 4,000 bytes.
  if (header.kind == PictureHeader::Kind::Png)
    return saturated(Wide(header.width) * header.height * 4 + Wide(header.height) * 8);
  int64_t denom = JpegScaleDenominator(header.width, header.height, fitWithin);
  // Rounded up as the decoder does. 1000 x 600 at 8 is 125 x 75 x 4 = 37,500 bytes; a progressive
  // file of three components adds 125 x 75 x 128 x 3 = 3,600,000.
  Wide memory = Wide((header.width + denom - 1) / denom) * ((header.height + denom - 1) / denom) * 4;
  // 64 coefficients of 2 bytes per 8 x 8 block of every component, counted
  // as if no component were subsampled.
  if (header.progressive)
    memory += Wide((header.width + 7) / 8) * ((header.height + 7) / 8) * 128 * header.components;
  return saturated(memory);
}

// Gives 1, the upright position, whenever the tag is absent, damaged or out of range, so the
// result can go straight to Orient.
int JpegOrientation(std::string_view data) {
  if (!IsJpeg(data)) return 1;
  ReadAt read = [data](int64_t offset, size_t length) {
    // substr throws for a start past the end, so that case gives an empty string; a read across
    // the end is just cut short.
    if (offset < 0 || size_t(offset) >= data.size()) return std::string();
    return std::string(data.substr(size_t(offset), length));
  };
  int orientation = 1;
  walkJpegSegments(read, [&](uint8_t marker, int64_t at, size_t length) {
    if (marker != 0xE1) return frameMarker(marker);  // EXIF comes before the frame
    std::string payload = read(at, length);
    // 14 bytes are the 6 of the name and the 8 of the TIFF header. Returning false goes on
    // looking, since other data can use the same marker.
    if (payload.size() < 14 || payload.compare(0, 6, std::string_view("Exif\0\0", 6)) != 0) return false;
    std::string_view tiff = std::string_view(payload).substr(6);
    bool little = tiff.substr(0, 2) == "II";
    if (!little && tiff.substr(0, 2) != "MM") return true;
    // The two readers do not check bounds; the tests below make sure of the range before they are
    // used.
    auto u16 = [&](size_t p) { return little ? uint32_t(uint8_t(tiff[p])) | uint32_t(uint8_t(tiff[p + 1])) << 8 : bigEndian16(tiff, p); };
    auto u32 = [&](size_t p) { return little ? u16(p) | u16(p + 2) << 16 : bigEndian32(tiff, p); };
    uint32_t ifd = u32(4);
    // The offset counts from the TIFF header. It is compared first so that the subtraction cannot
    // wrap.
    if (ifd > tiff.size() || tiff.size() - ifd < 2) return true;
    uint32_t count = u16(ifd);
    // An entry takes 12 bytes and must lie wholly inside the data, so a count larger than the file
    // holds does no harm.
    for (uint32_t i = 0; i < count && size_t(ifd) + 2 + 12 * (size_t(i) + 1) <= tiff.size(); ++i) {
      size_t entry = ifd + 2 + 12 * size_t(i);
      if (u16(entry) != 0x0112) continue;
      // An entry is tag, type, count and value at 0, 2, 4 and 8; a SHORT sits in the first two
      // bytes of the value.
      uint32_t value = u16(entry + 8);
      if (u16(entry + 2) == 3 && value >= 1 && value <= 8) orientation = int(value);  // type SHORT
      // The first orientation entry decides, even when its value is refused.
      break;
    }
    return true;
  });
  return orientation;
}

Image Orient(const Image& image, int orientation) {
  if (orientation < 2 || orientation > 8) return image;
  int w = image.width, h = image.height;
  bool swapped = orientation >= 5;
  // From 5 on the picture is turned a quarter or mirrored diagonally, so width and height change
  // places.
  Image out = Image::Blank(swapped ? h : w, swapped ? w : h);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      int dx = x, dy = y;
      switch (orientation) {
        case 2: dx = w - 1 - x; break;                      // mirrored left to right
        case 3: dx = w - 1 - x; dy = h - 1 - y; break;      // turned half way
        case 4: dy = h - 1 - y; break;                      // mirrored top to bottom
        case 5: dx = y; dy = x; break;                      // mirrored along the diagonal
        case 6: dx = h - 1 - y; dy = x; break;              // stored turned left: turn right
        case 7: dx = h - 1 - y; dy = w - 1 - x; break;      // mirrored along the other diagonal
        case 8: dx = y; dy = w - 1 - x; break;              // stored turned right: turn left
      }
      // dx and dy say where the stored pixel goes. With orientation 6 a 4 x 3 picture becomes 3 x
      // 4, and its top left pixel lands at (2, 0), the top right.
      std::memcpy(out.At(dx, dy), image.At(x, y), 4);
    }
  }
  return out;
}

// ---------------------------------------------------------------- scaling

Image ScaleToFit(const Image& image, int size) {
  int longer = std::max(image.width, image.height);
  // Never enlarges: a picture that already fits is returned as it is.
  if (size < 1 || longer <= size) return image;
  // Rounded to the nearest and at least 1: 1000 x 2 shrunk to 100 would have a height of 0 without
  // the max.
  int outWidth = std::max(1, int((int64_t(image.width) * size + longer / 2) / longer));
  int outHeight = std::max(1, int((int64_t(image.height) * size + longer / 2) / longer));
  Image out = Image::Blank(outWidth, outHeight);
  for (int y = 0; y < outHeight; ++y) {
    // Neighbouring ranges meet without gap or overlap: 10 rows into 4 gives 0-2, 2-5, 5-7 and
    // 7-10. The 64-bit product avoids overflow.
    int y0 = int(int64_t(y) * image.height / outHeight);
    // At least one row, and likewise one column below, so count is never zero when it divides.
    int y1 = std::max(y0 + 1, int(int64_t(y + 1) * image.height / outHeight));
    for (int x = 0; x < outWidth; ++x) {
      int x0 = int(int64_t(x) * image.width / outWidth);
      int x1 = std::max(x0 + 1, int(int64_t(x + 1) * image.width / outWidth));
      // Colours are averaged weighted by alpha so transparent pixels do not
      // darken the edges of what they surround.
      uint64_t r = 0, g = 0, b = 0, a = 0, count = 0;
      for (int sy = y0; sy < y1; ++sy) {
        const uint8_t* p = image.At(x0, sy);
        for (int sx = x0; sx < x1; ++sx, p += 4) {
          r += uint64_t(p[0]) * p[3];
          g += uint64_t(p[1]) * p[3];
          b += uint64_t(p[2]) * p[3];
          a += p[3];
          ++count;
        }
      }
      uint8_t* q = out.At(x, y);
      // Where all source pixels are transparent there is no colour to average, and the output
      // stays zero.
      if (a > 0) {
        // Half the divisor rounds to the nearest. An opaque red of 200 beside a transparent pixel
        // gives 51,000 / 255 = 200, not 100.
        q[0] = uint8_t((r + a / 2) / a);
        q[1] = uint8_t((g + a / 2) / a);
        q[2] = uint8_t((b + a / 2) / a);
      }
      // Alpha is averaged over all pixels, the transparent ones too: 255 and 0 give 128.
      q[3] = uint8_t((a + count / 2) / count);
    }
  }
  return out;
}

}  // namespace osview

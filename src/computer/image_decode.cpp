// The built-in decoders: JPEG (TurboJPEG), PNG (libspng), GIF (giflib).

#include <gif_lib.h>
#include <spng.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "computer/image.h"
#include "computer/image_codecs.h"

namespace lumivar {
namespace {

// Turns JPEG, PNG or GIF bytes into an Image, choosing the decoder by the leading bytes. Each
// decoder reads the size from the header, checks it with sizeAllowed and only then allocates, so a
// false header can't claim memory; PNG and GIF also ask the reserve hook in between. Failures are
// returned as values whose message starts with the codec's name. PNG and GIF begin as straight
// alpha and are relabelled by markOpaque when no pixel is transparent. Library handles sit in
// unique_ptrs, so every early return frees them.
ImageError fail(std::string message) { return ImageError{std::move(message)}; }

// All alpha 255: the picture is already an RGBA one and needs no compositing.
void markOpaque(Image& img) {
  const uint8_t* p = img.pixels.data();
  const size_t n = img.pixels.size();
  // Starts at byte 3, the first pixel's alpha, and stops at the first value below 255. Only the
  // label changes afterwards: at full alpha, straight and premultiplied colours are identical.
  for (size_t i = 3; i < n; i += 4) {
    if (p[i] != 255) return;
  }
  img.format = PixelFormat::rgba;
}

}  // namespace

ImageOrError decodePNG(std::string_view bytes, const Reserve& reserve) {
  std::unique_ptr<spng_ctx, decltype(&spng_ctx_free)> ctx(spng_ctx_new(0), spng_ctx_free);
  if (!ctx) return fail("png: out of memory");
  // The same limit per side as in sizeAllowed, here enforced by the library while it reads the
  // header.
  spng_set_image_limits(ctx.get(), 1u << 24, 1u << 24);
  // Caps a single chunk and the stored chunks together at 64 MiB each, since metadata takes memory
  // that the pixel limit doesn't cover.
  spng_set_chunk_limits(ctx.get(), 64u << 20, 64u << 20);
  // The library reads from this buffer without copying it, so bytes must stay valid until the
  // decoding is done.
  int rc = spng_set_png_buffer(ctx.get(), bytes.data(), bytes.size());
  spng_ihdr ihdr{};
  if (rc == 0) rc = spng_get_ihdr(ctx.get(), &ihdr);
  if (rc != 0) return fail(std::string("png: ") + spng_strerror(rc));
  if (!sizeAllowed(ihdr.width, ihdr.height)) return badSize("png", ihdr.width, ihdr.height);
  // An empty hook means no budget. It has to run before Image::make, or the memory would be taken
  // before it is granted.
  if (reserve) {
    if (auto refused = reserve(ihdr.width, ihdr.height)) return *refused;
  }
  size_t len = 0;
  rc = spng_decoded_image_size(ctx.get(), SPNG_FMT_RGBA8, &len);
  if (rc != 0) return fail(std::string("png: ") + spng_strerror(rc));
  Image img =
      Image::make(static_cast<int>(ihdr.width), static_cast<int>(ihdr.height), PixelFormat::nrgba);
  // The library writes len bytes into the buffer, so both sizes must agree before it starts.
  if (len != img.pixels.size()) return fail("png: unexpected decoded size");
  // SPNG_DECODE_TRNS applies the transparency chunk, which holds the alpha of palette, grey and
  // RGB pictures; without it their transparent parts would come out opaque.
  rc = spng_decode_image(ctx.get(), img.pixels.data(), len, SPNG_FMT_RGBA8, SPNG_DECODE_TRNS);
  if (rc != 0) return fail(std::string("png: ") + spng_strerror(rc));
  markOpaque(img);
  return img;
}

namespace {

// The read position for giflib. pos never passes bytes.size(), which readGif relies on when it
// subtracts.
struct GifSource {
  std::string_view bytes;
  size_t pos = 0;
};

int readGif(GifFileType* gif, GifByteType* out, int n) {
  auto* src = static_cast<GifSource*>(gif->UserData);
  // Gives at most what is left, and nothing for a negative n. With 4 bytes left and n = 10 it
  // returns 4, then 0; the short count tells giflib that the data has ended.
  const size_t take = std::min(static_cast<size_t>(std::max(n, 0)), src->bytes.size() - src->pos);
  std::memcpy(out, src->bytes.data() + src->pos, take);
  src->pos += take;
  return static_cast<int>(take);
}

// GifErrorString returns null for a code it doesn't know, which can't be appended to a string.
std::string gifError(int code) {
  const char* text = GifErrorString(code);
  return std::string("gif: ") + (text ? text : "decoding failed");
}

}  // namespace

ImageOrError decodeGIF(std::string_view bytes, const Reserve& reserve) {
  // Declared before the handle, so that it is destroyed after it: giflib keeps a pointer to src.
  GifSource src{bytes};
  int err = 0;
  auto closeGif = [](GifFileType* g) { DGifCloseFile(g, nullptr); };
  std::unique_ptr<GifFileType, decltype(closeGif)> gif(DGifOpen(&src, readGif, &err), closeGif);
  if (!gif) return fail(gifError(err));
  GraphicsControlBlock gcb{};
  // Needed because the zeroed block would otherwise declare colour index 0 transparent in files
  // without a graphics control extension.
  gcb.TransparentColor = NO_TRANSPARENT_COLOR;
  // Walks the records up to the first image and returns from there. Extensions before it are read
  // for their transparent colour; reaching the end first means there is no image.
  for (;;) {
    GifRecordType type = UNDEFINED_RECORD_TYPE;
    if (DGifGetRecordType(gif.get(), &type) == GIF_ERROR) return fail(gifError(gif->Error));
    if (type == TERMINATE_RECORD_TYPE) return fail("gif: no image");
    if (type == EXTENSION_RECORD_TYPE) {
      int code = 0;
      GifByteType* ext = nullptr;
      if (DGifGetExtension(gif.get(), &code, &ext) == GIF_ERROR) return fail(gifError(gif->Error));
      // ext[0] is the length of the block and the data starts at ext + 1; the control data takes
      // four bytes.
      if (code == GRAPHICS_EXT_FUNC_CODE && ext && ext[0] >= 4) {
        DGifExtensionToGCB(ext[0], ext + 1, &gcb);
      }
      // Reads the remaining blocks until ext becomes null. Otherwise the next record would be
      // looked for in the middle of this extension.
      while (ext) {
        if (DGifGetExtensionNext(gif.get(), &ext) == GIF_ERROR) return fail(gifError(gif->Error));
      }
      continue;
    }
    if (type != IMAGE_DESC_RECORD_TYPE) continue;
    if (DGifGetImageDesc(gif.get()) == GIF_ERROR) return fail(gifError(gif->Error));
    const GifImageDesc& d = gif->Image;
    // A frame's own colour table takes precedence over the table of the whole file.
    const ColorMapObject* cmap = d.ColorMap ? d.ColorMap : gif->SColorMap;
    if (!cmap) return fail("gif: no colour table");
    if (d.Width <= 0 || d.Height <= 0) return fail("gif: empty frame");
    // Broken files declare a screen smaller than the frame; show the frame whole.
    const int64_t w = std::max<int64_t>(gif->SWidth, int64_t{d.Left} + d.Width);
    // With a screen 10 high and a frame of height 4 at top 8, h becomes 12. As the canvas reaches
    // the frame's right and bottom edges, putRow stays inside it.
    const int64_t h = std::max<int64_t>(gif->SHeight, int64_t{d.Top} + d.Height);
    if (!sizeAllowed(w, h)) return badSize("gif", w, h);
    if (reserve) {
      if (auto refused = reserve(w, h)) return *refused;
    }
    Image img = Image::make(static_cast<int>(w), static_cast<int>(h), PixelFormat::nrgba);
    // Image::make leaves the pixels unset. Zeros are transparent black, which putRow relies on for
    // skipped pixels and for the area around the frame.
    std::fill(img.pixels.begin(), img.pixels.end(), 0);
    std::vector<GifPixelType> line(static_cast<size_t>(d.Width));
    auto putRow = [&](int row) {
      // On a 5 wide screen with the frame at (1, 0), row 2 starts at byte ((0 + 2) * 5 + 1) * 4 =
      // 44.
      uint8_t* out = img.pixels.data() + ((int64_t{d.Top} + row) * w + d.Left) * 4;
      for (int x = 0; x < d.Width; ++x, out += 4) {
        const int idx = line[static_cast<size_t>(x)];
        // Skipping leaves alpha 0 from the fill.
        if (idx == gcb.TransparentColor) continue;
        if (idx < cmap->ColorCount) {
          const GifColorType& c = cmap->Colors[idx];
          out[0] = c.Red;
          out[1] = c.Green;
          out[2] = c.Blue;
        }  // an index beyond the table shows as black, as browsers do
        out[3] = 255;
      }
    };
    if (d.Interlace) {
      // The four passes of GIF interlacing. A frame of height 9 is stored as rows 0, 8, then 4,
      // then 2, 6, then 1, 3, 5, 7. DGifGetLine returns rows as stored, so the loop has to visit
      // them in this order.
      static constexpr int kStart[] = {0, 4, 2, 1};
      static constexpr int kStep[] = {8, 8, 4, 2};
      for (int pass = 0; pass < 4; ++pass) {
        for (int row = kStart[pass]; row < d.Height; row += kStep[pass]) {
          if (DGifGetLine(gif.get(), line.data(), d.Width) == GIF_ERROR) {
            return fail(gifError(gif->Error));
          }
          putRow(row);
        }
      }
    } else {
      for (int row = 0; row < d.Height; ++row) {
        // A frame that breaks off fails as a whole, unlike a truncated JPEG.
        if (DGifGetLine(gif.get(), line.data(), d.Width) == GIF_ERROR) {
          return fail(gifError(gif->Error));
        }
        putRow(row);
      }
    }
    // Runs over the whole canvas, so a frame smaller than the screen keeps the picture in straight
    // alpha.
    markOpaque(img);
    return img;
  }
}

namespace {

// substr stops at the end of bytes, so input shorter than the signature compares unequal instead
// of being read past its end.
bool startsWith(std::string_view bytes, std::string_view magic) {
  return bytes.substr(0, magic.size()) == magic;
}

}  // namespace

ImageFormat sniffImage(std::string_view bytes) {
  if (startsWith(bytes, "\xFF\xD8\xFF")) return ImageFormat::jpeg;
  if (startsWith(bytes, "\x89PNG\r\n\x1A\n")) return ImageFormat::png;
  if (startsWith(bytes, "GIF87a") || startsWith(bytes, "GIF89a")) return ImageFormat::gif;
  return ImageFormat::unknown;
}

// The sides are tested before the product, which therefore stays within 2^48 and can't overflow.
// 16384 x 16384 is exactly 2^28 pixels and allowed.
bool sizeAllowed(int64_t w, int64_t h) {
  return w > 0 && h > 0 && w <= (int64_t{1} << 24) && h <= (int64_t{1} << 24) &&
         w * h <= kMaxImagePixels;
}

ImageError badSize(const char* codec, int64_t w, int64_t h) {
  return fail(std::string(codec) + ": image size " + std::to_string(w) + "x" + std::to_string(h) +
              " is not supported");
}

Image Image::make(int width, int height, PixelFormat format) {
  Image img;
  img.width = width;
  img.height = height;
  img.format = format;
  // The vector's allocator leaves new bytes unset, so the caller must write every one of them, or
  // clear them first as decodeGIF does.
  img.pixels.resize(static_cast<size_t>(width) * static_cast<size_t>(height) * 4);
  return img;
}

ImageOrError decodeJPEG(std::string_view bytes) {
  std::unique_ptr<void, decltype(&tjDestroy)> tj(tjInitDecompress(), tjDestroy);
  // Without a handle, the null argument asks for the library's general error text.
  if (!tj) return fail(std::string("jpeg: ") + tjGetErrorStr2(nullptr));
  auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  int w = 0, h = 0, subsamp = 0, colorspace = 0;
  if (tjDecompressHeader3(tj.get(), data, bytes.size(), &w, &h, &subsamp, &colorspace) != 0) {
    return fail(std::string("jpeg: ") + tjGetErrorStr2(tj.get()));
  }
  if (!sizeAllowed(w, h)) return badSize("jpeg", w, h);
  // JPEG has no alpha and TJPF_RGBA fills it with 255, so the picture is an RGBA one from the
  // start and needs no markOpaque. The pitch of 0 passed below means rows without padding, as
  // Image requires.
  Image img = Image::make(w, h, PixelFormat::rgba);
  // A warning (a truncated scan, for one) still leaves a whole picture, the
  // missing part grey; only errors fail.
  if (tjDecompress2(tj.get(), data, bytes.size(), img.pixels.data(), w, 0, h, TJPF_RGBA, 0) != 0 &&
      tjGetErrorCode(tj.get()) != TJERR_WARNING) {
    return fail(std::string("jpeg: ") + tjGetErrorStr2(tj.get()));
  }
  return img;
}

ImageOrError decodeImage(std::string_view bytes) {
  // Passes empty hooks, so this way of decoding charges no budget; the size limits still apply.
  switch (sniffImage(bytes)) {
    case ImageFormat::jpeg:
      return decodeJPEG(bytes);
    case ImageFormat::png:
      return decodePNG(bytes, {});
    case ImageFormat::gif:
      return decodeGIF(bytes, {});
    case ImageFormat::unknown:
      break;
  }
  return fail("image: unknown format");
}

}  // namespace lumivar

// Bitmaps on Cairo ARGB32 surfaces (premultiplied, native-endian 32-bit
// words); files are decoded with gdk-pixbuf.
#include "gfx/bitmap.h"

#include <cairo.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "internal.h"

namespace gfx {
namespace {

constexpr size_t kReadChunkBytes = 64 * 1024;
// A decoder may hand back an image whose file ended early, with the missing
// part filled in; the formats' own end markers, within this many bytes of
// the end, and the rows the decoder reported show whether it was whole.
constexpr size_t kTailBytes = 1024;

bool SizeAccepted(int w, int h) { return w > 0 && h > 0 && w <= kMaxImageSidePx && h <= kMaxImageSidePx; }

std::uint32_t ReadLe32(const unsigned char* p) {
  return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[3]} << 24);
}

// The BMP decoder sizes buffers from the header before it reports the image
// size, so the header is checked first: a size its format defines, pixels
// that start inside the file, dimensions within the limit and a colour table
// of at most kMaxBmpColors entries.
constexpr std::uint32_t kMaxBmpColors = 256;
bool BmpHeaderAccepted(const unsigned char* head, size_t n, long long fileSize) {
  const std::uint32_t headerSize = ReadLe32(head + 14);
  switch (headerSize) {
    case 12: case 16: case 40: case 52: case 56: case 64: case 108: case 124:
      break;
    default:
      return false;
  }
  const long long pixelOffset = ReadLe32(head + 10);
  if (pixelOffset < 14 + static_cast<long long>(headerSize) || pixelOffset > fileSize) return false;
  long long w = 0;
  long long h = 0;
  if (headerSize == 12) {
    if (n < 22) return false;
    w = head[18] | (head[19] << 8);
    h = head[20] | (head[21] << 8);
  } else {
    if (n < 26) return false;
    w = static_cast<std::int32_t>(ReadLe32(head + 18));
    h = static_cast<std::int32_t>(ReadLe32(head + 22));
    if (headerSize >= 40 && (n < 50 || ReadLe32(head + 46) > kMaxBmpColors)) return false;
  }
  if (h < 0) h = -h;  // rows stored top-down
  return w > 0 && h > 0 && w <= kMaxImageSidePx && h <= kMaxImageSidePx;
}

// Names the format from the file's first bytes: only the formats slides and
// pictures come in reach a decoder.
std::string SniffFormat(const unsigned char* head, size_t n, long long fileSize) {
  if (n >= 8 && std::memcmp(head, "\x89PNG\r\n\x1a\n", 8) == 0) return "png";
  if (n >= 3 && head[0] == 0xFF && head[1] == 0xD8 && head[2] == 0xFF) return "jpeg";
  if (n >= 6 && (std::memcmp(head, "GIF87a", 6) == 0 || std::memcmp(head, "GIF89a", 6) == 0)) return "gif";
  if (n >= 18 && head[0] == 'B' && head[1] == 'M' && BmpHeaderAccepted(head, n, fileSize)) return "bmp";
  return "";
}

// gdk-pixbuf checks a GIF's screen size but sizes each frame's buffer from
// the frame's own descriptor, so the descriptors are walked as the bytes pass
// and a frame larger than the limit on a side stops the load before the
// decoder sees it. Fed the file in pieces; between blocks it passes over the
// bytes the decoder passes over.
class GifFrameCheck {
 public:
  // False once a frame over the limit has been seen.
  bool Feed(const unsigned char* p, size_t n) {
    while (n > 0 && state_ != kDone) {
      if (skip_ > 0) {
        const size_t k = std::min<size_t>(skip_, n);
        skip_ -= k;
        p += k;
        n -= k;
        continue;
      }
      const size_t k = std::min(need_ - have_.size(), n);
      have_.append(reinterpret_cast<const char*>(p), k);
      p += k;
      n -= k;
      if (have_.size() == need_) Step();
    }
    return !tooLarge_;
  }

 private:
  enum State { kScreen, kBlock, kExtensionLabel, kImage, kLzwSize, kSubBlock, kDone };

  void Expect(State state, size_t bytes) {
    state_ = state;
    need_ = bytes;
    have_.clear();
  }
  static size_t ColourTableBytes(unsigned char flags) { return (flags & 0x80) ? 3u << ((flags & 7) + 1) : 0; }

  void Step() {
    const auto* b = reinterpret_cast<const unsigned char*>(have_.data());
    switch (state_) {
      case kScreen:  // signature and logical screen descriptor
        skip_ = ColourTableBytes(b[10]);
        Expect(kBlock, 1);
        break;
      case kBlock:
        // The decoder passes over any other byte here looking for the next
        // block, so the walk must too: stopping would let the frame behind
        // a stray byte through unchecked.
        if (b[0] == 0x2C) Expect(kImage, 9);
        else if (b[0] == 0x21) Expect(kExtensionLabel, 1);
        else if (b[0] == 0x3B) Expect(kDone, 0);  // the trailer
        else Expect(kBlock, 1);
        break;
      case kExtensionLabel:
        Expect(kSubBlock, 1);
        break;
      case kImage: {
        const int w = b[4] | (b[5] << 8);
        const int h = b[6] | (b[7] << 8);
        if (!SizeAccepted(w, h)) {
          tooLarge_ = true;
          Expect(kDone, 0);
          break;
        }
        skip_ = ColourTableBytes(b[8]);
        Expect(kLzwSize, 1);
        break;
      }
      case kLzwSize:
        Expect(kSubBlock, 1);
        break;
      case kSubBlock:  // a length byte; 0 ends the run of sub-blocks
        if (b[0] == 0) {
          Expect(kBlock, 1);
        } else {
          skip_ = b[0];
          Expect(kSubBlock, 1);
        }
        break;
      case kDone:
        break;
    }
  }

  State state_ = kScreen;
  size_t need_ = 13;
  size_t skip_ = 0;
  std::string have_;
  bool tooLarge_ = false;
};

struct LoadState {
  bool tooLarge = false;
  std::vector<char> rowsSeen;
};

void OnSizePrepared(GdkPixbufLoader* loader, gint w, gint h, gpointer data) {
  auto* state = static_cast<LoadState*>(data);
  if (!SizeAccepted(w, h)) {
    // A size of 0 makes every decoder stop before it allocates the pixels.
    state->tooLarge = true;
    gdk_pixbuf_loader_set_size(loader, 0, 0);
    return;
  }
  state->rowsSeen.assign(static_cast<size_t>(h), 0);
}

void OnAreaUpdated(GdkPixbufLoader*, gint, gint y, gint, gint h, gpointer data) {
  auto& rows = static_cast<LoadState*>(data)->rowsSeen;
  const long long first = std::max<long long>(y, 0);
  const long long end = std::min<long long>(static_cast<long long>(y) + h, static_cast<long long>(rows.size()));
  for (long long row = first; row < end; ++row) rows[static_cast<size_t>(row)] = 1;
}

// PNG ends with its IEND chunk and JPEG with its EOI marker; a BMP reports
// every row as it decodes it; a GIF that ends early fails by itself.
bool LooksWhole(const std::string& format, const std::string& tail, const LoadState& state) {
  if (format == "png") return tail.find(std::string("IEND\xAE\x42\x60\x82", 8)) != std::string::npos;
  if (format == "jpeg") return tail.find("\xFF\xD9") != std::string::npos;
  if (format == "bmp") {
    return !state.rowsSeen.empty() &&
           std::all_of(state.rowsSeen.begin(), state.rowsSeen.end(), [](char seen) { return seen != 0; });
  }
  return true;
}

struct FileCloser {
  void operator()(FILE* f) const { std::fclose(f); }
};

struct LoaderDeleter {
  void operator()(GdkPixbufLoader* loader) const {
    GError* ignored = nullptr;
    gdk_pixbuf_loader_close(loader, &ignored);  // harmless when closed already
    g_clear_error(&ignored);
    g_object_unref(loader);
  }
};

// The bytes to decode, a piece at a time: Read fills up to `size` bytes and
// gives how many (0 at the end); Failed tells whether the end was an error.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual size_t Read(guchar* into, size_t size) = 0;
  virtual bool Failed() const = 0;
  virtual long long Size() const = 0;
};

class FileSource : public ByteSource {
 public:
  FileSource(FILE* file, long long size) : file_(file), size_(size) {}
  size_t Read(guchar* into, size_t size) override { return std::fread(into, 1, size, file_); }
  bool Failed() const override { return std::ferror(file_) != 0; }
  long long Size() const override { return size_; }

 private:
  FILE* file_;
  long long size_;
};

class MemorySource : public ByteSource {
 public:
  MemorySource(const void* data, size_t size) : data_(static_cast<const guchar*>(data)), size_(data ? size : 0) {}
  size_t Read(guchar* into, size_t size) override {
    const size_t n = std::min(size, size_ - at_);
    if (n > 0) std::memcpy(into, data_ + at_, n);
    at_ += n;
    return n;
  }
  bool Failed() const override { return false; }
  long long Size() const override { return static_cast<long long>(size_); }

 private:
  const guchar* data_;
  size_t size_;
  size_t at_ = 0;
};

// Decodes the bytes, or returns null with the reason.
GdkPixbuf* Decode(ByteSource& source, std::string* reason) {
  std::unique_ptr<guchar[]> buffer(new guchar[kReadChunkBytes]);
  size_t n = source.Read(buffer.get(), kReadChunkBytes);
  const std::string format = SniffFormat(buffer.get(), n, source.Size());
  if (format.empty()) {
    *reason = "not a PNG, JPEG, BMP or GIF image";
    return nullptr;
  }

  GError* error = nullptr;
  std::unique_ptr<GdkPixbufLoader, LoaderDeleter> loader(gdk_pixbuf_loader_new_with_type(format.c_str(), &error));
  if (!loader) {
    *reason = error ? error->message : "no decoder";
    g_clear_error(&error);
    return nullptr;
  }
  LoadState state;
  g_signal_connect(loader.get(), "size-prepared", G_CALLBACK(OnSizePrepared), &state);
  g_signal_connect(loader.get(), "area-updated", G_CALLBACK(OnAreaUpdated), &state);

  std::string tail;
  GifFrameCheck gifFrames;
  while (n > 0) {
    if (format == "gif" && !gifFrames.Feed(buffer.get(), n)) {
      state.tooLarge = true;
      break;
    }
    tail.append(reinterpret_cast<const char*>(buffer.get()) + (n > kTailBytes ? n - kTailBytes : 0),
                std::min(n, kTailBytes));
    if (tail.size() > kTailBytes) tail.erase(0, tail.size() - kTailBytes);
    if (!gdk_pixbuf_loader_write(loader.get(), buffer.get(), n, &error) || state.tooLarge) break;
    n = source.Read(buffer.get(), kReadChunkBytes);
  }
  if (error == nullptr && !state.tooLarge && source.Failed()) *reason = "read error";
  // close() reports an image that was cut short in a way the decoder noticed.
  if (error == nullptr && !state.tooLarge && reason->empty()) gdk_pixbuf_loader_close(loader.get(), &error);

  GdkPixbuf* pixbuf = nullptr;
  if (state.tooLarge) {
    *reason = "larger than " + std::to_string(kMaxImageSidePx) + " pixels on a side";
  } else if (error != nullptr) {
    *reason = error->message;
  } else if (reason->empty()) {
    if (!LooksWhole(format, tail, state)) {
      *reason = "the file ends before the image does";
    } else if ((pixbuf = gdk_pixbuf_loader_get_pixbuf(loader.get())) != nullptr) {
      g_object_ref(pixbuf);
    } else {
      *reason = "no image in the file";
    }
  }
  g_clear_error(&error);
  return pixbuf;
}

GdkPixbuf* DecodeFile(const std::string& path, std::string* reason) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    *reason = "no such file";
    return nullptr;
  }
  if (!S_ISREG(st.st_mode)) {
    *reason = "not a regular file";
    return nullptr;
  }
  std::unique_ptr<FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
  if (!file) {
    *reason = "cannot open";
    return nullptr;
  }
  FileSource source(file.get(), static_cast<long long>(st.st_size));
  return Decode(source, reason);
}

cairo_surface_t* SurfaceFromPixbuf(GdkPixbuf* pixbuf, std::string* reason) {
  const int w = gdk_pixbuf_get_width(pixbuf);
  const int h = gdk_pixbuf_get_height(pixbuf);
  const int channels = gdk_pixbuf_get_n_channels(pixbuf);
  if (!SizeAccepted(w, h) || gdk_pixbuf_get_colorspace(pixbuf) != GDK_COLORSPACE_RGB ||
      gdk_pixbuf_get_bits_per_sample(pixbuf) != 8 || (channels != 3 && channels != 4)) {
    *reason = "unexpected pixel layout";
    return nullptr;
  }
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
  if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(surface);
    *reason = "out of memory";
    return nullptr;
  }
  cairo_surface_flush(surface);
  const guchar* src = gdk_pixbuf_read_pixels(pixbuf);
  const int srcStride = gdk_pixbuf_get_rowstride(pixbuf);
  unsigned char* dst = cairo_image_surface_get_data(surface);
  const int dstStride = cairo_image_surface_get_stride(surface);
  for (int y = 0; y < h; ++y) {
    const guchar* s = src + static_cast<size_t>(y) * srcStride;
    auto* d = reinterpret_cast<std::uint32_t*>(dst + static_cast<size_t>(y) * dstStride);
    for (int x = 0; x < w; ++x, s += channels) {
      const std::uint32_t a = channels == 4 ? s[3] : 255;
      auto pre = [a](std::uint32_t c) { return (c * a + 127) / 255; };
      d[x] = (a << 24) | (pre(s[0]) << 16) | (pre(s[1]) << 8) | pre(s[2]);
    }
  }
  cairo_surface_mark_dirty(surface);
  return surface;
}

}  // namespace

Bitmap::Bitmap(int width, int height) {
  if (width <= 0 || height <= 0) return;
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
  if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(surface);
    return;
  }
  surface_ = surface;  // a new image surface is all zero: transparent
}

Bitmap::Bitmap(const std::string& path) {
  std::string reason;
  GdkPixbuf* pixbuf = DecodeFile(path, &reason);
  if (pixbuf) {
    surface_ = SurfaceFromPixbuf(pixbuf, &reason);
    g_object_unref(pixbuf);
  }
  if (surface_ == nullptr) internal::Log("cannot load image \"" + path + "\": " + reason);
}

Bitmap::Bitmap(const void* data, size_t size) {
  std::string reason;
  MemorySource source(data, size);
  GdkPixbuf* pixbuf = Decode(source, &reason);
  if (pixbuf) {
    surface_ = SurfaceFromPixbuf(pixbuf, &reason);
    g_object_unref(pixbuf);
  }
  if (surface_ == nullptr) internal::Log("cannot load image of " + std::to_string(size) + " bytes: " + reason);
}

Bitmap::Bitmap(cairo_surface_t* adopted) : surface_(adopted) {}

Bitmap::~Bitmap() {
  if (surface_) cairo_surface_destroy(surface_);
}

int Bitmap::GetWidth() const { return surface_ ? cairo_image_surface_get_width(surface_) : 0; }

int Bitmap::GetHeight() const { return surface_ ? cairo_image_surface_get_height(surface_) : 0; }

std::unique_ptr<Bitmap> Bitmap::Clone(const Rect& rect) const {
  const bool inside = surface_ && rect.Width > 0 && rect.Height > 0 && rect.X >= 0 && rect.Y >= 0 &&
                      rect.Width <= GetWidth() - rect.X && rect.Height <= GetHeight() - rect.Y;
  if (!inside) return std::unique_ptr<Bitmap>(new Bitmap(nullptr));
  auto copy = std::make_unique<Bitmap>(rect.Width, rect.Height);
  if (!copy->IsOk()) return copy;
  cairo_surface_flush(surface_);
  cairo_surface_flush(copy->surface_);
  const unsigned char* src = cairo_image_surface_get_data(surface_);
  const int srcStride = cairo_image_surface_get_stride(surface_);
  unsigned char* dst = cairo_image_surface_get_data(copy->surface_);
  const int dstStride = cairo_image_surface_get_stride(copy->surface_);
  for (int y = 0; y < rect.Height; ++y) {
    std::memcpy(dst + static_cast<size_t>(y) * dstStride,
                src + static_cast<size_t>(rect.Y + y) * srcStride + static_cast<size_t>(rect.X) * 4,
                static_cast<size_t>(rect.Width) * 4);
  }
  cairo_surface_mark_dirty(copy->surface_);
  return copy;
}

bool Bitmap::GetPixel(int x, int y, Color* out) const {
  if (!surface_ || x < 0 || y < 0 || x >= GetWidth() || y >= GetHeight()) return false;
  cairo_surface_flush(surface_);
  const unsigned char* data = cairo_image_surface_get_data(surface_);
  const int stride = cairo_image_surface_get_stride(surface_);
  const std::uint32_t p =
      reinterpret_cast<const std::uint32_t*>(data + static_cast<size_t>(y) * stride)[x];
  const std::uint32_t a = p >> 24;
  if (a == 0) {
    *out = Color(0);
    return true;
  }
  auto unpre = [a](std::uint32_t c) { return std::min<std::uint32_t>(255, (c * 255 + a / 2) / a); };
  *out = Color(static_cast<std::uint8_t>(a), static_cast<std::uint8_t>(unpre((p >> 16) & 0xFF)),
               static_cast<std::uint8_t>(unpre((p >> 8) & 0xFF)), static_cast<std::uint8_t>(unpre(p & 0xFF)));
  return true;
}

bool Bitmap::SavePng(const std::string& path) const {
  if (!surface_) return false;
  const std::string temp = path + ".part";
  if (cairo_surface_write_to_png(surface_, temp.c_str()) != CAIRO_STATUS_SUCCESS) {
    std::remove(temp.c_str());
    return false;
  }
  if (std::rename(temp.c_str(), path.c_str()) != 0) {
    std::remove(temp.c_str());
    return false;
  }
  return true;
}

}  // namespace gfx

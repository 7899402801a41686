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
#include <vector>

#include "internal.h"

namespace gfx {
namespace {

constexpr size_t kReadChunkBytes = 64 * 1024;

// The formats slides and pictures come in; other gdk-pixbuf loaders are not
// offered outside bytes.
bool IsAcceptedFormat(const char* name) {
  for (const char* accepted : {"png", "jpeg", "bmp", "gif"}) {
    if (std::strcmp(name, accepted) == 0) return true;
  }
  return false;
}

bool SizeAccepted(int w, int h) { return w > 0 && h > 0 && w <= kMaxImageSidePx && h <= kMaxImageSidePx; }

// A decoder may hand back an image whose file ended early, with the missing
// part filled in; the formats' own markers and the rows the decoder reported
// show whether the whole image was there.
constexpr size_t kTailBytes = 1024;

struct LoadState {
  bool tooLarge = false;
  std::vector<char> rowsSeen;
};

void OnSizePrepared(GdkPixbufLoader*, gint w, gint h, gpointer data) {
  auto* state = static_cast<LoadState*>(data);
  if (!SizeAccepted(w, h)) {
    state->tooLarge = true;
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

// PNG ends with its IEND chunk and JPEG with its EOI marker, followed by at
// most kTailBytes of padding; a BMP reports every row as it decodes it (GIF
// reports a short file itself).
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

// Decodes the file, or returns null with the reason.
GdkPixbuf* DecodeFile(const std::string& path, std::string* reason) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    *reason = "no such file";
    return nullptr;
  }
  int w = 0;
  int h = 0;
  GdkPixbufFormat* format = gdk_pixbuf_get_file_info(path.c_str(), &w, &h);
  if (format == nullptr) {
    *reason = "not an image";
    return nullptr;
  }
  gchar* name = gdk_pixbuf_format_get_name(format);
  const std::string formatName = name ? name : "";
  g_free(name);
  if (!IsAcceptedFormat(formatName.c_str())) {
    *reason = "format " + formatName + " is not accepted";
    return nullptr;
  }
  if (!SizeAccepted(w, h)) {
    *reason = "size " + std::to_string(w) + " x " + std::to_string(h) + " is over the limit";
    return nullptr;
  }

  std::unique_ptr<FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
  if (!file) {
    *reason = "cannot open";
    return nullptr;
  }
  GError* error = nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type(formatName.c_str(), &error);
  if (loader == nullptr) {
    *reason = error ? error->message : "no loader";
    g_clear_error(&error);
    return nullptr;
  }
  // The header was checked above; the decoder's own view of the size is
  // checked again before it allocates, in case the two disagree.
  LoadState state;
  g_signal_connect(loader, "size-prepared", G_CALLBACK(OnSizePrepared), &state);
  g_signal_connect(loader, "area-updated", G_CALLBACK(OnAreaUpdated), &state);

  std::unique_ptr<guchar[]> buffer(new guchar[kReadChunkBytes]);
  std::string tail;
  bool ok = true;
  for (;;) {
    const size_t n = std::fread(buffer.get(), 1, kReadChunkBytes, file.get());
    if (n == 0) break;
    tail.append(reinterpret_cast<const char*>(buffer.get()) + (n > kTailBytes ? n - kTailBytes : 0),
                std::min(n, kTailBytes));
    if (tail.size() > kTailBytes) tail.erase(0, tail.size() - kTailBytes);
    if (!gdk_pixbuf_loader_write(loader, buffer.get(), n, &error) || state.tooLarge) {
      ok = false;
      break;
    }
  }
  if (ok && std::ferror(file.get())) {
    ok = false;
    *reason = "read error";
  }
  // close() reports an image that ended early; it must run even after a
  // failure so the loader lets go of its module.
  const bool closed = gdk_pixbuf_loader_close(loader, ok ? &error : nullptr);
  GdkPixbuf* pixbuf = nullptr;
  if (ok && closed && !state.tooLarge) {
    if (LooksWhole(formatName, tail, state)) {
      pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
      if (pixbuf) g_object_ref(pixbuf);
    } else {
      *reason = "the file ends before the image does";
    }
  }
  if (pixbuf == nullptr && reason->empty()) {
    if (state.tooLarge) {
      *reason = "decoded size is over the limit";
    } else {
      *reason = error ? error->message : "incomplete image";
    }
  }
  g_clear_error(&error);
  g_object_unref(loader);
  return pixbuf;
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

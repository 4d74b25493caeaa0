/*
 * Renders a laid-out view tree into an RGBA bitmap with Cairo, measures text in the system font,
 * finds PNG image assets in the main bundle, and reads and writes bitmaps as PNG files. renderView
 * paints the background, then a recursive Drawer walks the LayoutNode tree. Drawer asks the
 * Presentation for offsets, opacities and colours and draws shapes, images and text onto a
 * premultiplied ARGB32 surface. Pixels are unpremultiplied into the Bitmap's straight RGBA on the
 * way out of Cairo and premultiplied again by writePng on the way back in. Drawing and
 * imageAssetSize both locate assets through imageAssetPath.
 */
#include "platform/app_kit/renderer.h"

#include <cairo.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <numbers>
#include <system_error>

#include "platform/foundation/main_bundle.h"

namespace brellis::platform::app_kit {

namespace {

// Drawing and measureText both select this family, so measured widths match the text as drawn.
constexpr const char* kSystemFontFamily = "sans-serif";
constexpr const char* kAssetFolder = "Assets";
constexpr double kContinuousCornerExtent = 1.28;  // of the radius, along each edge
constexpr double kContinuousCornerExponent = 4;   // of the superellipse that draws the corner
// Each corner emits kCornerSegments + 1 points, counting both of its ends.
constexpr int kCornerSegments = 16;

using Surface = std::unique_ptr<cairo_surface_t, decltype(&cairo_surface_destroy)>;
using Context = std::unique_ptr<cairo_t, decltype(&cairo_destroy)>;

// Each side is clamped to at least 1 pixel, so a zero or negative size never reaches Cairo;
// callers that copy pixels out loop over their own, possibly zero, size instead.
Surface makeSurface(int width, int height) {
  return Surface(
      cairo_image_surface_create(CAIRO_FORMAT_ARGB32, std::max(width, 1), std::max(height, 1)),
      cairo_surface_destroy);
}

void setSystemFont(cairo_t* cr) {
  cairo_select_font_face(cr, kSystemFontFamily, CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
  cairo_set_font_size(cr, kSystemFontSize);
}

void setColor(cairo_t* cr, const Color& color) {
  cairo_set_source_rgba(cr, color.red, color.green, color.blue, color.opacity);
}

// Only builds the outline and never fills or strokes it. The old path is cleared first, so an
// empty or negative rect leaves an empty path and the caller's fill or stroke draws nothing.
void roundedRectanglePath(cairo_t* cr, const Rect& r, double radius, CornerStyle style) {
  const double w = r.size.width, h = r.size.height;
  cairo_new_path(cr);
  if (w <= 0 || h <= 0) return;
  // For example, a 100×40 rect has half = 20, so a radius of 30 gives a capsule whose end arcs
  // have radius 20.
  const double half = std::min(w, h) / 2;
  // A radius of half the short side or more makes round ends (a capsule), whatever the style.
  if (style == CornerStyle::circular || radius >= half) {
    const double rr = std::min(radius, half);
    // Cairo joins each arc's start to the previous arc's end with a straight line; those joins are
    // the straight edges.
    cairo_arc(cr, r.maxX() - rr, r.minY() + rr, rr, -std::numbers::pi / 2, 0);
    cairo_arc(cr, r.maxX() - rr, r.maxY() - rr, rr, 0, std::numbers::pi / 2);
    cairo_arc(cr, r.minX() + rr, r.maxY() - rr, rr, std::numbers::pi / 2, std::numbers::pi);
    cairo_arc(cr, r.minX() + rr, r.minY() + rr, rr, std::numbers::pi, 3 * std::numbers::pi / 2);
    cairo_close_path(cr);
    return;
  }
  // Continuous corners: each corner is a quarter of a superellipse spanning `extent` along both
  // edges, so the curvature grows from zero at the edges instead of jumping as a circular arc's.
  const double extent = std::min(radius * kContinuousCornerExtent, half);
  // With 2/4 = 0.5, each point is the centre plus extent·(±|cos t|^0.5, ±|sin t|^0.5), so |dx/e|^4
  // + |dy/e|^4 = cos²t + sin²t = 1: the superellipse with exponent 4.
  const double exponent = 2 / kContinuousCornerExponent;
  // Clockwise on screen (y down): top-right, bottom-right, bottom-left, top-left, each a quarter
  // of the superellipse around a centre `extent` inside the corner.
  const Point centres[] = {{r.maxX() - extent, r.minY() + extent},
                           {r.maxX() - extent, r.maxY() - extent},
                           {r.minX() + extent, r.maxY() - extent},
                           {r.minX() + extent, r.minY() + extent}};
  // The sign is kept so that the angle t still picks the quadrant after the magnitude is raised to
  // the power.
  auto signedPower = [exponent](double v) {
    return std::copysign(std::pow(std::abs(v), exponent), v);
  };
  for (int c = 0; c < 4; ++c) {
    // Corner c sweeps from -π/2 + c·π/2 through a quarter turn. c = 0 covers -π/2..0 (dx ≥ 0, dy ≤
    // 0, the top-right), and so on, matching the order of centres. On the empty path, Cairo treats
    // the first line_to as a move_to.
    const double first = -std::numbers::pi / 2 + c * std::numbers::pi / 2;
    for (int i = 0; i <= kCornerSegments; ++i) {
      // At i = 0 and i = kCornerSegments, t lands on an axis, giving the points where the corner
      // meets the edges; joining the last point of one corner to the first of the next draws the
      // straight side.
      const double t = first + (std::numbers::pi / 2) * i / kCornerSegments;
      cairo_line_to(cr, centres[c].x + extent * signedPower(std::cos(t)),
                    centres[c].y + extent * signedPower(std::sin(t)));
    }
  }
  cairo_close_path(cr);
}

// A circle is inscribed in the frame and centred in it; every other shape kind gets the
// rounded-rectangle outline.
void shapePath(cairo_t* cr, const ViewNode& node, const Rect& frame) {
  if (node.shape.kind == Shape::Kind::circle) {
    cairo_new_path(cr);
    const double radius = std::min(frame.size.width, frame.size.height) / 2;
    // A frame with no area leaves an empty path.
    if (radius > 0) cairo_arc(cr, frame.midX(), frame.midY(), radius, 0, 2 * std::numbers::pi);
    return;
  }
  roundedRectanglePath(cr, frame, node.shape.cornerRadius, node.shape.cornerStyle);
}

// Replaces every pixel (premultiplied ARGB) by black with alpha = luminance of its colour.
void luminanceToAlpha(cairo_surface_t* surface) {
  // The flush makes pending drawing reach memory before the pixels are read, and mark_dirty below
  // tells Cairo they were rewritten.
  cairo_surface_flush(surface);
  unsigned char* data = cairo_image_surface_get_data(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  const int width = cairo_image_surface_get_width(surface);
  const int height = cairo_image_surface_get_height(surface);
  for (int y = 0; y < height; ++y) {
    auto* row = reinterpret_cast<uint32_t*>(data + y * stride);
    for (int x = 0; x < width; ++x) {
      const uint32_t p = row[x];
      const double red = (p >> 16) & 0xFF, green = (p >> 8) & 0xFF, blue = p & 0xFF;
      // Because the pixels are premultiplied, the luminance is already scaled by alpha. Opaque
      // pure green gives 0.7154·255 ≈ 182, and half-transparent white (channels 128) gives about
      // 128. Black with that alpha is itself a valid premultiplied pixel.
      const double luminance = 0.2125 * red + 0.7154 * green + 0.0721 * blue;
      const auto alpha = static_cast<uint32_t>(std::clamp(std::lround(luminance), 0L, 255L));
      row[x] = alpha << 24;
    }
  }
  cairo_surface_mark_dirty(surface);
}

// Walks the layout tree depth first on one context, passing the inherited foreground colour down
// as a parameter. It holds a reference to the Presentation, which must outlive it.
class Drawer {
 public:
  Drawer(cairo_t* cr, Size size, const Presentation& presentation)
      : cr_(cr), size_(size), presentation_(presentation) {}

  void draw(const LayoutNode& layout, const Color& foreground) {
    const ViewNode& node = *layout.node;
    switch (node.kind) {
      case ViewNode::Kind::offset: {
        const Point offset = presentation_.offset(layout);
        // save/restore confines the translation to this subtree.
        cairo_save(cr_);
        cairo_translate(cr_, offset.x, offset.y);
        drawChildren(layout, foreground);
        cairo_restore(cr_);
        return;
      }
      case ViewNode::Kind::opacity:
        // The children are drawn into an intermediate group so the opacity applies once to their
        // composite; overlapping children do not show through each other.
        cairo_push_group(cr_);
        drawChildren(layout, foreground);
        cairo_pop_group_to_source(cr_);
        cairo_paint_with_alpha(cr_, std::clamp(presentation_.opacity(layout), 0.0, 1.0));
        return;
      case ViewNode::Kind::luminanceToAlpha: {
        // Drawn apart at the device's size, with the current transformation, then converted.
        Surface surface = makeSurface(static_cast<int>(std::ceil(size_.width)),
                                      static_cast<int>(std::ceil(size_.height)));
        Context inner(cairo_create(surface.get()), cairo_destroy);
        cairo_matrix_t matrix;
        cairo_get_matrix(cr_, &matrix);
        cairo_set_matrix(inner.get(), &matrix);
        Drawer(inner.get(), size_, presentation_).drawChildren(layout, foreground);
        // Destroying the inner context ends its drawing before the surface's pixels are rewritten.
        inner.reset();
        luminanceToAlpha(surface.get());
        cairo_save(cr_);
        cairo_identity_matrix(cr_);
        cairo_set_source_surface(cr_, surface.get(), 0, 0);
        cairo_paint(cr_);
        cairo_restore(cr_);
        return;
      }
      case ViewNode::Kind::foreground:
        // The new colour reaches descendants only through the foreground parameter. Text uses it,
        // while shapes ask the Presentation directly.
        drawChildren(layout, presentation_.color(layout));
        return;
      case ViewNode::Kind::shape:
        shapePath(cr_, node, layout.frame);
        setColor(cr_, presentation_.color(layout));
        if (node.stroked) {
          cairo_set_line_width(cr_, node.strokeStyle.lineWidth);
          // The casts rely on the stroke cap and join enums numbering their members as Cairo's do.
          cairo_set_line_cap(cr_, static_cast<cairo_line_cap_t>(node.strokeStyle.cap));
          cairo_set_line_join(cr_, static_cast<cairo_line_join_t>(node.strokeStyle.join));
          cairo_set_miter_limit(cr_, node.strokeStyle.miterLimit);
          // The dash is reset to a solid line.
          cairo_set_dash(cr_, nullptr, 0, 0);
          cairo_stroke(cr_);
        } else {
          cairo_set_fill_rule(cr_, CAIRO_FILL_RULE_WINDING);
          cairo_fill(cr_);
        }
        return;
      case ViewNode::Kind::image:
        drawImage(node.string, layout.frame);
        return;
      case ViewNode::Kind::text: {
        // Empty shown text draws nothing and leaves the font and colour untouched.
        if (layout.shownText.empty()) return;
        setSystemFont(cr_);
        cairo_font_extents_t extents;
        cairo_font_extents(cr_, &extents);
        const double lineHeight = extents.ascent + extents.descent;
        // Centres the font's line box in the frame. With minY 10, height 30, ascent 12 and descent
        // 4, the line height is 16 and the baseline is 10 + 7 + 12 = 29.
        const double baseline =
            layout.frame.minY() + (layout.frame.size.height - lineHeight) / 2 + extents.ascent;
        setColor(cr_, foreground);
        cairo_move_to(cr_, layout.frame.minX(), baseline);
        cairo_show_text(cr_, layout.shownText.c_str());
        // show_text leaves a current point; clearing it keeps the next shape's path from starting
        // there.
        cairo_new_path(cr_);
        return;
      }
      default:
        drawChildren(layout, foreground);
        return;
    }
  }

 private:
  void drawChildren(const LayoutNode& layout, const Color& foreground) {
    for (const auto& child : layout.children) draw(child, foreground);
  }

  // A missing asset or an unreadable PNG draws nothing. The image is painted at its own pixel size
  // with its top-left at the frame's origin; it is not scaled to the frame.
  void drawImage(const std::string& name, const Rect& frame) {
    auto path = imageAssetPath(name);
    if (!path) return;
    Surface image(cairo_image_surface_create_from_png(path->c_str()), cairo_surface_destroy);
    if (cairo_surface_status(image.get()) != CAIRO_STATUS_SUCCESS) return;
    cairo_save(cr_);
    cairo_set_source_surface(cr_, image.get(), frame.minX(), frame.minY());
    cairo_paint(cr_);
    cairo_restore(cr_);
  }

  cairo_t* cr_;
  Size size_;
  const Presentation& presentation_;
};

uint8_t unpremultiply(uint32_t component, uint32_t alpha) {
  if (alpha == 0) return 0;
  // Half of alpha is added to round the division. For a component of 64 at alpha 128: (16320 + 64)
  // / 128 = 128. A fully transparent pixel gives 0, and the min caps results above 255.
  return static_cast<uint8_t>(std::min<uint32_t>(255, (component * 255 + alpha / 2) / alpha));
}

}  // namespace

Bitmap renderView(const LayoutNode& root, Size size, Color background,
                  const Presentation& presentation) {
  // Fractional sizes round up: a width of 100.2 gives 101 pixels.
  const int width = static_cast<int>(std::ceil(size.width));
  const int height = static_cast<int>(std::ceil(size.height));
  Surface surface = makeSurface(width, height);
  {
    Context cr(cairo_create(surface.get()), cairo_destroy);
    // SOURCE replaces the surface contents, alpha included, so a transparent background stays
    // transparent. OVER then composites the content on top.
    cairo_set_operator(cr.get(), CAIRO_OPERATOR_SOURCE);
    setColor(cr.get(), background);
    cairo_paint(cr.get());
    cairo_set_operator(cr.get(), CAIRO_OPERATOR_OVER);
    // Text outside any foreground node is drawn black.
    Drawer(cr.get(), size, presentation).draw(root, Color::black());
  }
  // The context is already destroyed by the closing brace, so all drawing is in the surface before
  // its pixels are read.
  cairo_surface_flush(surface.get());
  // A zero size yields an empty bitmap; the loops are bounded by the bitmap, so the 1×1 surface
  // made in that case is never read.
  Bitmap bitmap(std::max(width, 0), std::max(height, 0));
  const unsigned char* data = cairo_image_surface_get_data(surface.get());
  const int stride = cairo_image_surface_get_stride(surface.get());
  for (int y = 0; y < bitmap.height(); ++y) {
    const auto* row = reinterpret_cast<const uint32_t*>(data + y * stride);
    for (int x = 0; x < bitmap.width(); ++x) {
      const uint32_t p = row[x];
      // Each ARGB32 pixel is a native-endian 32-bit word with alpha in the top byte and red, green
      // and blue below it.
      const uint32_t alpha = p >> 24;
      bitmap.setPixel(
          x, y,
          {unpremultiply((p >> 16) & 0xFF, alpha), unpremultiply((p >> 8) & 0xFF, alpha),
           unpremultiply(p & 0xFF, alpha), static_cast<uint8_t>(alpha)});
    }
  }
  return bitmap;
}

TextMetrics measureText(const std::string& text) {
  // The 1×1 surface exists only to get a context with the drawing font.
  Surface surface = makeSurface(1, 1);
  Context cr(cairo_create(surface.get()), cairo_destroy);
  setSystemFont(cr.get());
  cairo_font_extents_t font;
  cairo_font_extents(cr.get(), &font);
  cairo_text_extents_t extents;
  cairo_text_extents(cr.get(), text.c_str(), &extents);
  // The width is the pen advance rather than the ink bounds. Ascent and descent come from the
  // font, so they are the same for every string, including an empty one.
  return {extents.x_advance, font.ascent, font.descent};
}

std::optional<std::filesystem::path> imageAssetPath(const std::string& name) {
  auto resources = foundation::mainBundleResourceDirectory();
  // A name containing a slash or starting with a dot, such as "..", is rejected, so lookups stay
  // inside the Assets folder. A bundle without a resource directory yields no path.
  if (!resources || name.empty() || name.find('/') != std::string::npos || name[0] == '.') {
    return std::nullopt;
  }
  auto path = *resources / kAssetFolder / (name + ".png");
  std::error_code error;
  // The error_code overload reports failure as false instead of throwing, so an unreadable path
  // counts as missing.
  if (!std::filesystem::is_regular_file(path, error)) return std::nullopt;
  return path;
}

std::optional<Size> imageAssetSize(const std::string& name) {
  auto path = imageAssetPath(name);
  if (!path) return std::nullopt;
  // The whole PNG is decoded just to read its pixel dimensions.
  Surface image(cairo_image_surface_create_from_png(path->c_str()), cairo_surface_destroy);
  if (cairo_surface_status(image.get()) != CAIRO_STATUS_SUCCESS) return std::nullopt;
  return Size{static_cast<double>(cairo_image_surface_get_width(image.get())),
              static_cast<double>(cairo_image_surface_get_height(image.get()))};
}

// Bitmap

std::array<uint8_t, 4> Bitmap::pixel(int x, int y) const {
  // Coordinates outside the bitmap read as transparent black.
  if (x < 0 || y < 0 || x >= width_ || y >= height_) return {0, 0, 0, 0};
  // Pixels are row-major RGBA, 4 bytes each: in a 10-pixel-wide bitmap, (3, 2) starts at (2·10 +
  // 3)·4 = 92.
  const size_t i = (static_cast<size_t>(y) * width_ + x) * 4;
  return {pixels_[i], pixels_[i + 1], pixels_[i + 2], pixels_[i + 3]};
}

void Bitmap::setPixel(int x, int y, std::array<uint8_t, 4> rgba) {
  // Writes outside the bitmap are ignored.
  if (x < 0 || y < 0 || x >= width_ || y >= height_) return;
  const size_t i = (static_cast<size_t>(y) * width_ + x) * 4;
  std::copy(rgba.begin(), rgba.end(), pixels_.begin() + static_cast<std::ptrdiff_t>(i));
}

bool Bitmap::writePng(const std::filesystem::path& path) const {
  Surface surface = makeSurface(width_, height_);
  cairo_surface_flush(surface.get());
  unsigned char* data = cairo_image_surface_get_data(surface.get());
  const int stride = cairo_image_surface_get_stride(surface.get());
  for (int y = 0; y < height_; ++y) {
    auto* row = reinterpret_cast<uint32_t*>(data + y * stride);
    for (int x = 0; x < width_; ++x) {
      auto [r, g, b, a] = pixel(x, y);
      // Captured by value as a variable of its own: clang 14 cannot capture a structured binding.
      const uint32_t alpha = a;
      // Premultiplies with rounding: a channel of 255 at alpha 128 gives (32640 + 127) / 255 =
      // 128.
      auto pre = [alpha](uint32_t c) { return (c * alpha + 127) / 255; };
      row[x] = (alpha << 24) | (pre(r) << 16) | (pre(g) << 8) | pre(b);
    }
  }
  cairo_surface_mark_dirty(surface.get());
  // The PNG is written beside the target under a name carrying the process id, then renamed over
  // the path, so readers of the path do not see a half-written file.
  auto temporary = path;
  temporary += ".tmp" + std::to_string(::getpid());
  if (cairo_surface_write_to_png(surface.get(), temporary.c_str()) != CAIRO_STATUS_SUCCESS) {
    return false;
  }
  std::error_code error;
  std::filesystem::rename(temporary, path, error);
  if (error) std::filesystem::remove(temporary, error);
  return !error;
}

std::optional<Bitmap> Bitmap::readPng(const std::filesystem::path& path) {
  Surface surface(cairo_image_surface_create_from_png(path.c_str()), cairo_surface_destroy);
  if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) return std::nullopt;
  cairo_surface_flush(surface.get());
  const int width = cairo_image_surface_get_width(surface.get());
  const int height = cairo_image_surface_get_height(surface.get());
  // Only the 32-bit formats are accepted, so the loop below can read each pixel as one word.
  if (cairo_image_surface_get_format(surface.get()) != CAIRO_FORMAT_ARGB32 &&
      cairo_image_surface_get_format(surface.get()) != CAIRO_FORMAT_RGB24) {
    return std::nullopt;
  }
  const bool opaque = cairo_image_surface_get_format(surface.get()) == CAIRO_FORMAT_RGB24;
  Bitmap bitmap(width, height);
  const unsigned char* data = cairo_image_surface_get_data(surface.get());
  const int stride = cairo_image_surface_get_stride(surface.get());
  for (int y = 0; y < height; ++y) {
    const auto* row = reinterpret_cast<const uint32_t*>(data + y * stride);
    for (int x = 0; x < width; ++x) {
      const uint32_t p = row[x];
      // RGB24 leaves the top byte unused and is treated as opaque. At alpha 255, unpremultiply
      // returns each channel unchanged: (c·255 + 127) / 255 = c.
      const uint32_t alpha = opaque ? 255 : p >> 24;
      bitmap.setPixel(
          x, y,
          {unpremultiply((p >> 16) & 0xFF, alpha), unpremultiply((p >> 8) & 0xFF, alpha),
           unpremultiply(p & 0xFF, alpha), static_cast<uint8_t>(alpha)});
    }
  }
  return bitmap;
}

}  // namespace brellis::platform::app_kit

#if defined(__SANITIZE_ADDRESS__)
// fontconfig, which Cairo asks for the system font, keeps a few patterns it never frees; they are
// not ours to release, so leak checking leaves them out.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
#endif

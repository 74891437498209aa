// Build-time tool: draws Corvale's icon (a dark rounded square with two gold arrows, the upper
// pointing right, the lower pointing left) and writes the window icon as 32 × 32 RGBA bytes and
// the bundle icons (PNG, ICNS, ICO) into the folder given as the only argument.
#include <cairo.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// Strokes with the colour the caller has set, and relies on the caller's scale to turn unit
// coordinates into pixels.
void arrow(cairo_t* cr, double y, bool right) {
  // Shaft from 0.27 to 0.73 of the width, head 0.17 long; drawn in a unit square.
  double tip = right ? 0.76 : 0.24;
  double tail = right ? 0.24 : 0.76;
  // The barbs start behind the tip on either side: x is 0.59 for the right arrow (0.76 - 0.17) and
  // 0.41 for the left one (0.24 + 0.17).
  double head = right ? tip - 0.17 : tip + 0.17;
  cairo_set_line_width(cr, 0.085);
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
  cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
  cairo_move_to(cr, tail, y);
  cairo_line_to(cr, tip, y);
  // A second subpath, so shaft and head go into one stroke while the head gets its own rounded
  // join at the tip.
  cairo_move_to(cr, head, y - 0.13);
  cairo_line_to(cr, tip, y);
  cairo_line_to(cr, head, y + 0.13);
  cairo_stroke(cr);
}

// The caller owns the surface and must destroy it.
cairo_surface_t* draw(int size) {
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
  cairo_t* cr = cairo_create(surface);
  // From here on coordinates run from 0 to 1 at every size. Line widths scale too: 0.085 is about
  // 2.7 pixels in a 32-pixel icon.
  cairo_scale(cr, size, size);
  const double r = 0.22;  // corner arcs, transparent outside
  cairo_new_sub_path(cr);
  // Each arc is joined to the one before by a straight line, which draws the sides. Since y grows
  // downwards, rising angles run clockwise: top right, bottom right, bottom left, top left.
  cairo_arc(cr, 1 - r, r, r, -M_PI / 2, 0);
  cairo_arc(cr, 1 - r, 1 - r, r, 0, M_PI / 2);
  cairo_arc(cr, r, 1 - r, r, M_PI / 2, M_PI);
  cairo_arc(cr, r, r, r, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
  cairo_set_source_rgb(cr, 0x0d / 255.0, 0x0d / 255.0, 0x12 / 255.0);
  cairo_fill(cr);
  cairo_set_source_rgb(cr, 0xe3 / 255.0, 0xb3 / 255.0, 0x41 / 255.0);
  arrow(cr, 0.34, true);
  arrow(cr, 0.66, false);
  cairo_destroy(cr);
  // Pending drawing must reach the pixels before rgba reads them directly.
  cairo_surface_flush(surface);
  return surface;
}

// Cairo hands over the PNG in pieces, so each call adds to what is already there.
cairo_status_t append(void* closure, const unsigned char* data, unsigned int length) {
  auto* out = static_cast<Bytes*>(closure);
  out->insert(out->end(), data, data + length);
  return CAIRO_STATUS_SUCCESS;
}

Bytes png(int size) {
  cairo_surface_t* s = draw(size);
  Bytes out;
  cairo_surface_write_to_png_stream(s, append, &out);
  cairo_surface_destroy(s);
  return out;
}

// Straight (not premultiplied) RGBA, row by row.
Bytes rgba(int size) {
  cairo_surface_t* s = draw(size);
  Bytes out;
  const unsigned char* data = cairo_image_surface_get_data(s);
  int stride = cairo_image_surface_get_stride(s);
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      std::uint32_t p;
      // ARGB32 is a 32-bit word in the machine's byte order with alpha on top, so reading whole
      // words makes the shifts right on either byte order. Rows are found by stride, which may
      // exceed four bytes per pixel.
      std::memcpy(&p, data + y * stride + x * 4, 4);
      unsigned a = p >> 24, rr = (p >> 16) & 255, g = (p >> 8) & 255, b = p & 255;
      // Undoes the alpha premultiplication, rounding to nearest: c = 64 with a = 128 gives (16320
      // + 64) / 128 = 128. Full transparency yields 0 instead of dividing by zero.
      auto un = [a](unsigned c) { return a == 0 ? 0u : (c * 255 + a / 2) / a; };
      out.push_back(static_cast<unsigned char>(un(rr)));
      out.push_back(static_cast<unsigned char>(un(g)));
      out.push_back(static_cast<unsigned char>(un(b)));
      out.push_back(static_cast<unsigned char>(a));
    }
  }
  cairo_surface_destroy(s);
  return out;
}

// ICNS numbers are big-endian, while those of ICO are little-endian.
void be32(Bytes& b, std::uint32_t v) {
  for (int i = 3; i >= 0; --i) b.push_back(static_cast<unsigned char>(v >> (8 * i)));
}
void le16(Bytes& b, unsigned v) {
  b.push_back(static_cast<unsigned char>(v));
  b.push_back(static_cast<unsigned char>(v >> 8));
}
void le32(Bytes& b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<unsigned char>(v >> (8 * i)));
}

Bytes icns() {
  const std::pair<const char*, int> entries[] = {{"icp5", 32}, {"ic07", 128}, {"ic08", 256}};
  Bytes body;
  for (auto [type, size] : entries) {
    Bytes p = png(size);
    body.insert(body.end(), type, type + 4);
    // Lengths in ICNS include the eight bytes of type and length themselves, here and in the file
    // header below.
    be32(body, static_cast<std::uint32_t>(p.size() + 8));
    body.insert(body.end(), p.begin(), p.end());
  }
  Bytes out{'i', 'c', 'n', 's'};
  be32(out, static_cast<std::uint32_t>(body.size() + 8));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

Bytes ico() {
  const int sizes[] = {16, 32, 48, 256};
  std::vector<Bytes> images;
  for (int s : sizes) images.push_back(png(s));
  Bytes out;
  le16(out, 0);
  le16(out, 1);
  le16(out, static_cast<unsigned>(images.size()));
  // Image data begins after the 6-byte header and one 16-byte entry per image: with four images
  // the first lies at 70, and the next at 70 plus the first one's size.
  std::uint32_t offset = 6 + 16 * static_cast<std::uint32_t>(images.size());
  for (std::size_t i = 0; i < images.size(); ++i) {
    // Width and height have one byte each, and the format writes 256 as 0.
    out.push_back(static_cast<unsigned char>(sizes[i] == 256 ? 0 : sizes[i]));
    out.push_back(static_cast<unsigned char>(sizes[i] == 256 ? 0 : sizes[i]));
    out.push_back(0);
    out.push_back(0);
    le16(out, 1);
    le16(out, 32);
    le32(out, static_cast<std::uint32_t>(images[i].size()));
    le32(out, offset);
    offset += static_cast<std::uint32_t>(images[i].size());
  }
  // Must keep the order of the entries above, or their offsets would point at the wrong images.
  for (const auto& img : images) out.insert(out.end(), img.begin(), img.end());
  return out;
}

bool write(const std::filesystem::path& p, const Bytes& b) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: corvale-icons OUTDIR\n");
    return 2;
  }
  std::filesystem::path dir = argv[1];
  std::filesystem::create_directories(dir);
  // The chain stops at the first failure, so later icons are neither drawn nor written. The "@2x"
  // file is drawn at 256 pixels, twice its nominal size.
  bool ok = write(dir / "32x32.rgba", rgba(32)) && write(dir / "32x32.png", png(32)) &&
            write(dir / "128x128.png", png(128)) && write(dir / "128x128@2x.png", png(256)) &&
            write(dir / "icon.icns", icns()) && write(dir / "icon.ico", ico());
  if (!ok) std::fprintf(stderr, "corvale-icons: cannot write into %s\n", argv[1]);
  return ok ? 0 : 1;
}

// Draws the desktop client's images at build time: the three sizes of the
// main window's background (the drop zone) and the splash picture, written
// as PNG files into the folder given.  Our own pictures, made from a few
// shapes and a small pixel font, so that the build needs no image tools and
// carries no image of unknown origin.
//
// Usage: genImages <output folder> <version text>

#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

struct Rgb {
    double r, g, b;
};

Rgb mix(const Rgb& a, const Rgb& b, double t) {
    return {a.r + (b.r - a.r) * t, a.g + (b.g - a.g) * t, a.b + (b.b - a.b) * t};
}

Rgb hex(unsigned v) {
    return {double((v >> 16) & 0xFF), double((v >> 8) & 0xFF), double(v & 0xFF)};
}

const Rgb BRAND = hex(0x1F4E79);
const Rgb BRAND_DARK = hex(0x163A5C);
const Rgb ACCENT = hex(0x2E86C1);
const Rgb PALE = hex(0xF4F8FC);
const Rgb PALE_DEEP = hex(0xDCE8F3);
const Rgb WHITE = hex(0xFFFFFF);
const Rgb SOFT_TEXT = hex(0xBFD7EE);

// ---- PNG ------------------------------------------------------------------

void putBE32(std::string& out, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(char((v >> shift) & 0xFF));
}

void putChunk(std::string& out, const char* type, const std::string& data) {
    putBE32(out, uint32_t(data.size()));
    const std::string body = std::string(type, 4) + data;
    out += body;
    putBE32(out, uint32_t(crc32(0, reinterpret_cast<const Bytef*>(body.data()), uInt(body.size()))));
}

// Writes 8-bit RGB pixels, row by row, as a PNG file.
void writePng(const std::string& path, int w, int h, const std::vector<uint8_t>& rgb) {
    std::string raw;
    raw.reserve(size_t(h) * (size_t(w) * 3 + 1));
    for (int y = 0; y < h; ++y) {
        raw.push_back(0);  // no filter
        raw.append(reinterpret_cast<const char*>(&rgb[size_t(y) * size_t(w) * 3]), size_t(w) * 3);
    }
    uLongf packedLen = compressBound(uLong(raw.size()));
    std::string packed(packedLen, '\0');
    if (compress2(reinterpret_cast<Bytef*>(&packed[0]), &packedLen, reinterpret_cast<const Bytef*>(raw.data()),
                  uLong(raw.size()), 9) != Z_OK)
        throw std::runtime_error("zlib failed for " + path);
    packed.resize(packedLen);

    std::string png("\x89PNG\r\n\x1a\n", 8);
    std::string ihdr;
    putBE32(ihdr, uint32_t(w));
    putBE32(ihdr, uint32_t(h));
    ihdr += std::string("\x08\x02\x00\x00\x00", 5);  // 8 bits, RGB, deflate, no filter, no interlace
    putChunk(png, "IHDR", ihdr);
    putChunk(png, "IDAT", packed);
    putChunk(png, "IEND", std::string());

    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(png.data(), std::streamsize(png.size()));
    if (!f.flush())
        throw std::runtime_error("cannot write " + path);
}

// ---- drawing ----------------------------------------------------------------

// A picture is a function from a point to a colour, sampled 4 by 4 times
// per pixel so that edges come out smooth.
using Scene = std::function<Rgb(double x, double y)>;

std::vector<uint8_t> render(int w, int h, const Scene& scene) {
    const int n = 4;
    std::vector<uint8_t> rgb(size_t(w) * size_t(h) * 3);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            Rgb sum{0, 0, 0};
            for (int sy = 0; sy < n; ++sy) {
                for (int sx = 0; sx < n; ++sx) {
                    const Rgb c = scene(x + (sx + 0.5) / n, y + (sy + 0.5) / n);
                    sum.r += c.r;
                    sum.g += c.g;
                    sum.b += c.b;
                }
            }
            uint8_t* px = &rgb[(size_t(y) * size_t(w) + size_t(x)) * 3];
            px[0] = uint8_t(std::lround(std::clamp(sum.r / (n * n), 0.0, 255.0)));
            px[1] = uint8_t(std::lround(std::clamp(sum.g / (n * n), 0.0, 255.0)));
            px[2] = uint8_t(std::lround(std::clamp(sum.b / (n * n), 0.0, 255.0)));
        }
    }
    return rgb;
}

// Signed distance to a rounded box centred on (cx, cy); negative inside.
double roundedBox(double x, double y, double cx, double cy, double hw, double hh, double r) {
    const double qx = std::fabs(x - cx) - (hw - r);
    const double qy = std::fabs(y - cy) - (hh - r);
    const double outside = std::hypot(std::max(qx, 0.0), std::max(qy, 0.0));
    return outside + std::min(std::max(qx, qy), 0.0) - r;
}

struct Pt {
    double x, y;
};

// Signed distance (approximate inside) to a convex polygon given clockwise
// on screen (y pointing down); negative inside.
double convexPolygon(double x, double y, const std::vector<Pt>& pts) {
    double d = -1e9;
    for (size_t i = 0; i < pts.size(); ++i) {
        const Pt a = pts[i];
        const Pt b = pts[(i + 1) % pts.size()];
        const double ex = b.x - a.x, ey = b.y - a.y;
        const double len = std::hypot(ex, ey);
        // The outward normal of a clockwise edge on a y-down screen.
        const double nx = ey / len, ny = -ex / len;
        d = std::max(d, (x - a.x) * nx + (y - a.y) * ny);
    }
    return d;
}

// ---- a 5 by 7 pixel font, capitals, digits and the dot ------------------------

const std::map<char, const char*>& glyphs() {
    static const std::map<char, const char*> g = {
        {'A', ".###.#...##...#######...##...##...#"}, {'B', "####.#...##...#####.#...##...#####."},
        {'C', ".###.#...##....#....#....#...#.###."}, {'D', "####.#...##...##...##...##...#####."},
        {'E', "######....#....####.#....#....#####"}, {'F', "######....#....####.#....#....#...."},
        {'G', ".###.#...##....#.####...##...#.###."}, {'H', "#...##...##...#######...##...##...#"},
        {'I', ".###...#....#....#....#....#...###."}, {'K', "#...##..#.#.#..##...#.#..#..#.#...#"},
        {'L', "#....#....#....#....#....#....#####"}, {'M', "#...###.###.#.##.#.##...##...##...#"},
        {'N', "#...###..##.#.##..###...##...##...#"}, {'O', ".###.#...##...##...##...##...#.###."},
        {'P', "####.#...##...#####.#....#....#...."}, {'Q', ".###.#...##...##...##.#.##..#..##.#"},
        {'R', "####.#...##...#####.#.#..#..#.#...#"}, {'S', ".#####....#.....###.....#....#####."},
        {'T', "#####..#....#....#....#....#....#.."}, {'U', "#...##...##...##...##...##...#.###."},
        {'V', "#...##...##...##...##...#.#.#...#.."}, {'W', "#...##...##...##.#.##.#.##.#.#.#.#."},
        {'Y', "#...##...#.#.#...#....#....#....#.."}, {'0', ".###.#...##..###.#.###..##...#.###."},
        {'1', "..#...##....#....#....#....#...###."}, {'7', "#####....#...#...#...#....#....#..."},
        {'.', ".........................##...##..."},
    };
    return g;
}

// Whether (x, y) lies on a lit cell of `text` written with cells of `cell`
// pixels, its top-left corner at (left, top).  Letters are 5 cells wide with
// one cell between them.
bool onText(double x, double y, const std::string& text, double left, double top, double cell) {
    const double cx = (x - left) / cell, cy = (y - top) / cell;
    if (cx < 0 || cy < 0 || cy >= 7)
        return false;
    const size_t index = size_t(cx / 6);
    if (index >= text.size())
        return false;
    const int col = int(cx - 6.0 * double(index));
    if (col >= 5)
        return false;
    auto it = glyphs().find(text[index]);
    return it != glyphs().end() && it->second[int(cy) * 5 + col] == '#';
}

double textWidth(const std::string& text, double cell) {
    return text.empty() ? 0 : (6.0 * double(text.size()) - 1) * cell;
}

// ---- the pictures -----------------------------------------------------------

// The main window's background: a band with the product's name, and below
// it the drop zone, a dashed frame with a document and an arrow, which ends
// above the place of the window's Browse button (at five sixths of the
// height).
Scene background(int w, int h) {
    const double u = w / 320.0;
    const double band = h * 0.16;
    const double zoneTop = h * 0.21, zoneBottom = h * 0.74, margin = w * 0.07;
    const double zoneCx = w / 2.0, zoneCy = (zoneTop + zoneBottom) / 2;
    const double zoneHw = w / 2.0 - margin, zoneHh = (zoneBottom - zoneTop) / 2;
    const double line = 2.2 * u, dash = 14 * u, corner = 14 * u;

    const std::string name = "QUODRA";
    const double nameCell = band * 0.5 / 7;
    const double nameTop = (band - 7 * nameCell) / 2;

    const std::string hint = "DROP FILES HERE";
    const double hintCell = w / 160.0;
    const double hintLeft = (w - textWidth(hint, hintCell)) / 2;
    const double hintTop = zoneTop + (zoneBottom - zoneTop) * 0.72;

    const double iconCx = zoneCx, iconCy = zoneTop + (zoneBottom - zoneTop) * 0.38;
    const double dw = 22 * u, dh = 28 * u, fold = 12 * u, outline = 2.5 * u;
    const std::vector<Pt> doc = {{iconCx - dw, iconCy - dh}, {iconCx + dw - fold, iconCy - dh},
                                 {iconCx + dw, iconCy - dh + fold}, {iconCx + dw, iconCy + dh},
                                 {iconCx - dw, iconCy + dh}};
    const std::vector<Pt> head = {{iconCx - 13 * u, iconCy + 1 * u}, {iconCx + 13 * u, iconCy + 1 * u},
                                  {iconCx, iconCy + 17 * u}};

    return [=](double x, double y) -> Rgb {
        if (y < band) {
            if (onText(x, y, name, margin, nameTop, nameCell))
                return WHITE;
            return mix(BRAND, BRAND_DARK, y / band);
        }
        if (y < band + 2 * u)
            return ACCENT;
        Rgb c = mix(PALE, PALE_DEEP, (y - band) / (h - band));

        const double zone = roundedBox(x, y, zoneCx, zoneCy, zoneHw, zoneHh, corner);
        if (zone < 0)
            c = mix(c, WHITE, 0.55);
        if (std::fabs(zone) < line / 2 && std::fmod(x + y, 2 * dash) < dash * 1.2)
            return ACCENT;

        const double d = convexPolygon(x, y, doc);
        if (d < 0) {
            c = d > -outline ? BRAND : WHITE;
            // the folded corner
            const double foldX = iconCx + dw - fold, foldY = iconCy - dh + fold;
            if (x >= foldX && y <= foldY)
                c = (x - foldX < outline || foldY - y < outline) ? BRAND : PALE_DEEP;
        }
        const bool shaft = std::fabs(x - iconCx) < 4 * u && y > iconCy - 17 * u && y < iconCy + 2 * u;
        if (shaft || convexPolygon(x, y, head) < 0)
            return ACCENT;

        if (onText(x, y, hint, hintLeft, hintTop, hintCell))
            return BRAND;
        return c;
    };
}

Scene splash(int w, int h, const std::string& version) {
    const std::string name = "QUODRA";
    const double nameCell = h * 0.3 / 7;
    const std::string line = "SEND DOCUMENTS TO HARROW";
    const double lineCell = w / 260.0 * 1.4;
    const std::string ver = "VERSION " + version;
    const double verCell = lineCell * 0.8;
    const double nameTop = h * 0.2, lineTop = h * 0.6, verTop = h * 0.78;
    return [=](double x, double y) -> Rgb {
        if (onText(x, y, name, (w - textWidth(name, nameCell)) / 2, nameTop, nameCell))
            return WHITE;
        if (onText(x, y, line, (w - textWidth(line, lineCell)) / 2, lineTop, lineCell))
            return SOFT_TEXT;
        if (onText(x, y, ver, (w - textWidth(ver, verCell)) / 2, verTop, verCell))
            return SOFT_TEXT;
        if (y > h * 0.52 && y < h * 0.52 + 2 && std::fabs(x - w / 2.0) < w * 0.3)
            return ACCENT;
        return mix(BRAND, BRAND_DARK, y / h);
    };
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <output folder> <version>\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];
    const std::string version = argv[2];
    try {
        struct Size {
            const char* name;
            int w, h;
        };
        for (const Size& s : {Size{"wndBkgSml.png", 320, 280}, Size{"wndBkgMid.png", 380, 330},
                              Size{"wndBkgBig.png", 460, 400}})
            writePng(dir + "/" + s.name, s.w, s.h, render(s.w, s.h, background(s.w, s.h)));
        writePng(dir + "/splash.png", 400, 220, render(400, 220, splash(400, 220, version)));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}

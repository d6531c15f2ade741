#include "app/account/banner.hpp"

#include <cmath>
#include <cstdlib>

namespace quillmoth::app {
namespace {

struct Cell {
  char ch;
  int colour;  // xterm 256-colour index
};

constexpr int kBackground = 233;
constexpr int kBlank = 235;

// Character cells are about twice as tall as wide: horizontal distances are halved
// so that circles look round.
struct Point {
  double u, v;
};
Point at(int x, int y, double cx, double cy) { return {(x - cx) / 2.0, y - cy}; }

// Inside-ness of an ellipse: < 1 inside, 1 on the rim.
double ellipse(Point p, double cu, double cv, double ru, double rv) {
  double du = (p.u - cu) / ru, dv = (p.v - cv) / rv;
  return du * du + dv * dv;
}

// The moth, centred on the body at (kMothX, kMothY).
constexpr double kMothX = 30, kMothY = 16;

bool moth(int x, int y, Cell& out) {
  Point p = at(x, y, kMothX, kMothY);
  double side = std::abs(p.u);
  Point m{side, p.v};  // wings are mirrored

  // Antennae: two feathered arcs rising from the head.
  if (p.v < -7 && p.v >= -13) {
    double t = -7 - p.v;  // 0 at the head, 6 at the tips
    double reach = 0.6 + t * 0.9 + 0.05 * t * t;
    if (std::abs(side - reach) < 0.35) return out = {p.u < 0 ? '\\' : '/', 250}, true;
    if (t > 2 && std::abs(side - reach) < 0.9 && (y % 2 == 0)) return out = {'\'', 243}, true;
  }
  // Body: head, thorax and a striped abdomen.
  double body = ellipse(p, 0, 0.5, 1.1, 8.0);
  if (ellipse(p, 0, -7, 1.3, 1.2) < 1) return out = {'@', 180}, true;
  if (body < 1) {
    if (p.v < -2) return out = {'#', 137}, true;
    return out = {(y % 2) ? '=' : '8', (y % 2) ? 94 : 137}, true;
  }
  // Eye-spots on the fore wings.
  double eye = ellipse(m, 8.5, -3.5, 1.8, 1.6);
  if (eye < 0.35) return out = {'@', 16}, true;
  if (eye < 1) return out = {'O', 208}, true;
  if (eye < 1.6) return out = {'o', 214}, true;

  double fore = ellipse(m, 7.5, -3.5, 7.0, 5.5);
  double hind = ellipse(m, 5.0, 4.5, 5.0, 4.0);
  double wing = std::min(fore, hind);
  if (wing >= 1) return false;
  // Veins fan out from the body; the rim is darker than the middle.
  double angle = std::atan2(m.v + 0.5, m.u);
  bool vein = std::abs(std::sin(angle * 6 + 0.9)) < 0.14 && wing > 0.15;
  if (wing > 0.82) return out = {wing > 0.93 ? '.' : ':', 58}, true;
  if (vein) return out = {'-', 95}, true;
  if (wing > 0.55) return out = {'+', 130}, true;
  if (wing > 0.25) return out = {'*', 173}, true;
  return out = {'%', 180}, true;
}

// The quill: a straight shaft from the top right down to a nib, feathered along its
// upper part, with a drop of ink under the tip.
constexpr double kTopX = 75, kTopY = 1, kNibX = 57, kNibY = 29;

bool quill(int x, int y, Cell& out) {
  Point a = at(kTopX, kTopY, 0, 0), b = at(kNibX, kNibY, 0, 0), p = at(x, y, 0, 0);
  double du = b.u - a.u, dv = b.v - a.v, len2 = du * du + dv * dv;
  double t = ((p.u - a.u) * du + (p.v - a.v) * dv) / len2;  // 0 at the top, 1 at the nib
  double cross = ((p.u - a.u) * dv - (p.v - a.v) * du) / std::sqrt(len2);  // signed distance

  if (ellipse(p, b.u - 0.5, b.v + 1.6, 0.9, 0.7) < 1) return out = {'o', 33}, true;
  if (t < -0.02 || t > 1.0) return false;
  if (std::abs(cross) < 0.45) {
    if (t > 0.9) return out = {'V', 246}, true;
    return out = {'/', t > 0.72 ? 180 : 230}, true;
  }
  // Vanes: widest in the middle of the feathered part, barbs slanting to the tip.
  if (t < 0.72) {
    double width = 3.2 * std::sin(3.14159265 * t / 0.72) + 0.3;
    if (std::abs(cross) < width) {
      bool left = cross < 0;
      int stripe = static_cast<int>(t * 40) % 5;
      int colour = stripe == 0 ? 245 : (left ? 255 : 252);
      return out = {left ? '(' : ')', colour}, true;
    }
  }
  return false;
}

// A faint trail of ink dots the moth leaves across the lower lines.
bool trail(int x, int y, Cell& out) {
  if (y < 28 || y > 30) return false;
  double wave = 29 + std::sin(x / 5.0) * 1.2;
  if (std::abs(y - wave) < 0.5 && x > 4 && x < 54 && x % 3 == 0) return out = {'.', 24}, true;
  return false;
}

Cell cell(int x, int y) {
  Cell c{' ', kBlank};
  if (quill(x, y, c) || moth(x, y, c) || trail(x, y, c)) return c;
  return c;
}

}  // namespace

std::string Banner() {
  std::string out = "\x1b[48;5;" + std::to_string(kBackground) + "m";
  for (int y = 0; y < kBannerHeight; ++y) {
    for (int x = 0; x < kBannerWidth; ++x) {
      Cell c = cell(x, y);
      out += "\x1b[38;5;" + std::to_string(c.colour) + "m";
      out.push_back(c.ch);
    }
    out.push_back('\n');
  }
  out += "\x1b[0m";
  return out;
}

}  // namespace quillmoth::app

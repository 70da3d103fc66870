#pragma once

// The building blocks of the generated deep-sky pictures: seeded noise, a
// linear colour canvas, emission, dust, stars and the stretch that turns the
// linear light into a picture.

#include <cstdint>
#include <functional>
#include <vector>

namespace artwork {

struct Colour {
    float r = 0, g = 0, b = 0;
};
inline Colour operator*(Colour c, float k) { return {c.r * k, c.g * k, c.b * k}; }
inline Colour operator+(Colour a, Colour b) { return {a.r + b.r, a.g + b.g, a.b + b.b}; }

// The hues of the sky.
namespace hue {
inline constexpr Colour hydrogen{1.0f, 0.22f, 0.2f};     // H-alpha red
inline constexpr Colour oxygen{0.22f, 0.82f, 0.86f};     // O III teal
inline constexpr Colour sulphur{1.0f, 0.48f, 0.16f};     // S II amber
inline constexpr Colour reflection{0.45f, 0.66f, 1.0f};  // starlight scattered by dust
inline constexpr Colour starlight{1.0f, 0.93f, 0.82f};   // the old stars of a galaxy's core
inline constexpr Colour youngStars{0.7f, 0.82f, 1.0f};   // a galaxy's arms
}  // namespace hue

// A small, fast, seeded generator (splitmix64).
class Random {
public:
    explicit Random(uint64_t seed) : state_(seed) {}
    uint64_t next();
    double uniform();  // [0, 1)
    double uniform(double low, double high);
    double normal();  // mean 0, deviation 1

private:
    uint64_t state_;
};

// Gradient noise on the plane, about −1 to 1, and the sums built on it.
class Noise {
public:
    explicit Noise(uint64_t seed) : seed_(seed) {}
    double at(double x, double y) const;
    // Fractal sum of `octaves` layers, each twice as fine and half as strong.
    double fbm(double x, double y, int octaves, double gain = 0.5) const;
    // Sharp crests where the noise crosses zero: filaments and braids, 0 to 1.
    double ridged(double x, double y, int octaves) const;
    // fbm read through a field displaced by two other fbm fields: swirls.
    double warped(double x, double y, int octaves, double strength) const;

private:
    uint64_t seed_;
};

// Linear light, one float per channel and pixel.
class Canvas {
public:
    Canvas(int width, int height);
    int width() const { return width_; }
    int height() const { return height_; }

    Colour at(int x, int y) const;
    void add(int x, int y, Colour c);
    void multiply(int x, int y, Colour c);

    // Runs `shade` on every pixel, rows in parallel; it gets coordinates
    // scaled so that the shorter side spans 0 to 1 (u across, v down).
    void shade(const std::function<Colour(double u, double v, Colour current)>& shade);

private:
    int width_, height_;
    std::vector<Colour> pixels_;
};

struct StarField {
    int count = 20000;
    double faintest = 0.012;  // flux of the faintest star
    double brightest = 400;   // and of the brightest
    double slope = 0.85;      // of the luminosity function: N(>F) ∝ F^−slope
    double sharpness = 1.0;   // PSF width in pixels (core deviation)
    double halo = 0.06;       // share of a star's light in its wide halo
    // Where stars are more common: 1 is the mean density. None: uniform.
    std::function<double(double u, double v)> density;
    // How much of a star's light reaches us at (u, v), for stars behind dust.
    std::function<double(double u, double v)> extinction;
    double foreground = 0.25;  // share of stars in front of the dust
};
void addStars(Canvas& canvas, Random& random, const StarField& field);
// One star of `flux` at pixel (x, y), with colour from its temperature in kelvin.
void addStar(Canvas& canvas, double x, double y, double flux, double kelvin, double sharpness, double halo);
Colour starColour(double kelvin);

// The sky's own faint glow, and the noise of a long exposure.
void addBackground(Canvas& canvas, Random& random, Colour glow, double noise);

struct Stretch {
    double black = 0.0;       // linear level shown as black
    double softness = 0.012;  // arcsinh knee: smaller lifts the faint light more
    double white = 30;        // linear level shown as white
    double saturation = 1.25;
};
// The picture: arcsinh stretch of the luminance with the colour kept, a
// gentle roll into white for what is too bright, 8-bit sRGB.
std::vector<uint8_t> develop(const Canvas& canvas, const Stretch& stretch, Random& random);

// Smooth step from 0 at `edge0` to 1 at `edge1`.
double smooth(double edge0, double edge1, double x);

}  // namespace artwork

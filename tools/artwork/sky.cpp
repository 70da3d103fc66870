/*
 * Builds a picture in linear light on a canvas and then turns it into 8-bit RGB bytes. Noise is a
 * pure function of position and seed, so worker threads can read it at once, while Random changes
 * with each draw and is used from the calling thread alone. Glow and stars are added to the float
 * pixels without an upper limit, and develop compresses them last. The same seed repeats a picture
 * only if the calls that draw from Random keep their order.
 */
#include "sky.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <thread>

namespace artwork {

uint64_t Random::next() {
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// Keeps the top 53 bits, as many as a double holds exactly, so the largest result is 1 − 2^−53 and
// never 1.
double Random::uniform() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
double Random::uniform(double low, double high) { return low + (high - low) * uniform(); }

double Random::normal() {
    // uniform() can return 0, whose logarithm is infinite; the floor keeps the result finite. Each
    // call uses two draws.
    const double u = std::max(uniform(), 1e-300);
    return std::sqrt(-2 * std::log(u)) * std::cos(2 * std::numbers::pi * uniform());
}

namespace {

uint64_t hash(int64_t x, int64_t y, uint64_t seed) {
    // The casts to unsigned make negative lattice coordinates wrap in a defined way.
    uint64_t h =
        seed ^ (static_cast<uint64_t>(x) * 0x9E3779B97F4A7C15ull) ^ (static_cast<uint64_t>(y) * 0xC2B2AE3D27D4EB4Full);
    h = (h ^ (h >> 31)) * 0xBF58476D1CE4E5B9ull;
    h = (h ^ (h >> 29)) * 0x94D049BB133111EBull;
    return h ^ (h >> 32);
}

double gradientDot(int64_t ix, int64_t iy, double dx, double dy, uint64_t seed) {
    // The hash picks the angle of a unit gradient, so a lattice corner gets the same gradient from
    // all four cells that share it, and the noise is continuous.
    const double angle = static_cast<double>(hash(ix, iy, seed) >> 11) * 0x1.0p-53 * 2 * std::numbers::pi;
    return std::cos(angle) * dx + std::sin(angle) * dy;
}

// Runs from 0 to 1 with zero first and second derivatives at both ends, which hides the cell
// borders.
double fade(double t) { return t * t * t * (t * (t * 6 - 15) + 10); }

}  // namespace

double Noise::at(double x, double y) const {
    // floor, not a plain cast, which would round towards zero: −0.3 must fall in cell −1 with
    // offset 0.7.
    const double fx = std::floor(x);
    const double fy = std::floor(y);
    const auto ix = static_cast<int64_t>(fx);
    const auto iy = static_cast<int64_t>(fy);
    const double dx = x - fx;
    const double dy = y - fy;
    const double n00 = gradientDot(ix, iy, dx, dy, seed_);
    const double n10 = gradientDot(ix + 1, iy, dx - 1, dy, seed_);
    const double n01 = gradientDot(ix, iy + 1, dx, dy - 1, seed_);
    const double n11 = gradientDot(ix + 1, iy + 1, dx - 1, dy - 1, seed_);
    const double u = fade(dx);
    const double v = fade(dy);
    // Blended unit gradients reach at most about 0.707, so 1.41 brings the range to about −1 to 1.
    return 1.41 * ((n00 * (1 - u) + n10 * u) * (1 - v) + (n01 * (1 - u) + n11 * u) * v);
}

double Noise::fbm(double x, double y, int octaves, double gain) const {
    double sum = 0, amplitude = 1, norm = 0;
    for (int i = 0; i < octaves; ++i) {
        // Each octave turned a little, so that no grid shows.
        const double c = std::cos(0.5 * i), s = std::sin(0.5 * i);
        // The noise is zero at every lattice point and turning leaves the origin fixed, so without
        // the shifts all octaves would vanish there together.
        sum += amplitude * at(c * x - s * y + 17.3 * i, s * x + c * y - 9.1 * i);
        norm += amplitude;
        amplitude *= gain;
        x *= 2.03;
        y *= 2.03;
    }
    // Dividing by the summed amplitudes keeps the range whatever the octave count. It needs at
    // least one octave, as zero would give 0/0.
    return sum / norm;
}

double Noise::ridged(double x, double y, int octaves) const {
    double sum = 0, amplitude = 1, weight = 1, norm = 0;
    for (int i = 0; i < octaves; ++i) {
        const double c = std::cos(0.7 * i), s = std::sin(0.7 * i);
        double crest = 1 - std::abs(at(c * x - s * y + 5.7 * i, s * x + c * y + 3.3 * i));
        crest *= crest;
        crest *= weight;
        // Passes this crest on as the next octave's weight, so fine detail grows on ridges and
        // fades between them. A crest of 0.5 gives 0.8; from 0.625 up the weight is full.
        weight = std::clamp(crest * 1.6, 0.0, 1.0);
        sum += crest * amplitude;
        norm += amplitude;
        amplitude *= 0.5;
        x *= 2.1;
        y *= 2.1;
    }
    return sum / norm;
}

double Noise::warped(double x, double y, int octaves, double strength) const {
    // The two reads use different shifts so that the displacement differs in x and y. A strength
    // of 0 leaves plain fbm.
    const double qx = fbm(x + 1.7, y + 9.2, 4);
    const double qy = fbm(x + 8.3, y + 2.8, 4);
    return fbm(x + strength * qx, y + strength * qy, octaves);
}

Canvas::Canvas(int width, int height) : width_(width), height_(height), pixels_(size_t(width) * height) {}

// Unlike add, this does no bounds check: the caller must stay inside the canvas.
Colour Canvas::at(int x, int y) const { return pixels_[size_t(y) * width_ + x]; }

void Canvas::add(int x, int y, Colour c) {
    // Drops light outside the canvas, so a star near the edge can be drawn without clipping its
    // square first.
    if (x < 0 || y < 0 || x >= width_ || y >= height_) return;
    auto& p = pixels_[size_t(y) * width_ + x];
    p = p + c;
}

void Canvas::multiply(int x, int y, Colour c) {
    auto& p = pixels_[size_t(y) * width_ + x];
    p = {p.r * c.r, p.g * c.g, p.b * c.b};
}

void Canvas::shade(const std::function<Colour(double, double, Colour)>& shade) {
    const double scale = 1.0 / std::min(width_, height_);
    const unsigned workers = std::max(1u, std::thread::hardware_concurrency());
    std::vector<std::thread> threads;
    for (unsigned w = 0; w < workers; ++w) {
        threads.emplace_back([&, w] {
            // Rows are interleaved: with 4 workers, worker 1 takes rows 1, 5, 9. No pixel is
            // shared, so no lock is needed, but the callback runs on several threads at once and
            // must not change shared state.
            for (int y = static_cast<int>(w); y < height_; y += static_cast<int>(workers))
                for (int x = 0; x < width_; ++x) {
                    auto& p = pixels_[size_t(y) * width_ + x];
                    p = shade((x + 0.5) * scale, (y + 0.5) * scale, p);
                }
        });
    }
    for (auto& thread : threads) thread.join();
}

Colour starColour(double kelvin) {
    // Planck's law at three wavelengths, balanced so that 6500 K is white.
    const auto planck = [](double nanometres, double t) {
        const double metres = nanometres * 1e-9;
        return 1.0 / (std::pow(metres, 5) * (std::exp(0.0143877735 / (metres * t)) - 1));
    };
    const double wavelengths[] = {610, 550, 465};
    double rgb[3];
    for (int i = 0; i < 3; ++i) rgb[i] = planck(wavelengths[i], kelvin) / planck(wavelengths[i], 6500);
    const double peak = std::max({rgb[0], rgb[1], rgb[2]});
    // Photographs show star colours gentler than the physics: mix in some white.
    Colour c;
    float* out[] = {&c.r, &c.g, &c.b};
    // The strongest channel always ends at 1 and the others stay above 0.45, so colour never dims
    // a star to black.
    for (int i = 0; i < 3; ++i) *out[i] = static_cast<float>(0.45 + 0.55 * rgb[i] / peak);
    return c;
}

void addStar(Canvas& canvas, double x, double y, double flux, double kelvin, double sharpness, double halo) {
    const Colour colour = starColour(kelvin);
    const double core = sharpness;
    // Brighter stars reach further before their light sinks into the sky.
    const double haloWidth = core * (2.2 + 0.9 * std::log1p(flux));
    // The 0.05 keeps some reach when halo is 0, and the cap of 220 bounds the cost, which grows
    // with the square. Flux 1, sharpness 1 and halo 0.06 give 9.6, so radius 10.
    const int radius =
        static_cast<int>(std::ceil(std::min(core * 4 + haloWidth * 6 * std::sqrt(halo * flux + 0.05), 220.0)));
    const double coreNorm = 1 / (2 * std::numbers::pi * core * core);
    // Moffat profile, beta 2.5, normalised.
    const double beta = 2.5;
    const double moffatNorm = (beta - 1) / (std::numbers::pi * haloWidth * haloWidth);
    const int cx = static_cast<int>(std::floor(x)), cy = static_cast<int>(std::floor(y));
    for (int dy = -radius; dy <= radius; ++dy) {
        for (int dx = -radius; dx <= radius; ++dx) {
            // Measured from the pixel's centre to the star's exact position, so stars can sit
            // between pixels.
            const double px = cx + dx + 0.5 - x, py = cy + dy + 0.5 - y;
            const double r2 = px * px + py * py;
            const double light = (1 - halo) * coreNorm * std::exp(-r2 / (2 * core * core)) +
                                 halo * moffatNorm * std::pow(1 + r2 / (haloWidth * haloWidth), -beta);
            const double value = flux * light;
            if (value < 1e-5) continue;
            canvas.add(cx + dx, cy + dy, colour * static_cast<float>(value));
        }
    }
}

void addStars(Canvas& canvas, Random& random, const StarField& field) {
    const double scale = 1.0 / std::min(canvas.width(), canvas.height());
    int placed = 0;
    int tries = 0;
    // The limit on tries ends the loop where density is almost zero everywhere; fewer stars than
    // asked may then be placed.
    while (placed < field.count && tries < field.count * 20) {
        ++tries;
        const double x = random.uniform(0, canvas.width());
        const double y = random.uniform(0, canvas.height());
        const double u = x * scale, v = y * scale;
        // A density of 1 passes one try in three, and 3 or more always passes, so higher values
        // make no difference.
        if (field.density && random.uniform() * 3 > field.density(u, v)) continue;
        // Inverse of N(>F) ∝ F^−slope between the faintest and the brightest.
        const double low = std::pow(field.faintest, -field.slope);
        const double high = std::pow(field.brightest, -field.slope);
        // A draw of 0 gives the faintest flux and draws near 1 approach the brightest. With the
        // defaults, a draw of 0.5 gives about 0.027, so half the stars are fainter than that.
        double flux = std::pow(low + random.uniform() * (high - low), -1 / field.slope);
        if (field.extinction && random.uniform() > field.foreground) flux *= field.extinction(u, v);
        // Most field stars are cool; a few are hot and blue.
        const double colourIndex = std::clamp(0.62 + 0.38 * random.normal(), -0.3, 1.9);
        const double kelvin = 4600 * (1 / (0.92 * colourIndex + 1.7) + 1 / (0.92 * colourIndex + 0.62));
        addStar(canvas, x, y, flux, kelvin, field.sharpness * random.uniform(0.9, 1.12), field.halo);
        ++placed;
    }
}

void addBackground(Canvas& canvas, Random& random, Colour glow, double noise) {
    const Noise gradient(random.next());
    canvas.shade([&](double u, double v, Colour c) {
        const double level = 1 + 0.25 * gradient.fbm(u * 0.7, v * 0.7, 2);
        return c + glow * static_cast<float>(level);
    });
    // The noise of the exposure: mostly in brightness, a little in colour.
    for (int y = 0; y < canvas.height(); ++y) {
        for (int x = 0; x < canvas.width(); ++x) {
            const double grain = noise * random.normal();
            const double chroma = noise * 0.35;
            // Random is not synchronised, so this runs in a plain loop and not in shade. Braces
            // evaluate left to right, which fixes the order of the draws. The shared grain moves
            // all channels together.
            canvas.add(x, y,
                       {static_cast<float>(grain + chroma * random.normal()),
                        static_cast<float>(grain + chroma * random.normal()),
                        static_cast<float>(grain + chroma * random.normal())});
        }
    }
}

// Edges may be given in falling order for a falling step: edges 1 and 0 with x = 0.25 give 0.84.
// They must differ.
double smooth(double edge0, double edge1, double x) {
    const double t = std::clamp((x - edge0) / (edge1 - edge0), 0.0, 1.0);
    return t * t * (3 - 2 * t);
}

std::vector<uint8_t> develop(const Canvas& canvas, const Stretch& stretch, Random& random) {
    std::vector<uint8_t> out(size_t(canvas.width()) * canvas.height() * 3);
    // The stretched value of white, used as divisor so that white lands on 1; white must lie above
    // black.
    const double top = std::asinh((stretch.white - stretch.black) / stretch.softness);
    for (int y = 0; y < canvas.height(); ++y) {
        for (int x = 0; x < canvas.width(); ++x) {
            const Colour c = canvas.at(x, y);
            const double r = std::max(0.0, c.r - stretch.black);
            const double g = std::max(0.0, c.g - stretch.black);
            const double b = std::max(0.0, c.b - stretch.black);
            const double luminance = 0.3 * r + 0.5 * g + 0.2 * b;
            double rgb[3] = {0, 0, 0};
            if (luminance > 0) {
                const double shown = std::asinh(luminance / stretch.softness) / top;
                // One factor for all three channels keeps their ratios, and so the hue. By default
                // a luminance of 0.012 is shown at about 0.10.
                const double k = shown / luminance;
                rgb[0] = r * k;
                rgb[1] = g * k;
                rgb[2] = b * k;
            }
            // Saturation about the grey of the same brightness.
            const double grey = (rgb[0] + rgb[1] + rgb[2]) / 3;
            for (auto& v : rgb) v = grey + (v - grey) * stretch.saturation;
            // What exceeds white bleeds into the other channels, as film and sensors do.
            const double peak = std::max({rgb[0], rgb[1], rgb[2]});
            if (peak > 1) {
                const double spill = std::min(1.0, (peak - 1) * 0.8);
                // A peak of 1.5 spills 0.4: the peak channel lands on 1 and an empty one rises to
                // 0.4. From 2.25 up the pixel is pure white.
                for (auto& v : rgb) v = v / peak * (1 - spill) + spill;
            }
            for (int i = 0; i < 3; ++i) {
                // Up to half an output level of noise either way breaks up bands in smooth
                // gradients. The clamp after it keeps the cast within 0 to 255.
                const double dither = (random.uniform() - 0.5) / 255;
                const double level = std::clamp(rgb[i] + dither, 0.0, 1.0);
                out[(size_t(y) * canvas.width() + x) * 3 + i] = static_cast<uint8_t>(std::lround(level * 255));
            }
        }
    }
    return out;
}

}  // namespace artwork

// Makes the program's artwork from fixed seeds: the logo, the "heart" and
// "veil" pictures and a poster for each passage. The skies are invented:
// emission, dust and stars laid down in linear light and stretched as an
// astrophotographer would stretch a stacked night.
//
//   tarvo-artwork OUTPUT_FOLDER [INTER_EXTRABOLD_FONT]

#include "sky.h"

#include <QColor>
#include <QDir>
#include <QFont>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QPainterPath>

#include <cmath>
#include <cstdio>
#include <functional>
#include <numbers>
#include <string>
#include <vector>

using namespace artwork;

namespace {

// On Qt's scale of 0 to 100.
constexpr int jpegQuality = 84;

// Develops the linear canvas into 8-bit RGB and writes it as a JPEG, creating the folder first. A
// failed write ends the program with status 1; the pictures written before it remain.
void save(const Canvas& canvas, const Stretch& stretch, uint64_t seed, const QString& path) {
    // The sky was drawn from a generator with the plain seed. Mixing in a constant gives the
    // development a stream of its own that is still the same on every run.
    Random random(seed ^ 0xD1B54A32D192ED03ull);
    const auto bytes = develop(canvas, stretch, random);
    // QImage does not copy the pixels, so `bytes` has to outlive it. The row length is given
    // because QImage otherwise expects rows padded to four bytes: a width of 1601 has 4803 bytes
    // here, not 4804.
    QImage image(bytes.data(), canvas.width(), canvas.height(), canvas.width() * 3, QImage::Format_RGB888);
    QDir().mkpath(QFileInfo(path).absolutePath());
    if (!image.save(path, "JPEG", jpegQuality)) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
        std::exit(1);
    }
    std::printf("%s\n", qPrintable(path));
}

// Stars and sky shared by every picture.
struct Sky {
    Canvas canvas;
    // Has to stay declared before the two noises: members are initialised in this order, and each
    // noise takes its seed from one draw. Background, stars and clusters draw on from the same
    // stream, so changing the order of those calls changes the picture.
    Random random;
    Noise noise;
    Noise detail;
    Sky(int width, int height, uint64_t seed)
        : canvas(width, height), random(seed), noise(random.next()), detail(random.next()) {}
};

// A cluster of `count` young stars around (u, v), spread by `radius`.
void addCluster(Sky& sky, double u, double v, double radius, int count, double brightest, double kelvin) {
    // Positions and radii are in units of the shorter side, so on a canvas of 1600 × 1000 the
    // point (1.05, 0.5) becomes pixel (1050, 500).
    const double size = std::min(sky.canvas.width(), sky.canvas.height());
    for (int i = 0; i < count; ++i) {
        // The radius of a two-dimensional normal distribution with a deviation of 0.6 `radius` on
        // each axis. A draw of 0.5 gives 1.18 × 0.6, about 0.71 of `radius`. The floor of 1e-9
        // keeps the logarithm finite and no star farther out than about 3.9 `radius`.
        const double r = radius * std::sqrt(-2 * std::log(std::max(sky.random.uniform(), 1e-9))) * 0.6;
        const double a = sky.random.uniform(0, 2 * std::numbers::pi);
        // The power makes faint stars common and bright ones rare: a draw of 0.5 gives about 0.22
        // of `brightest`, and the lowest draw, 0.02, about 0.0002.
        const double flux = brightest * std::pow(sky.random.uniform(0.02, 1.0), 2.2);
        addStar(sky.canvas, (u + r * std::cos(a)) * size, (v + r * std::sin(a)) * size, flux,
                kelvin * sky.random.uniform(0.8, 1.3), 1.05, 0.09);
    }
}

// Gas and dust are log-normal: most of a cloud is faint and a few knots are
// bright, which is what gives nebulae their depth once stretched.
double cloud(const Noise& noise, double u, double v, double scale, double contrast, double warp = 1.3) {
    // Noise of zero gives 1, so `contrast` spreads the cloud around 1 without making it negative.
    // At a contrast of 2.4, noise of 0.5 gives 3.3 and noise of -0.5 gives 0.3.
    return std::exp(contrast * noise.warped(u * scale, v * scale, 7, warp));
}

// Light behind dust of optical depth `tau`, reddened as dust reddens it.
Colour throughDust(Colour light, double tau) {
    // Blue is dimmed most and red least: at `tau` 1 the channels keep about 0.37, 0.33 and 0.29 of
    // their light, and at 0 the colour is unchanged.
    return {light.r * float(std::exp(-tau)), light.g * float(std::exp(-1.1 * tau)),
            light.b * float(std::exp(-1.25 * tau))};
}

// Lies a little above the black point of 0.0125 that each picture is stretched with.
constexpr Colour neutralSky{0.016f, 0.016f, 0.017f};

// The Heart: a ring of hydrogen around a cavity blown by a young cluster,
// lanes of dust across it, a breath of oxygen in the hollow.
void heart(const QString& path) {
    // The shorter side is 1160, so u runs to about 1.38 and a `cx` of 0.69 is the middle of the
    // picture.
    Sky sky(1600, 1160, 11);
    addBackground(sky.canvas, sky.random, neutralSky, 0.0018);
    const double cx = 0.69, cy = 0.5, scale = 0.33;
    // Returns how close a point is to the outline, 1 on it and falling off to both sides, and sets
    // `inside` for the hollow. The point is first displaced by noise so that the outline comes out
    // ragged.
    const auto ringOf = [&](double u, double v, double& inside) {
        const double wu = u + 0.07 * sky.noise.fbm(u * 2.5, v * 2.5, 5);
        const double wv = v + 0.07 * sky.noise.fbm(u * 2.5 + 5, v * 2.5 + 5, 5);
        // v grows downwards, so y is negated to stand the heart upright; 0.15 shifts it within the
        // frame.
        const double x = (wu - cx) / scale, y = -(wv - cy) / scale + 0.15;
        // The implicit heart curve: zero on the outline, as at (0, 1) and (1, 0), negative inside
        // and positive outside.
        const double f = std::pow(x * x + y * y - 1, 3) - x * x * y * y * y;
        // The limits run from high to low because f falls towards the middle.
        inside = f < 0 ? smooth(0.0, -0.6, f) : 0.0;
        return std::exp(-std::pow(f / 0.55, 2));
    };
    const auto dust = [&](double u, double v) {
        // The fifth power keeps only the crests of the ridges: 0.9 becomes 0.59 but 0.5 only 0.03.
        // The offsets here and in the next line read other parts of the same noise, so that lanes
        // and cloud do not coincide.
        const double lanes = std::pow(sky.detail.ridged(u * 3.2 + 2, v * 3.2, 6), 5);
        return 2.2 * lanes + 0.35 * cloud(sky.detail, u + 4, v, 1.8, 1.2);
    };
    // Adds to the colour already there, so the background has to be laid first. Stars come after,
    // since they get their dimming from `extinction` instead.
    sky.canvas.shade([&](double u, double v, Colour c) {
        double inside = 0;
        const double ring = ringOf(u, v, inside);
        const double gas = cloud(sky.noise, u, v, 3.2, 2.4);
        const double filaments = std::pow(sky.noise.ridged(u * 6 + 11, v * 6, 6), 4);
        const double r2 = (u - cx) * (u - cx) + (v - cy) * (v - cy);
        // Three sources add up: gas along the ring and in the hollow, bright filaments on the ring
        // alone, and a weak wide glow that reaches beyond the heart.
        const double hydrogen = 0.05 * gas * (0.08 + ring + 0.25 * inside) + 0.22 * ring * filaments * gas +
                                0.012 * cloud(sky.detail, u, v, 1.6, 1.5) * std::exp(-r2 / 0.5);
        const double oxygen = 0.05 * std::exp(-r2 / 0.03) * cloud(sky.detail, u, v, 5, 1.4) * inside;
        // The same dust weighs five times as much on the ring as far from it: a depth of 1 becomes
        // 1.25 there and 0.25 outside.
        const double tau = dust(u, v) * (0.25 + ring);
        return c + throughDust(hue::hydrogen * float(hydrogen) + hue::oxygen * float(oxygen), tau);
    });
    // The stars are dimmed by the bare dust, without the ring's weight: a depth of 1 leaves them
    // 0.30 of their light.
    addStars(sky.canvas, sky.random, {.count = 42000, .faintest = 0.014, .extinction = [&](double u, double v) {
                                          return std::exp(-1.2 * dust(u, v));
                                      }});
    addCluster(sky, cx + 0.01, cy - 0.03, 0.05, 36, 240, 16000);
    save(sky.canvas, {.black = 0.0125, .softness = 0.014, .white = 40, .saturation = 0.95}, 11, path);
}

// The Veil: braided threads of a supernova's shell, oxygen on the outside,
// hydrogen just within.
void veil(const QString& path) {
    // Here u runs to 2.5 and v to 1.
    Sky sky(2000, 800, 23);
    addBackground(sky.canvas, sky.random, neutralSky, 0.0018);
    // One arc of the shell: the centre and radius of its circle, the width of its profile, its
    // brightness and its share of oxygen.
    struct Thread {
        double cx, cy, radius, width, strength, oxygen;
    };
    std::vector<Thread> threads;
    // The threads have a generator of their own, so drawing more or fewer of them leaves the noise
    // and the stars as they are.
    Random layout(230);
    // Threads gather in a few bundles that cross and part along the shell.
    const double bundles[] = {1.42, 1.55, 1.7};
    for (int i = 0; i < 18; ++i) {
        // Sheets fall on 0, 6 and 12, which are all multiples of three, so all of them belong to
        // the first bundle.
        const bool sheet = i % 6 == 0;  // a few broad, faint sheets among the threads
        // The centres lie below the picture, so only the tops of the circles cross it: 1.95 less
        // the radii of 1.42, 1.55 and 1.7 puts them near v 0.53, 0.40 and 0.25. Values in braces
        // are evaluated from left to right, which fixes the order of the draws; a call with
        // ordinary arguments would not. A sheet has a fixed strength and so uses one draw fewer.
        threads.push_back({0.78 + layout.uniform(-0.08, 0.08), 1.95 + layout.uniform(-0.06, 0.06),
                           bundles[i % 3] + 0.025 * layout.normal(),
                           sheet ? layout.uniform(0.015, 0.03) : layout.uniform(0.002, 0.006),
                           sheet ? 0.15 : layout.uniform(0.3, 1.0), layout.uniform(0.3, 1.0)});
    }
    sky.canvas.shade([&](double u, double v, Colour c) {
        double oxygen = 0, hydrogen = 0;
        for (size_t k = 0; k < threads.size(); ++k) {
            const auto& t = threads[k];
            // The angle around the centre in radians, about -1.57 straight up, because v grows
            // downwards.
            const double along = std::atan2(v - t.cy, u - t.cx);
            // A slow wander and a fine ripple bend the arc. Both depend on the angle and on k, so
            // every thread takes its own path and they can cross.
            const double r = std::hypot(u - t.cx, v - t.cy) + 0.045 * sky.noise.fbm(along * 6 + k, k * 3.1, 6) +
                             0.0025 * sky.detail.fbm(along * 70, k * 1.7, 4);
            // The noise breaks the thread into bright and faint stretches. The last two factors
            // leave it whole between -1.9 and -0.9 and fade it out towards -2.5 and -0.3.
            const double brightness = t.strength * std::exp(3.2 * sky.detail.fbm(along * 8, k * 5.3, 5)) *
                                      smooth(-2.5, -1.9, along) * smooth(-0.3, -0.9, along);
            const double d = r - t.radius;
            oxygen += t.oxygen * brightness * std::exp(-d * d / (t.width * t.width));
            // Hydrogen peaks 0.01 inside the oxygen and is about 1.5 times as wide, the root of
            // 2.2. A thread with an oxygen share of 1 still keeps 0.4 of it.
            hydrogen +=
                (1 - 0.6 * t.oxygen) * brightness * std::exp(-std::pow(d + 0.01, 2) / (2.2 * t.width * t.width));
        }
        const double haze = 0.003 * cloud(sky.noise, u, v, 2, 1.3);
        return c + hue::oxygen * float(0.06 * oxygen) + hue::hydrogen * float(0.035 * hydrogen + haze);
    });
    addStars(sky.canvas, sky.random, {.count = 60000, .faintest = 0.012});
    save(sky.canvas, {.black = 0.0125, .softness = 0.013, .white = 36, .saturation = 1.1}, 23, path);
}

// A field of the Milky Way: a river of stars, rifts of dust and red nebulae.
void milkyWay(const QString& path, uint64_t seed, double tilt) {
    Sky sky(1600, 1000, seed);
    addBackground(sky.canvas, sky.random, neutralSky, 0.0018);
    const double c = std::cos(tilt), s = std::sin(tilt);
    // Signed distance from the middle line of the band, which passes through (0.95, 0.5). A
    // positive tilt makes the band fall to the right, a negative one makes it rise.
    const auto across = [&](double u, double v) { return -(u - 0.95) * s + (v - 0.5) * c; };
    const auto dust = [&](double u, double v) {
        // The noise makes the rift wander about the middle line instead of running straight.
        const double d = across(u, v) + 0.04 * sky.noise.fbm(u * 3, v * 3, 4);
        const double rift = std::exp(-std::pow(d / 0.1, 2));
        return rift * 0.9 * cloud(sky.noise, u, v, 3, 1.6) + 0.9 * std::pow(sky.detail.ridged(u * 5, v * 5, 6), 6);
    };
    sky.canvas.shade([&](double u, double v, Colour colour) {
        const double d = across(u, v);
        // Wider than the rift, so starlight remains on both sides of it: at a distance of 0.1 the
        // band still has 0.82 of its light while the rift is down to 0.37.
        const double band = std::exp(-d * d / 0.05);
        const double glow = 0.03 * band * cloud(sky.detail, u, v, 5, 0.6);
        const double hydrogen =
            0.018 * band * cloud(sky.noise, u + 9, v, 2.6, 2.8) * std::pow(0.3 + sky.detail.ridged(u * 6, v * 6, 5), 2);
        return colour + throughDust(hue::starlight * float(glow) + hue::hydrogen * float(hydrogen), dust(u, v));
    });
    // The star density is 3 on the middle line, about 1.3 at a distance of 0.2, and 0.3 far away.
    // Density and dust use the same across(), so stars, glow and rift stay aligned when the tilt
    // changes.
    addStars(sky.canvas, sky.random,
             {.count = 90000,
              .faintest = 0.01,
              .density = [&](double u, double v) { return 0.3 + 2.7 * std::exp(-std::pow(across(u, v), 2) / 0.04); },
              .extinction = [&](double u, double v) { return std::exp(-1.3 * dust(u, v)); },
              .foreground = 0.12});
    save(sky.canvas, {.black = 0.0125, .softness = 0.014, .white = 40, .saturation = 1.05}, seed, path);
}

// A spiral galaxy, tilted: a warm core, ragged blue arms strung with pink
// knots of hydrogen, and dust along their inner edges.
void spiral(const QString& path, uint64_t seed, double inclination, double angle, double size) {
    Sky sky(1600, 1000, seed);
    addBackground(sky.canvas, sky.random, neutralSky, 0.0016);
    const double cx = 1.02, cy = 0.5;
    const double pitch = 0.38;
    const double ca = std::cos(angle), sa = std::sin(angle), ci = std::cos(inclination);
    sky.canvas.shade([&](double u, double v, Colour c) {
        // Turns the point into the galaxy's own axes, in units of `size`. Dividing y by the cosine
        // of the inclination undoes the tilt, so everything below can be written for a disk seen
        // face on; at 0.95 radians the disk appears 0.58 as high as it is long. An inclination of
        // a quarter turn would leave nothing to divide by.
        const double x = ((u - cx) * ca + (v - cy) * sa) / size;
        const double y = (-(u - cx) * sa + (v - cy) * ca) / (size * ci);
        const double r = std::hypot(x, y);
        const double theta = std::atan2(y, x);
        // A logarithmic spiral: the phase is constant where theta grows with log r, by about 2.5
        // radians each time r grows by e. The factor 2 makes two arms, and being whole it also
        // hides the jump of atan2 from pi to -pi. The floor under r keeps the logarithm finite at
        // the centre.
        const double phase =
            2 * (theta - std::log(std::max(r, 1e-3)) / std::tan(pitch)) + 1.2 * sky.noise.fbm(x * 3, y * 3, 5);
        // The power narrows the arms: 1 on the crest, 0.18 a quarter of a cycle away and 0 between
        // the arms.
        const double arms = std::pow(0.5 + 0.5 * std::cos(phase), 2.5);
        const double disk = std::exp(-r / 0.26);
        const double clumps = std::exp(1.4 * sky.detail.fbm(x * 14, y * 14, 5));
        // The last factor keeps the blue arms out of the warm core.
        const double young = 0.09 * disk * arms * clumps * smooth(0.04, 0.15, r);
        // Three old populations: the disk, a steep bulge that reaches 1.1 at the centre, and a
        // faint wide halo.
        const double old = 0.07 * disk + 1.1 * std::exp(-std::pow(r / 0.035, 0.75)) + 0.004 * std::exp(-r / 0.7);
        // Negative noise is cut off first, because an even power would turn its troughs into knots
        // as well.
        const double knots = 0.9 * std::pow(std::max(0.0, sky.detail.fbm(x * 55 + 3, y * 55, 3)), 4) * arms * disk;
        // Follows the same phase as the arms, shifted by one radian, so the lanes keep to the
        // spiral. The sixth power makes them narrower than the arms.
        const double lanes = std::pow(0.5 + 0.5 * std::cos(phase + 1.0), 6) * disk *
                             (0.5 + 0.5 * sky.noise.fbm(x * 20, y * 20, 4)) * smooth(0.03, 0.1, r);
        const Colour light =
            hue::starlight * float(old) + hue::youngStars * float(young) + hue::hydrogen * float(knots);
        return c + throughDust(light, 3.0 * lanes);
    });
    addStars(sky.canvas, sky.random, {.count = 6000, .faintest = 0.014, .brightest = 260});
    save(sky.canvas, {.black = 0.0125, .softness = 0.016, .white = 60, .saturation = 1.15}, seed, path);
}

// A pillar of dust eaten into by the light of a cluster above it, in a cloud
// of hydrogen with oxygen near the stars.
void pillars(const QString& path, uint64_t seed) {
    Sky sky(1600, 1000, seed);
    addBackground(sky.canvas, sky.random, neutralSky, 0.0018);
    const auto dust = [&](double u, double v) {
        // Trunks rising from the foot of the picture, tapering and leaning.
        const double wu = u + 0.06 * sky.noise.fbm(u * 5, v * 5, 6), wv = v + 0.04 * sky.noise.fbm(u * 5 + 3, v * 5, 6);
        // Summed over the trunks, so dust is thicker where two of them overlap.
        double trunks = 0;
        // `foot` is the position at the lower edge, `lean` the shift to the left over the full
        // height, `top` the v where the trunk ends, so that a smaller one is taller. The first
        // trunk starts at 1.0 and has moved to 0.874 at its top of 0.3.
        const struct {
            double foot, lean, top, width;
        } shapes[] = {{1.0, 0.18, 0.3, 0.12}, {1.26, 0.1, 0.5, 0.085}, {0.76, 0.25, 0.6, 0.07}};
        for (const auto& t : shapes) {
            const double axis = t.foot - t.lean * (1 - wv);
            // Narrows to 0.55 of the width at the top: the first trunk goes from 0.12 to 0.066.
            const double width = t.width * (0.55 + 0.45 * smooth(t.top, 1.0, wv));
            // Solid up to a quarter of the width from the axis and gone at 1.3 widths. The top
            // fades in over v, from 0.24 to 0.40 for the first trunk.
            trunks += smooth(1.3, 0.25, std::abs(wu - axis) / width) * smooth(t.top - 0.06, t.top + 0.1, wv);
        }
        return 1.7 * trunks * cloud(sky.detail, u, v, 7, 0.9) + 0.35 * cloud(sky.noise, u + 3, v, 2.4, 1.5);
    };
    sky.canvas.shade([&](double u, double v, Colour c) {
        const double field = std::exp(-std::pow((u - 1.05) / 0.6, 2) - std::pow((v - 0.4) / 0.6, 2));
        const double gas = cloud(sky.noise, u, v, 3.2, 2.2);
        const double hydrogen =
            0.07 * field * gas + 0.12 * field * std::pow(sky.detail.ridged(u * 6, v * 6, 6), 4) * gas;
        const double oxygen = 0.05 * std::exp(-std::pow((u - 1.15) / 0.3, 2) - std::pow((v - 0.15) / 0.3, 2)) * gas;
        // The depth also places the glowing rim: it is brightest where the depth passes 0.8, and
        // at 1.7, deep in a trunk, almost nothing is left of it. The rim therefore follows the
        // outline without a shape of its own.
        const double tau = dust(u, v);
        // The skin of the dust facing the stars glows where the light eats into it.
        const double rim = 0.12 * std::exp(-std::pow((tau - 0.8) / 0.3, 2)) * field * gas;
        const Colour light = hue::hydrogen * float(hydrogen) + hue::oxygen * float(oxygen);
        // The rim is added after the dimming, since it glows on the near surface of the dust.
        return c + throughDust(light, tau) + hue::hydrogen * float(rim * 0.8) + hue::sulphur * float(rim * 0.25);
    });
    addStars(sky.canvas, sky.random, {.count = 30000, .faintest = 0.014, .extinction = [&](double u, double v) {
                                          return std::exp(-1.3 * dust(u, v));
                                      }});
    addCluster(sky, 1.25, 0.12, 0.07, 30, 200, 18000);
    save(sky.canvas, {.black = 0.0125, .softness = 0.014, .white = 40, .saturation = 1.1}, seed, path);
}

// Dust lit blue by a handful of bright stars, over a field it reddens.
void reflection(const QString& path, uint64_t seed) {
    Sky sky(1600, 1000, seed);
    addBackground(sky.canvas, sky.random, neutralSky, 0.0016);
    // A star that serves twice: it lights the dust in the shading and is drawn itself at the end.
    struct Lamp {
        double u, v, flux;
    };
    const Lamp lamps[] = {{1.02, 0.46, 700}, {0.9, 0.6, 200}, {1.18, 0.38, 260}, {1.08, 0.62, 120}, {0.96, 0.34, 90}};
    const auto dust = [&](double u, double v) { return 0.6 * cloud(sky.noise, u, v, 2.6, 1.8); };
    sky.canvas.shade([&](double u, double v, Colour c) {
        const double density = dust(u, v);
        double scattered = 0;
        for (const auto& lamp : lamps) {
            const double r2 = (u - lamp.u) * (u - lamp.u) + (v - lamp.v) * (v - lamp.v);
            // Light falls off with the square of the distance. The 0.002 keeps it finite at the
            // lamp itself: the brightest gives 0.42 there and 0.07 at a distance of 0.1.
            scattered += lamp.flux * 1.2e-6 / (r2 + 0.002);
        }
        const double wisps = 0.5 + std::pow(sky.detail.ridged(u * 7, v * 7, 6), 3);
        // The background itself goes through the dust here, and the blue light grows with the same
        // density, so thick dust is both darker behind and brighter in front.
        return throughDust(c, 0.8 * density) + hue::reflection * float(scattered * density * wisps);
    });
    addStars(sky.canvas, sky.random, {.count = 24000, .faintest = 0.014, .extinction = [&](double u, double v) {
                                          return std::exp(-1.4 * dust(u, v));
                                      }});
    // The shorter side of the canvas in pixels; it has to follow the height given above or the
    // stars leave their glow. They are drawn without extinction and so keep their full flux.
    const double size = 1000;
    for (const auto& lamp : lamps) addStar(sky.canvas, lamp.u * size, lamp.v * size, lamp.flux, 13500, 1.2, 0.12);
    save(sky.canvas, {.black = 0.0125, .softness = 0.014, .white = 50, .saturation = 1.1}, seed, path);
}

// A planetary nebula: a shell of oxygen round a hot star, a rim of hydrogen,
// and a faint halo of what the star shed before.
void planetary(const QString& path, uint64_t seed) {
    Sky sky(1600, 1000, seed);
    addBackground(sky.canvas, sky.random, neutralSky, 0.0016);
    const double cx = 1.04, cy = 0.5, radius = 0.11;
    sky.canvas.shade([&](double u, double v, Colour c) {
        // Stretches and shears the plane slightly, so the shell comes out as a tilted oval.
        const double x = (u - cx) * 0.92 + (v - cy) * 0.2, y = (v - cy) * 1.05 - (u - cx) * 0.12;
        // In units of the shell's radius, 110 pixels, with noise along the angle to make the
        // outline uneven.
        const double r = std::hypot(x, y) / radius + 0.06 * sky.noise.fbm(std::atan2(y, x) * 3, 1, 4);
        const double texture = cloud(sky.detail, u, v, 24, 0.9);
        // Fades out towards 1.1 radii and drops to 0.3 of its strength in the middle, which makes
        // the shell look hollow. The rim peaks at 1 radius and the halo at 1.8.
        const double shell = 0.05 * (smooth(1.1, 0.45, r) * (0.3 + 0.7 * smooth(0.0, 0.95, r))) * texture;
        const double rim = 0.07 * std::exp(-std::pow((r - 1.0) / 0.2, 2)) * texture;
        const double halo = 0.01 * std::exp(-std::pow((r - 1.8) / 0.6, 2)) * cloud(sky.noise, u, v, 9, 1.2);
        return c + hue::oxygen * float(shell) + hue::hydrogen * float(rim + halo) + hue::sulphur * float(rim * 0.2);
    });
    addStars(sky.canvas, sky.random, {.count = 20000, .faintest = 0.014});
    addStar(sky.canvas, cx * 1000, cy * 1000, 18, 80000, 1.0, 0.05);
    save(sky.canvas, {.black = 0.0125, .softness = 0.014, .white = 30, .saturation = 1.0}, seed, path);
}

// A galaxy seen edge on: a needle of light split by its dust lane.
void edgeOn(const QString& path, uint64_t seed) {
    Sky sky(1600, 1000, seed);
    addBackground(sky.canvas, sky.random, neutralSky, 0.0016);
    const double cx = 1.0, cy = 0.5, angle = -0.32;
    const double ca = std::cos(angle), sa = std::sin(angle);
    sky.canvas.shade([&](double u, double v, Colour c) {
        // x runs along the needle and y across it; the negative angle makes it rise to the right.
        const double x = (u - cx) * ca + (v - cy) * sa;
        const double y = -(u - cx) * sa + (v - cy) * ca;
        // Ten times as long as it is thick: the light falls by e in 0.13 along the disk but in
        // 0.013 across it.
        const double disk =
            0.3 * std::exp(-std::abs(x) / 0.13 - std::abs(y) / 0.013) * (0.7 + 0.3 * sky.noise.fbm(x * 40, y * 40, 4));
        const double bulge = 1.0 * std::exp(-std::pow(std::hypot(x, y * 1.5) / 0.03, 0.8));
        const double halo = 0.01 * std::exp(-std::hypot(x * 0.6, y * 1.4) / 0.08);
        // Thinner than the disk, so light remains above and below it. Its wobble depends on x
        // alone, which bends the lane as one line, and it fades out towards the ends of the
        // needle.
        const double lane = std::exp(-std::pow((y + 0.0015 + 0.0025 * sky.detail.fbm(x * 30, 0, 3)) / 0.0045, 2)) *
                            smooth(0.42, 0.05, std::abs(x)) * (0.6 + 0.4 * sky.detail.fbm(x * 60, y * 60, 3));
        const Colour light = hue::starlight * float(bulge + disk + halo) + hue::youngStars * float(disk * 0.4);
        return c + throughDust(light, 3.2 * lane);
    });
    addStars(sky.canvas, sky.random, {.count = 9000, .faintest = 0.014});
    save(sky.canvas, {.black = 0.0125, .softness = 0.016, .white = 60, .saturation = 1.1}, seed, path);
}

// A great nebula with a burnt core: light spanning more than one stretch can show.
void brightCore(const QString& path, uint64_t seed) {
    Sky sky(1600, 1000, seed);
    addBackground(sky.canvas, sky.random, neutralSky, 0.0018);
    const double cx = 1.0, cy = 0.48;
    const auto dust = [&](double u, double v) {
        // A dark bay biting into the nebula from the left.
        const double bu = u + 0.035 * sky.noise.fbm(u * 7, v * 7, 5),
                     bv = v + 0.035 * sky.noise.fbm(u * 7 + 4, v * 7, 5);
        // Centred up and to the left of the core, at (0.89, 0.43). Its depth of 2.6 lets through
        // about 0.07 of the red light.
        const double bay = std::exp(-std::pow((bu - cx + 0.11) / 0.05, 2) - std::pow((bv - cy + 0.05) / 0.07, 2));
        return 2.6 * bay + 0.5 * cloud(sky.detail, u, v, 2.5, 1.5) * std::pow(sky.detail.ridged(u * 4, v * 4, 5), 3);
    };
    sky.canvas.shade([&](double u, double v, Colour c) {
        const double x = u - cx, y = v - cy;
        const double r2 = x * x + y * y * 1.3;
        const double gas = cloud(sky.noise, u, v, 3.6, 2.0);
        // Reaches 10 at the centre and is down to about 1.1 where `r2` is 0.01; the added 0.0012
        // sets that peak and avoids a division by zero.
        const double core = 0.012 / (r2 + 0.0012);
        const double wings = 0.05 * std::exp(-r2 / 0.05) * gas +
                             0.1 * std::exp(-r2 / 0.2) * std::pow(sky.detail.ridged(u * 5, v * 5, 6), 4) * gas;
        const double oxygen = 0.6 * core * std::exp(-r2 / 0.006) + 0.03 * std::exp(-r2 / 0.02) * gas;
        const Colour light = hue::hydrogen * float(wings + core * 0.35) + hue::oxygen * float(oxygen) +
                             hue::starlight * float(core * 0.25);
        return c + throughDust(light, dust(u, v));
    });
    addStars(sky.canvas, sky.random, {.count = 26000, .faintest = 0.014, .extinction = [&](double u, double v) {
                                          return std::exp(-1.2 * dust(u, v));
                                      }});
    // Four stars within a few pixels of the core: a radius of 0.008 is 8 pixels.
    addCluster(sky, cx + 0.005, cy, 0.008, 4, 500, 30000);
    save(sky.canvas, {.black = 0.0125, .softness = 0.014, .white = 50, .saturation = 1.1}, seed, path);
}

// An open cluster of young blue stars before a faint glow.
void openCluster(const QString& path, uint64_t seed) {
    Sky sky(1600, 1000, seed);
    addBackground(sky.canvas, sky.random, neutralSky, 0.0016);
    sky.canvas.shade([&](double u, double v, Colour c) {
        const double glow = 0.006 * cloud(sky.noise, u, v, 2.5, 1.8);
        return c + hue::hydrogen * float(glow) + hue::reflection * float(glow * 0.5);
    });
    addStars(sky.canvas, sky.random, {.count = 40000, .faintest = 0.014});
    // Two clusters share one centre. Half of the wide one's stars fall within about 85 pixels and
    // half of the tight one's within 28, so the stars crowd towards the middle.
    addCluster(sky, 1.05, 0.5, 0.12, 260, 160, 12000);
    addCluster(sky, 1.05, 0.5, 0.04, 60, 220, 15000);
    save(sky.canvas, {.black = 0.0125, .softness = 0.014, .white = 40, .saturation = 1.1}, seed, path);
}

// A dark nebula: a starless cloud in a rich field, its edges faintly lit.
void darkNebula(const QString& path, uint64_t seed) {
    Sky sky(1600, 1000, seed);
    addBackground(sky.canvas, sky.random, neutralSky, 0.0018);
    const auto dust = [&](double u, double v) {
        const double x = u - 1.0, y = v - 0.5;
        // A long cloud whose axis descends gently to the right, by 0.25 of the distance.
        const double shape = std::exp(-std::pow(x / 0.45, 2) - std::pow((y - 0.25 * x) / 0.2, 2));
        const double texture = cloud(sky.noise, u, v, 3.4, 1.6);
        return 1.4 * shape * texture +
               0.25 * cloud(sky.detail, u, v, 2, 1.2) * std::pow(sky.detail.ridged(u * 4, v * 4, 5), 4);
    };
    sky.canvas.shade([&](double u, double v, Colour c) {
        const double tau = dust(u, v);
        const double glow = 0.008 * cloud(sky.detail, u + 3, v, 1.5, 0.8);
        // Brightest at a depth of 0.6, on the cloud's edge; at the 1.4 of its middle less than a
        // hundredth is left.
        const double rim = 0.02 * std::exp(-std::pow((tau - 0.6) / 0.35, 2));
        return c + throughDust(hue::starlight * float(glow), tau) + hue::hydrogen * float(rim) +
               hue::reflection * float(rim * 0.3);
    });
    // The missing stars are what makes the cloud visible: a depth of 1.4 leaves those behind it
    // about 0.11 of their light. It takes a rich field for that to show.
    addStars(sky.canvas, sky.random,
             {.count = 110000,
              .faintest = 0.01,
              .extinction = [&](double u, double v) { return std::exp(-1.6 * dust(u, v)); },
              .foreground = 0.06});
    save(sky.canvas, {.black = 0.0125, .softness = 0.014, .white = 40, .saturation = 1.05}, seed, path);
}

// The logo: a gold eclipse beside the name in heavy capitals, on clear ground.
void logo(const QString& path, const QString& fontFile, int height, bool markOnly) {
    // Stays in use when no font file is given or the file cannot be loaded, so the logo is still
    // drawn, in another face.
    QString family = QStringLiteral("sans-serif");
    if (!fontFile.isEmpty()) {
        const int id = QFontDatabase::addApplicationFont(fontFile);
        if (id >= 0 && !QFontDatabase::applicationFontFamilies(id).isEmpty())
            family = QFontDatabase::applicationFontFamilies(id).front();
    }
    // At a height of 120 a unit is 6 pixels, at 256 it is 12.8.
    const double unit = height / 20.0;  // the logo is drawn on a 20-unit height
    const QColor gold(197, 160, 89), text(237, 236, 232);
    QFont font(family);
    font.setWeight(QFont::ExtraBold);
    font.setPixelSize(static_cast<int>(std::lround(15 * unit)));
    font.setLetterSpacing(QFont::AbsoluteSpacing, 2.2 * unit);
    const QString name = QStringLiteral("TARVO");
    // Qt adds the spacing after the last letter too; it is taken off so that the picture ends with
    // the name.
    const double nameWidth = QFontMetricsF(font).horizontalAdvance(name) - 2.2 * unit;
    // 20 units for the mark and 7 for the gap; the name is drawn at 27 units below, and the two
    // have to change together.
    const double width = markOnly ? height : 20 * unit + 7 * unit + nameWidth;
    QImage image(static_cast<int>(std::ceil(width)), height, QImage::Format_ARGB32_Premultiplied);
    // A new QImage holds undefined pixels, so the clear ground has to be written.
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    // The mark: a ring with a disc passing over its edge.
    const QPointF centre(10 * unit, 10 * unit);
    painter.setPen(QPen(gold, 1.6 * unit));
    painter.setBrush(Qt::NoBrush);
    painter.drawEllipse(centre, 8.2 * unit, 8.2 * unit);
    QPainterPath disc;
    // Its far side comes to 8.99 units from the ring's centre, just within the ring's outer edge
    // at 9.
    disc.addEllipse(QPointF(13.2 * unit, 7.0 * unit), 4.6 * unit, 4.6 * unit);
    painter.setPen(Qt::NoPen);
    painter.setBrush(gold);
    painter.drawPath(disc);
    if (!markOnly) {
        painter.setFont(font);
        painter.setPen(text);
        const QFontMetricsF metrics(font);
        // drawText places the baseline, so half the height of the capitals below the middle
        // centres them on the mark.
        const double baseline = 10 * unit + (metrics.capHeight()) / 2;
        painter.drawText(QPointF(27 * unit, baseline), name);
    }
    // Painting has to be finished before the image is saved.
    painter.end();
    if (!image.save(path, "PNG")) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
        std::exit(1);
    }
    std::printf("%s\n", qPrintable(path));
}

}  // namespace

int main(int argc, char* argv[]) {
    // Has to exist before fonts are loaded or text is drawn.
    QGuiApplication application(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: tarvo-artwork OUTPUT_FOLDER [INTER_EXTRABOLD_FONT]\n");
        return 1;
    }
    const QString out = QString::fromLocal8Bit(argv[1]);
    // logo() does not create its folder, unlike save(), so it has to be there first.
    QDir().mkpath(out);
    const QString font = argc > 2 ? QString::fromLocal8Bit(argv[2])
                                  : QStringLiteral("/usr/share/fonts/opentype/inter/Inter-ExtraBold.otf");
    const auto at = [&](const QString& name) { return out + QLatin1Char('/') + name; };
    // The chapter "cover" gives Passages/cover/poster.jpg in the output folder.
    const auto poster = [&](const char* chapter) {
        return at(QStringLiteral("Passages/%1/poster.jpg").arg(QLatin1String(chapter)));
    };

    logo(at(QStringLiteral("TarvoLogo.png")), font, 120, false);
    logo(at(QStringLiteral("TarvoIcon.png")), font, 256, true);
    heart(at(QStringLiteral("heart.jpg")));
    veil(at(QStringLiteral("veil.jpg")));
    // Each poster has its own seed, from 101 to 110, so changing one leaves the others as they
    // were.
    milkyWay(poster("cover"), 101, 0.55);
    spiral(poster("origin"), 102, 0.95, 0.5, 1.1);
    openCluster(poster("lights"), 103);
    darkNebula(poster("calibration"), 104);
    reflection(poster("review"), 105);
    pillars(poster("stack"), 106);
    planetary(poster("result"), 107);
    edgeOn(poster("masters"), 108);
    brightCore(poster("adjust"), 109);
    milkyWay(poster("export"), 110, -0.35);
    return 0;
}

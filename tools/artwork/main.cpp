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

using namespace artwork;

namespace {

constexpr int jpegQuality = 84;

void save(const Canvas& canvas, const Stretch& stretch, uint64_t seed, const QString& path) {
    Random random(seed ^ 0xD1B54A32D192ED03ull);
    const auto bytes = develop(canvas, stretch, random);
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
    Random random;
    Noise noise;
    Noise detail;
    Sky(int width, int height, uint64_t seed)
        : canvas(width, height), random(seed), noise(random.next()), detail(random.next()) {}
    double aspect() const { return double(canvas.width()) / canvas.height(); }
};

// A cluster of `count` young stars around (u, v), spread by `radius`.
void addCluster(Sky& sky, double u, double v, double radius, int count, double brightest, double kelvin) {
    const double size = std::min(sky.canvas.width(), sky.canvas.height());
    for (int i = 0; i < count; ++i) {
        const double r = radius * std::sqrt(-2 * std::log(std::max(sky.random.uniform(), 1e-9))) * 0.6;
        const double a = sky.random.uniform(0, 2 * std::numbers::pi);
        const double flux = brightest * std::pow(sky.random.uniform(0.02, 1.0), 2.2);
        addStar(sky.canvas, (u + r * std::cos(a)) * size, (v + r * std::sin(a)) * size, flux,
                kelvin * sky.random.uniform(0.8, 1.3), 1.05, 0.09);
    }
}

// The Heart: a ring of hydrogen around a cavity blown by a young cluster,
// pillars of dust pointing at it, oxygen glowing in the hollow.
void heart(const QString& path) {
    Sky sky(1600, 1160, 11);
    addBackground(sky.canvas, sky.random, {0.018f, 0.016f, 0.017f}, 0.0022);
    const double cx = 0.69, cy = 0.52, scale = 0.34;
    const auto shape = [&](double u, double v) {
        // The heart curve read through a warped field, so that its edge is torn.
        const double wu = u + 0.05 * sky.noise.fbm(u * 3, v * 3, 4);
        const double wv = v + 0.05 * sky.noise.fbm(u * 3 + 5, v * 3 + 5, 4);
        const double x = (wu - cx) / scale, y = -(wv - cy) / scale + 0.15;
        return std::pow(x * x + y * y - 1, 3) - x * x * y * y * y;
    };
    const auto dust = [&](double u, double v) {
        const double lanes = sky.detail.ridged(u * 4.5, v * 4.5, 5);
        const double clouds = std::max(0.0, sky.detail.fbm(u * 2.2 + 3, v * 2.2, 5) + 0.05);
        return 2.4 * std::pow(lanes, 5) * smooth(0.0, 0.3, clouds) + 0.9 * clouds * clouds;
    };
    sky.canvas.shade([&](double u, double v, Colour c) {
        const double f = shape(u, v);
        const double ring = std::exp(-std::pow(f / 0.33, 2));
        const double inside = f < 0 ? 0.22 * smooth(-1.0, -0.05, f) + 0.1 : 0.0;
        const double texture = 0.5 + 0.5 * sky.noise.warped(u * 4, v * 4, 6, 1.4);
        const double filaments = sky.noise.ridged(u * 7 + 11, v * 7, 6);
        const double r2 = (u - cx) * (u - cx) + (v - cy) * (v - cy);
        const double veil = 0.12 * std::exp(-r2 / 0.35) * (0.6 + 0.4 * sky.noise.fbm(u * 2, v * 2, 5));
        const double hydrogen =
            (ring * 1.3 + inside) * (0.25 + 1.1 * texture * texture) + ring * 0.9 * std::pow(filaments, 3) + veil;
        const double oxygen = 0.45 * std::exp(-r2 / 0.028) * (0.4 + 0.6 * texture) + 0.05 * ring * texture;
        const double sulphur = 0.25 * ring * std::pow(filaments, 4);
        const double tau = dust(u, v) * (0.35 + ring);
        const float through = static_cast<float>(std::exp(-tau));
        const Colour light = hue::hydrogen * float(hydrogen * 0.55) + hue::oxygen * float(oxygen * 0.4) +
                             hue::sulphur * float(sulphur * 0.4);
        // Dust reddens what it lets through.
        return Colour{c.r * through + light.r * through, c.g * through * 0.97f + light.g * through * 0.95f,
                      c.b * through * 0.93f + light.b * through * 0.9f};
    });
    addStars(sky.canvas, sky.random,
             {.count = 26000, .extinction = [&](double u, double v) { return std::exp(-1.5 * dust(u, v)); }});
    addCluster(sky, cx, cy - 0.02, 0.05, 40, 260, 16000);
    save(sky.canvas, {.black = 0.012, .softness = 0.016, .white = 40}, 11, path);
}

// The Veil: braided arcs of a supernova's shell, oxygen outside, hydrogen in.
void veil(const QString& path) {
    Sky sky(2000, 800, 23);
    addBackground(sky.canvas, sky.random, {0.016f, 0.015f, 0.017f}, 0.002);
    struct Arc {
        double cx, cy, radius, width, strength;
    };
    const Arc arcs[] = {
        {0.7, 1.9, 1.55, 0.006, 1.0}, {0.66, 1.92, 1.52, 0.012, 0.6}, {0.8, 1.85, 1.66, 0.004, 0.8},
        {1.1, 2.3, 1.9, 0.009, 0.5},  {0.5, 1.8, 1.38, 0.02, 0.35},
    };
    sky.canvas.shade([&](double u, double v, Colour c) {
        double oxygen = 0, hydrogen = 0;
        const double wu = u + 0.04 * sky.noise.fbm(u * 4, v * 4, 5);
        const double wv = v + 0.04 * sky.noise.fbm(u * 4 + 7, v * 4 + 3, 5);
        for (const auto& arc : arcs) {
            const double r = std::hypot(wu - arc.cx, wv - arc.cy);
            const double along = std::atan2(wv - arc.cy, wu - arc.cx);
            const double brightness =
                arc.strength * std::pow(0.5 + 0.5 * sky.detail.fbm(along * 9, arc.radius * 3, 4), 2);
            const double braid = 0.6 + 0.4 * sky.detail.ridged(along * 40, r * 40, 4);
            oxygen += brightness * braid * std::exp(-std::pow((r - arc.radius) / arc.width, 2));
            hydrogen += brightness * braid * std::exp(-std::pow((r - arc.radius + 0.018) / (arc.width * 1.6), 2));
        }
        const double haze = 0.05 * (0.5 + 0.5 * sky.noise.fbm(u * 2, v * 2, 5));
        return c + hue::oxygen * float(oxygen * 0.9) + hue::hydrogen * float(hydrogen * 0.7 + haze);
    });
    addStars(sky.canvas, sky.random, {.count = 42000, .faintest = 0.01});
    save(sky.canvas, {.black = 0.011, .softness = 0.014, .white = 36}, 23, path);
}

// A field of the Milky Way: a river of stars, rifts of dust and red nebulae.
void milkyWay(const QString& path, uint64_t seed, double tilt) {
    Sky sky(1600, 1000, seed);
    addBackground(sky.canvas, sky.random, {0.016f, 0.015f, 0.016f}, 0.0022);
    const double c = std::cos(tilt), s = std::sin(tilt);
    const auto across = [&](double u, double v) { return -(u - 0.95) * s + (v - 0.5) * c; };
    const auto dust = [&](double u, double v) {
        const double d = across(u, v);
        const double rift = std::exp(-std::pow((d + 0.03 * sky.noise.fbm(u * 3, v * 3, 4)) / 0.09, 2));
        const double clouds = std::max(0.0, sky.noise.warped(u * 3, v * 3, 6, 1.2) + 0.15);
        return rift * (0.6 + 2.2 * clouds) + 0.5 * std::pow(sky.detail.ridged(u * 5, v * 5, 5), 6);
    };
    sky.canvas.shade([&](double u, double v, Colour colour) {
        const double d = across(u, v);
        const double band = std::exp(-d * d / 0.06);
        const double glow = 0.09 * band * (0.7 + 0.3 * sky.detail.fbm(u * 6, v * 6, 5));
        const double nebula = std::max(0.0, sky.noise.fbm(u * 2.5 + 9, v * 2.5, 6) - 0.1);
        const double hydrogen = 0.8 * band * nebula * nebula * (0.5 + sky.detail.ridged(u * 6, v * 6, 5));
        const float through = static_cast<float>(std::exp(-dust(u, v)));
        return Colour{
            (colour.r + float(glow) * hue::starlight.r + hue::hydrogen.r * float(hydrogen * 0.5)) * through,
            (colour.g + float(glow) * hue::starlight.g + hue::hydrogen.g * float(hydrogen * 0.5)) * through * 0.96f,
            (colour.b + float(glow) * hue::starlight.b + hue::hydrogen.b * float(hydrogen * 0.5)) * through * 0.9f};
    });
    addStars(sky.canvas, sky.random,
             {.count = 70000,
              .faintest = 0.008,
              .density = [&](double u, double v) { return 0.35 + 2.6 * std::exp(-std::pow(across(u, v), 2) / 0.05); },
              .extinction = [&](double u, double v) { return std::exp(-1.3 * dust(u, v)); },
              .foreground = 0.15});
    save(sky.canvas, {.black = 0.011, .softness = 0.015, .white = 40}, seed, path);
}

// A spiral galaxy, tilted: a warm core, blue arms strung with pink knots of
// hydrogen, and the dust lanes along their inner edges.
void spiral(const QString& path, uint64_t seed, double inclination, double angle, double size) {
    Sky sky(1600, 1000, seed);
    addBackground(sky.canvas, sky.random, {0.014f, 0.014f, 0.016f}, 0.002);
    const double cx = 1.02, cy = 0.5;
    const double pitch = 0.24;
    const double ca = std::cos(angle), sa = std::sin(angle), ci = std::cos(inclination);
    const auto galactic = [&](double u, double v, double& r, double& theta) {
        const double x = ((u - cx) * ca + (v - cy) * sa) / size;
        const double y = (-(u - cx) * sa + (v - cy) * ca) / (size * ci);
        r = std::hypot(x, y);
        theta = std::atan2(y, x);
    };
    sky.canvas.shade([&](double u, double v, Colour c) {
        double r, theta;
        galactic(u, v, r, theta);
        const double lr = std::log(std::max(r, 1e-4));
        const double phase = 2 * (theta - lr / pitch) + 0.5 * sky.noise.fbm(u * 8, v * 8, 4);
        const double arms = std::pow(0.5 + 0.5 * std::cos(phase), 3);
        const double lanes = std::pow(0.5 + 0.5 * std::cos(phase + 0.9), 10);
        const double disk = std::exp(-r / 0.32);
        const double clumps = 0.55 + 0.45 * sky.detail.fbm(u * 30, v * 30, 4);
        const double bulge = 2.8 * std::exp(-std::pow(r / 0.05, 0.7));
        const double knots = std::pow(std::max(0.0, sky.detail.fbm(u * 45 + 3, v * 45, 3)), 3) * arms * disk * 18;
        const double outer = smooth(1.4, 0.2, r);
        const Colour light = hue::starlight * float(bulge + disk * 0.6) +
                             hue::youngStars * float(disk * arms * clumps * 1.6 * outer) +
                             hue::hydrogen * float(knots * outer);
        const float through = static_cast<float>(std::exp(-2.2 * lanes * disk * smooth(0.04, 0.12, r)));
        return c + Colour{light.r * through, light.g * through * 0.97f, light.b * through * 0.92f} * 0.9f;
    });
    addStars(sky.canvas, sky.random, {.count = 5200, .faintest = 0.012, .brightest = 260});
    save(sky.canvas, {.black = 0.011, .softness = 0.02, .white = 60}, seed, path);
}

// A pillar-strewn cloud of hydrogen and oxygen lit from the right.
void pillars(const QString& path, uint64_t seed) {
    Sky sky(1600, 1000, seed);
    addBackground(sky.canvas, sky.random, {0.016f, 0.015f, 0.016f}, 0.0022);
    const auto dust = [&](double u, double v) {
        // Fingers of dust rising from the foot of the picture, leaning left.
        const double x = u + 0.18 * (1 - v) + 0.04 * sky.noise.fbm(u * 5, v * 5, 5);
        double fingers = 0;
        for (const double at : {0.86, 1.02, 1.2}) {
            const double width = 0.035 * (0.6 + v);
            const double top = 0.32 + 0.25 * std::abs(std::sin(at * 11));
            fingers += std::exp(-std::pow((x - at) / width, 2)) * smooth(top - 0.04, top + 0.06, v);
        }
        const double clouds = std::max(0.0, sky.noise.warped(u * 2.5 + 4, v * 2.5, 6, 1.3));
        return 3.2 * fingers + 1.2 * clouds * clouds;
    };
    sky.canvas.shade([&](double u, double v, Colour c) {
        const double texture = 0.5 + 0.5 * sky.noise.warped(u * 3.5, v * 3.5, 6, 1.6);
        const double field = std::exp(-std::pow((u - 1.05) / 0.5, 2) - std::pow((v - 0.45) / 0.55, 2));
        const double hydrogen =
            field * (0.3 + 1.2 * texture * texture) + 0.6 * field * std::pow(sky.detail.ridged(u * 6, v * 6, 6), 3);
        const double oxygen = 0.5 * std::exp(-std::pow((u - 1.15) / 0.28, 2) - std::pow((v - 0.35) / 0.3, 2)) * texture;
        const double tau = dust(u, v);
        // Bright rims where the light of the cluster eats into the dust.
        const double rim = tau > 0.3 ? 0.9 * std::exp(-std::pow((tau - 0.55) / 0.25, 2)) * field : 0.0;
        const float through = static_cast<float>(std::exp(-tau));
        const Colour light = hue::hydrogen * float((hydrogen + rim) * 0.55) + hue::oxygen * float(oxygen * 0.5) +
                             hue::sulphur * float(rim * 0.25);
        return Colour{(c.r + light.r) * through, (c.g + light.g) * through * 0.96f, (c.b + light.b) * through * 0.92f};
    });
    addStars(sky.canvas, sky.random,
             {.count = 24000, .extinction = [&](double u, double v) { return std::exp(-1.4 * dust(u, v)); }});
    addCluster(sky, 1.3, 0.22, 0.06, 30, 200, 18000);
    save(sky.canvas, {.black = 0.012, .softness = 0.016, .white = 40}, seed, path);
}

// Dust lit blue by a handful of bright stars, over a field reddened by it.
void reflection(const QString& path, uint64_t seed) {
    Sky sky(1600, 1000, seed);
    addBackground(sky.canvas, sky.random, {0.015f, 0.015f, 0.017f}, 0.002);
    struct Lamp {
        double u, v, flux;
    };
    const Lamp lamps[] = {{1.02, 0.46, 900}, {0.9, 0.6, 260}, {1.18, 0.38, 320}, {1.08, 0.62, 150}, {0.96, 0.34, 120}};
    const auto dust = [&](double u, double v) {
        return std::max(0.0, sky.noise.warped(u * 3, v * 3, 7, 1.5) + 0.2) * 1.4;
    };
    sky.canvas.shade([&](double u, double v, Colour c) {
        const double density = dust(u, v);
        double scattered = 0;
        for (const auto& lamp : lamps) {
            const double r2 = (u - lamp.u) * (u - lamp.u) + (v - lamp.v) * (v - lamp.v);
            scattered += lamp.flux * 0.00004 / (r2 + 0.0015);
        }
        const double wisps = 0.6 + 0.8 * std::pow(sky.detail.ridged(u * 8, v * 8, 6), 2);
        const float through = static_cast<float>(std::exp(-0.9 * density));
        return Colour{c.r * through, c.g * through * 0.95f, c.b * through * 0.88f} +
               hue::reflection * float(scattered * density * wisps);
    });
    addStars(sky.canvas, sky.random,
             {.count = 16000, .extinction = [&](double u, double v) { return std::exp(-1.6 * dust(u, v)); }});
    const double size = 1000;
    for (const auto& lamp : lamps) addStar(sky.canvas, lamp.u * size, lamp.v * size, lamp.flux, 13500, 1.2, 0.12);
    save(sky.canvas, {.black = 0.011, .softness = 0.015, .white = 50}, seed, path);
}

// A planetary nebula: a shell of oxygen with a rim of hydrogen round a hot star.
void planetary(const QString& path, uint64_t seed) {
    Sky sky(1600, 1000, seed);
    addBackground(sky.canvas, sky.random, {0.014f, 0.014f, 0.016f}, 0.002);
    const double cx = 1.04, cy = 0.5;
    sky.canvas.shade([&](double u, double v, Colour c) {
        const double x = (u - cx), y = (v - cy) * 1.18;
        const double wobble = 0.012 * sky.noise.fbm(std::atan2(y, x) * 2, 1, 3);
        const double r = std::hypot(x, y) + wobble;
        const double texture = 0.55 + 0.45 * sky.detail.fbm(u * 22, v * 22, 5);
        const double shell = std::exp(-std::pow((r - 0.16) / 0.045, 2)) + 0.35 * smooth(0.18, 0.05, r);
        const double rim = std::exp(-std::pow((r - 0.205) / 0.02, 2));
        const double halo = 0.06 * std::exp(-std::pow((r - 0.3) / 0.08, 2)) * texture;
        return c + hue::oxygen * float(shell * texture * 1.2) + hue::hydrogen * float((rim * texture + halo) * 1.1);
    });
    addStars(sky.canvas, sky.random, {.count = 14000});
    addStar(sky.canvas, cx * 1000, cy * 1000, 40, 60000, 1.0, 0.05);
    save(sky.canvas, {.black = 0.011, .softness = 0.016, .white = 30}, seed, path);
}

// A galaxy seen edge on: a needle of light split by its dust lane.
void edgeOn(const QString& path, uint64_t seed) {
    Sky sky(1600, 1000, seed);
    addBackground(sky.canvas, sky.random, {0.014f, 0.014f, 0.016f}, 0.002);
    const double cx = 1.0, cy = 0.5, angle = -0.32;
    const double ca = std::cos(angle), sa = std::sin(angle);
    sky.canvas.shade([&](double u, double v, Colour c) {
        const double x = (u - cx) * ca + (v - cy) * sa;
        const double y = -(u - cx) * sa + (v - cy) * ca;
        const double disk =
            std::exp(-std::abs(x) / 0.13 - std::abs(y) / 0.012) * (0.8 + 0.2 * sky.noise.fbm(x * 40, y * 40, 4));
        const double bulge = 2.0 * std::exp(-std::pow(std::hypot(x, y * 1.6) / 0.035, 0.8));
        const double lane = std::exp(-std::pow((y + 0.002 + 0.002 * sky.detail.fbm(x * 30, 0, 3)) / 0.0045, 2)) *
                            smooth(0.4, 0.05, std::abs(x));
        const float through =
            static_cast<float>(std::exp(-2.6 * lane * (0.7 + 0.3 * sky.detail.fbm(x * 60, y * 60, 3))));
        const Colour light = hue::starlight * float(bulge + disk * 1.4) + hue::youngStars * float(disk * 0.5);
        return c + Colour{light.r * through, light.g * through * 0.96f, light.b * through * 0.9f};
    });
    addStars(sky.canvas, sky.random, {.count = 7000});
    save(sky.canvas, {.black = 0.011, .softness = 0.02, .white = 60}, seed, path);
}

// A great nebula with a burnt core: light spanning more than a stretch can show.
void brightCore(const QString& path, uint64_t seed) {
    Sky sky(1600, 1000, seed);
    addBackground(sky.canvas, sky.random, {0.016f, 0.015f, 0.016f}, 0.0022);
    const double cx = 1.0, cy = 0.48;
    const auto dust = [&](double u, double v) {
        // A dark bay biting into the nebula from the left.
        const double bay = std::exp(-std::pow((u - cx + 0.12) / 0.07, 2) - std::pow((v - cy + 0.05) / 0.05, 2));
        const double clouds = std::max(0.0, sky.noise.warped(u * 3, v * 3, 6, 1.4) + 0.1);
        return 2.6 * bay + 1.1 * clouds * clouds;
    };
    sky.canvas.shade([&](double u, double v, Colour c) {
        const double x = u - cx, y = v - cy;
        const double r2 = x * x + y * y * 1.3;
        const double texture = 0.5 + 0.5 * sky.noise.warped(u * 4, v * 4, 7, 1.5);
        const double core = 0.09 / (r2 + 0.0009);
        const double wings = 1.2 * std::exp(-r2 / 0.06) * (0.3 + texture * texture) +
                             0.5 * std::exp(-r2 / 0.2) * std::pow(sky.detail.ridged(u * 5, v * 5, 6), 3);
        const double oxygen = 0.5 * core * std::exp(-r2 / 0.004) + 0.15 * std::exp(-r2 / 0.02) * texture;
        const float through = static_cast<float>(std::exp(-dust(u, v)));
        const Colour light = hue::hydrogen * float((wings + core * 0.3) * 0.6) + hue::oxygen * float(oxygen * 0.5);
        return Colour{(c.r + light.r) * through, (c.g + light.g) * through * 0.96f, (c.b + light.b) * through * 0.92f};
    });
    addStars(sky.canvas, sky.random,
             {.count = 20000, .extinction = [&](double u, double v) { return std::exp(-1.3 * dust(u, v)); }});
    addCluster(sky, cx + 0.005, cy, 0.008, 4, 600, 30000);
    save(sky.canvas, {.black = 0.012, .softness = 0.016, .white = 50}, seed, path);
}

// An open cluster of young blue stars before a faint glow.
void openCluster(const QString& path, uint64_t seed) {
    Sky sky(1600, 1000, seed);
    addBackground(sky.canvas, sky.random, {0.015f, 0.015f, 0.017f}, 0.002);
    sky.canvas.shade([&](double u, double v, Colour c) {
        const double glow = 0.08 * std::max(0.0, sky.noise.warped(u * 2.5, v * 2.5, 6, 1.2) + 0.2);
        return c + hue::hydrogen * float(glow * 0.6) + hue::reflection * float(glow * 0.2);
    });
    addStars(sky.canvas, sky.random, {.count = 30000});
    addCluster(sky, 1.05, 0.5, 0.12, 260, 180, 12000);
    addCluster(sky, 1.05, 0.5, 0.04, 60, 240, 15000);
    save(sky.canvas, {.black = 0.011, .softness = 0.015, .white = 40}, seed, path);
}

// A dark nebula: a starless hole in a rich field, with a faint red rim.
void darkNebula(const QString& path, uint64_t seed) {
    Sky sky(1600, 1000, seed);
    addBackground(sky.canvas, sky.random, {0.016f, 0.015f, 0.016f}, 0.0022);
    const auto dust = [&](double u, double v) {
        const double x = u - 1.0, y = v - 0.5;
        const double warp = 0.05 * sky.noise.fbm(u * 4, v * 4, 5);
        const double body = smooth(0.2, 0.08, std::hypot(x * 0.8, y * 1.3 + 0.3 * x * x) + warp);
        const double tail = std::exp(-std::pow((y - 0.35 * x + warp) / 0.05, 2)) * smooth(-0.1, -0.6, x);
        const double clouds = std::max(0.0, sky.detail.warped(u * 3, v * 3, 6, 1.2));
        return 4.0 * body + 2.2 * tail + 0.8 * clouds;
    };
    sky.canvas.shade([&](double u, double v, Colour c) {
        const double tau = dust(u, v);
        const double rim = 0.12 * std::exp(-std::pow((tau - 1.2) / 0.6, 2));
        const double glow = 0.06 * (0.6 + 0.4 * sky.noise.fbm(u * 3, v * 3, 5));
        const float through = static_cast<float>(std::exp(-tau));
        return Colour{(c.r + float(glow + rim) * hue::hydrogen.r) * through,
                      (c.g + float(glow * 0.9 + rim) * hue::hydrogen.g) * through * 0.95f,
                      (c.b + float(glow * 0.8 + rim) * hue::hydrogen.b) * through * 0.9f};
    });
    addStars(sky.canvas, sky.random,
             {.count = 60000,
              .faintest = 0.008,
              .extinction = [&](double u, double v) { return std::exp(-1.5 * dust(u, v)); },
              .foreground = 0.08});
    save(sky.canvas, {.black = 0.011, .softness = 0.015, .white = 40}, seed, path);
}

// The logo: a gold eclipse beside the name in heavy capitals, on clear ground.
void logo(const QString& path, const QString& fontFile, int height, bool markOnly) {
    QString family = QStringLiteral("sans-serif");
    if (!fontFile.isEmpty()) {
        const int id = QFontDatabase::addApplicationFont(fontFile);
        if (id >= 0 && !QFontDatabase::applicationFontFamilies(id).isEmpty())
            family = QFontDatabase::applicationFontFamilies(id).front();
    }
    const double unit = height / 20.0;  // the logo is drawn on a 20-unit height
    const QColor gold(197, 160, 89), text(237, 236, 232);
    QFont font(family);
    font.setWeight(QFont::ExtraBold);
    font.setPixelSize(static_cast<int>(std::lround(15 * unit)));
    font.setLetterSpacing(QFont::AbsoluteSpacing, 2.2 * unit);
    const QString name = QStringLiteral("TARVO");
    const double nameWidth = QFontMetricsF(font).horizontalAdvance(name) - 2.2 * unit;
    const double width = markOnly ? height : 20 * unit + 7 * unit + nameWidth;
    QImage image(static_cast<int>(std::ceil(width)), height, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    // The mark: a ring with a disc passing over its edge.
    const QPointF centre(10 * unit, 10 * unit);
    painter.setPen(QPen(gold, 1.6 * unit));
    painter.setBrush(Qt::NoBrush);
    painter.drawEllipse(centre, 8.2 * unit, 8.2 * unit);
    QPainterPath disc;
    disc.addEllipse(QPointF(13.2 * unit, 7.0 * unit), 4.6 * unit, 4.6 * unit);
    painter.setPen(Qt::NoPen);
    painter.setBrush(gold);
    painter.drawPath(disc);
    if (!markOnly) {
        painter.setFont(font);
        painter.setPen(text);
        const QFontMetricsF metrics(font);
        const double baseline = 10 * unit + (metrics.capHeight()) / 2;
        painter.drawText(QPointF(27 * unit, baseline), name);
    }
    painter.end();
    if (!image.save(path, "PNG")) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
        std::exit(1);
    }
    std::printf("%s\n", qPrintable(path));
}

}  // namespace

int main(int argc, char* argv[]) {
    QGuiApplication application(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: tarvo-artwork OUTPUT_FOLDER [INTER_EXTRABOLD_FONT]\n");
        return 1;
    }
    const QString out = QString::fromLocal8Bit(argv[1]);
    const QString font = argc > 2 ? QString::fromLocal8Bit(argv[2])
                                  : QStringLiteral("/usr/share/fonts/opentype/inter/Inter-ExtraBold.otf");
    const auto at = [&](const QString& name) { return out + QLatin1Char('/') + name; };
    const auto poster = [&](const char* chapter) {
        return at(QStringLiteral("Passages/%1/poster.jpg").arg(QLatin1String(chapter)));
    };

    logo(at(QStringLiteral("TarvoLogo.png")), font, 120, false);
    logo(at(QStringLiteral("TarvoIcon.png")), font, 256, true);
    heart(at(QStringLiteral("heart.jpg")));
    veil(at(QStringLiteral("veil.jpg")));
    milkyWay(poster("cover"), 101, 0.55);
    spiral(poster("origin"), 102, 0.9, 0.5, 0.36);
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

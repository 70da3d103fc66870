#pragma once

// What the stacking screen tests share: lights of a small simulated field
// written as real files, and a screen over the real model driven through it.

#include "platform/numbers.h"
#include "ui/stacking/stacking_view.h"

#include "support/files.h"
#include "support/model_doubles.h"
#include "support/simulated_sky.h"

#include <gtest/gtest.h>
#include <QWidget>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace tarvo::test {

struct LightFolder {
    TemporaryFolder folder;
    SimulatedSky sky;
    std::vector<std::filesystem::path> lights;

    explicit LightFolder(int count, SkyOptions options = {.width = 240, .height = 180, .starCount = 50, .noise = 8})
        : sky(options) {
        for (int index = 0; index < count; ++index)
            lights.push_back(light("light-" + std::to_string(index + 1) + ".fits", index));
    }

    // A light of the field, shifted a little more for each index; a filter
    // and an exposure of its own when given.
    std::filesystem::path light(const std::string& name, int index, double defocus = 1, const std::string& filter = {},
                                double seconds = 300) const {
        auto image = sky.frame({.pose = {.dx = index * 1.5, .dy = -index * 0.5},
                                .fwhmScale = defocus,
                                .noiseSeed = static_cast<uint64_t>(index + 1)})
                         .image;
        std::erase_if(image.cards, [](const std::string& card) { return card.starts_with("EXPTIME"); });
        image.cards.push_back(headerCard("EXPTIME", shortestText(seconds)));
        image.keywords["EXPTIME"] = shortestText(seconds);
        if (!filter.empty()) {
            image.cards.push_back(headerCard("FILTER", "'" + filter + "'"));
            image.keywords["FILTER"] = filter;
        }
        auto path = folder / name;
        writeFloatFITS(path, image);
        return path;
    }
};

// A stacking screen in the window size of the design, over its own model.
struct Screen {
    ManualScheduler scheduler;
    ScriptedDialogs dialogs;
    std::unique_ptr<StackingView> view;

    explicit Screen(StackMode mode = StackMode::normal)
        : view(std::make_unique<StackingView>(StackingView::Inputs{.mode = mode}, scheduler, dialogs)) {}

    StackingSession& session() { return view->session(); }

    // Lights read and measured, the model on its review stage.
    void analyse(const std::vector<std::filesystem::path>& lights) {
        session().addLights(lights, false);
        scheduler.settle();
        if (const auto& error = session().error()) ADD_FAILURE() << *error;
        session().setConfiguringCalibration(true);
        session().analyze();
        scheduler.settle();
    }
    // `content` shown alone at `size`, laid out.
    void host(QWidget* content, QSize size = {1120, 865}) {
        content->setParent(view.get());
        view->resize(size);
        content->setGeometry(0, 0, size.width(), size.height());
        view->show();
        content->show();
    }
};

}  // namespace tarvo::test

#pragma once

// The widget tests run on Qt's offscreen platform, with a settings file of
// their own, so that nothing of the user's is read or changed.

#include <gtest/gtest.h>
#include <QApplication>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <memory>

namespace tarvo::testing {

class QtEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
        settingsFolder_ = std::make_unique<QTemporaryDir>();
        QStandardPaths::setTestModeEnabled(true);
        QSettings::setDefaultFormat(QSettings::IniFormat);
        QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, settingsFolder_->path());
        static int argc = 1;
        static char name[] = "tarvo-tests";
        static char* argv[] = {name, nullptr};
        application_ = std::make_unique<QApplication>(argc, argv);
        QCoreApplication::setOrganizationName(QStringLiteral("Tarvo"));
        QCoreApplication::setApplicationName(QStringLiteral("tarvo-tests"));
    }

    void TearDown() override {
        application_.reset();
        settingsFolder_.reset();
    }

private:
    std::unique_ptr<QTemporaryDir> settingsFolder_;
    std::unique_ptr<QApplication> application_;
};

inline const auto* const qtEnvironment = ::testing::AddGlobalTestEnvironment(new QtEnvironment);

}  // namespace tarvo::testing

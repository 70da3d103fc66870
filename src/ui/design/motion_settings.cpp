/*
 * Builds a fixed-width pane with one switch and its explanation on the themed background. The
 * switch reads and writes the MotionSettings it is given, and the changed() signal of that object
 * refreshes the controls, whether the change came from here or from elsewhere.
 */
#include "ui/design/motion_settings.h"

#include "ui/design/controls.h"
#include "ui/design/motion_scope.h"
#include "ui/design/panel.h"

#include <QBoxLayout>
#include <QPainter>

namespace tarvo {

namespace {
constexpr int paneWidth = 415;
constexpr int paneMargin = 20;
}  // namespace

SorvelMotionSettings::SorvelMotionSettings(MotionSettings& settings, QWidget* parent) : QWidget(parent) {
    // Both functions hold `settings` by reference, so it must outlive the pane. The switch shows
    // the preference itself, not moves(), and so stays on while the system reduces motion.
    auto visualEffects =
        link([&settings] { return settings.visualEffects(); }, [&settings](bool on) { settings.setVisualEffects(on); });
    auto* pane =
        column(15, {
                       sorvelHeading(QStringLiteral("Apariencia"), "Movimiento en la interfaz"),
                       sorvelPanel(column(6,
                                          {
                                              ui_.toggle("Efectos visuales", visualEffects),
                                              label("Anima el paso de una pantalla a otra con desplazamiento vertical. "
                                                    "Respeta «Reducir movimiento» de macOS.",
                                                    captionStyle()),
                                          })),
                   });
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(paneMargin, paneMargin, paneMargin, paneMargin);
    layout->addWidget(pane);
    // The margins leave 415 - 2 * 20 = 375 for the column.
    setFixedWidth(paneWidth);
    // Another window, or the desktop, may change the preference's effect.
    connect(&settings, &MotionSettings::changed, this, [this] { ui_.refresh(); });
}

void SorvelMotionSettings::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    SorvelTheme::paintBackground(painter, rect());
}

}  // namespace tarvo

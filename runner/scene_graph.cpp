/*
 * Asks a throwaway OpenGL context for its renderer name and looks in it, lower-cased, for
 * fragments of known processor rasterisers. An empty name stands for a probe that failed at any
 * step, so a missing context and a software rasteriser lead to the same switch, while a name
 * without a match leaves Qt's choice untouched.
 */
#include "runner/scene_graph.h"

#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QQuickWindow>

#include <algorithm>
#include <cctype>
#include <string>

#include "runner/log.h"

namespace runner {

bool IsSoftwareRasterizer(std::string_view glRenderer) {
    std::string name(glRenderer);
    // tolower is undefined for negative values other than EOF, which a plain char can hold, hence
    // the unsigned char parameter.
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    for (std::string_view known : {"llvmpipe", "softpipe", "software rasterizer", "swrast"}) {
        if (name.find(known) != std::string::npos) return true;
    }
    return false;
}

void ChooseSceneGraph() {
    if (qEnvironmentVariableIsSet("QT_QUICK_BACKEND") || qEnvironmentVariableIsSet("QSG_RHI_BACKEND")) return;
    std::string renderer;
    {
        QOpenGLContext context;
        QOffscreenSurface surface;
        surface.create();
        if (context.create() && context.makeCurrent(&surface)) {
            if (const auto* name = context.functions()->glGetString(GL_RENDERER)) {
                // Copied, since the string belongs to the context, which ends with this block.
                renderer = reinterpret_cast<const char*>(name);
            }
            context.doneCurrent();
        }
    }
    if (!renderer.empty() && !IsSoftwareRasterizer(renderer)) return;
    QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    Log(renderer.empty()
            ? "no OpenGL: drawing with the software scene graph"
            : "OpenGL is drawn on the processor (" + renderer + "): drawing with the software scene graph");
}

}  // namespace runner

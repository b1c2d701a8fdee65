#pragma once

// Which scene graph draws the window. Where OpenGL is a software rasteriser (no GPU: a virtual
// machine, a remote session), every GL frame redraws the whole window on the processor, so a
// counter that ticks once a second costs a full-window raster; Qt Quick's own software scene
// graph repaints only the rectangles that changed.

#include <string_view>

namespace runner {

// True for the OpenGL renderer names of the rasterisers that run on the processor.
bool IsSoftwareRasterizer(std::string_view glRenderer);

// Picks the software scene graph when OpenGL is drawn on the processor or cannot be had at all;
// leaves Qt's choice where the user named a backend (QT_QUICK_BACKEND, QSG_RHI_BACKEND). Needs the
// application object and runs before the first window.
void ChooseSceneGraph();

}  // namespace runner

// The first size of a top-level window: what it asks for, but never larger than the screen it
// opens on leaves free, its frame included, whatever the scale the screen is shown at.
#pragma once

#include <QRect>
#include <QSize>

class QWidget;

// `wanted` bounded so that the window with a frame of `frame` (the width and height the frame
// adds) lies inside `available`.
QSize FitWindowSize(const QSize& wanted, const QSize& frame, const QRect& available);

// Resizes `window` (not yet shown) to `wanted`, bounded by its screen's available area.
void ResizeToFitScreen(QWidget* window, const QSize& wanted);

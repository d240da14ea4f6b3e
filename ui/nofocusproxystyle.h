#pragma once

#include <QProxyStyle>

// The platform's style without focus rectangles (the process table has no
// selection, so a focus frame would only mislead).
class NoFocusProxyStyle : public QProxyStyle
{
public:
    NoFocusProxyStyle() = default;
    ~NoFocusProxyStyle() override = default;

    void drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                       const QWidget* widget = nullptr) const override;
};

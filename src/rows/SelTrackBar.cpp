#include "rows/SelTrackBar.h"

#include <QProxyStyle>
#include <QStyleOptionSlider>
#include <QStylePainter>
#include <QWheelEvent>

#include <algorithm>

namespace {

// The thumb is 15 px long whatever the platform style prefers.
class TTrackBarStyle : public QProxyStyle {
public:
    int pixelMetric(PixelMetric metric, const QStyleOption* option, const QWidget* widget) const override
    {
        if (metric == PM_SliderLength)
            return 15;
        return QProxyStyle::pixelMetric(metric, option, widget);
    }
};

} // namespace

TSelTrackBar::TSelTrackBar(QWidget* parent)
    : QSlider(Qt::Horizontal, parent)
{
    auto* trackStyle = new TTrackBarStyle;
    trackStyle->setParent(this);
    setStyle(trackStyle);
}

void TSelTrackBar::setSelStart(int value)
{
    if (selStart_ == value)
        return;
    selStart_ = value;
    update();
}

void TSelTrackBar::setSelEnd(int value)
{
    if (selEnd_ == value)
        return;
    selEnd_ = value;
    update();
}

const QColor TSelTrackBar::kHotColor(230, 60, 0);
const QColor TSelTrackBar::kPeakColor(40, 40, 40);

void TSelTrackBar::setHot(bool hot)
{
    if (hot_ == hot)
        return;
    hot_ = hot;
    update();
}

void TSelTrackBar::setPeak(int value)
{
    if (peak_ == value)
        return;
    peak_ = value;
    update();
}

int TSelTrackBar::CentreOf(int value) const
{
    QStyleOptionSlider opt;
    initStyleOption(&opt);
    const QRect groove = style()->subControlRect(QStyle::CC_Slider, &opt, QStyle::SC_SliderGroove, this);
    const QRect handle = style()->subControlRect(QStyle::CC_Slider, &opt, QStyle::SC_SliderHandle, this);
    // Same arithmetic the slider uses to place its thumb, so the band ends
    // under the thumb's centre when level and threshold are equal.
    const int length = handle.width();
    const int span = std::max(0, groove.width() - length);
    return groove.x() + length / 2
        + QStyle::sliderPositionFromValue(minimum(), maximum(), std::clamp(value, minimum(), maximum()), span,
                                          opt.upsideDown);
}

QRect TSelTrackBar::bandRect() const
{
    const int from = std::clamp(selStart_, minimum(), maximum());
    const int to = std::clamp(selEnd_, minimum(), maximum());
    if (to <= from)
        return {};
    QStyleOptionSlider opt;
    initStyleOption(&opt);
    const QRect groove = style()->subControlRect(QStyle::CC_Slider, &opt, QStyle::SC_SliderGroove, this);
    const int x0 = CentreOf(from);
    const int x1 = CentreOf(to);
    const int height = 6;
    const int top = groove.center().y() - height / 2 + 1;
    return QRect(QPoint(std::min(x0, x1), top), QPoint(std::max(x0, x1), top + height - 1));
}

QRect TSelTrackBar::peakRect() const
{
    // Only where the band has fallen back from it.
    if (peak_ <= minimum() || peak_ > maximum() || peak_ <= selEnd_)
        return {};
    QStyleOptionSlider opt;
    initStyleOption(&opt);
    const QRect groove = style()->subControlRect(QStyle::CC_Slider, &opt, QStyle::SC_SliderGroove, this);
    const int height = 10;
    const int top = groove.center().y() - height / 2 + 1;
    return QRect(CentreOf(peak_) - 1, top, 2, height);
}

void TSelTrackBar::paintEvent(QPaintEvent*)
{
    QStylePainter painter(this);
    QStyleOptionSlider opt;
    initStyleOption(&opt);

    // Some styles fill the track up to the thumb; here the track belongs to
    // the level band, so the groove is drawn as if the thumb were at the
    // left end.
    QStyleOptionSlider grooveOpt = opt;
    grooveOpt.subControls = QStyle::SC_SliderGroove;
    if (tickPosition() != NoTicks)
        grooveOpt.subControls |= QStyle::SC_SliderTickmarks;
    grooveOpt.sliderPosition = grooveOpt.upsideDown ? maximum() : minimum();
    grooveOpt.sliderValue = grooveOpt.sliderPosition;
    painter.drawComplexControl(QStyle::CC_Slider, grooveOpt);

    const QRect band = bandRect();
    if (!band.isEmpty())
        painter.fillRect(band, hot_ ? kHotColor : palette().color(QPalette::Active, QPalette::Highlight));
    const QRect mark = peakRect();
    if (!mark.isEmpty())
        painter.fillRect(mark, kPeakColor);

    opt.subControls = QStyle::SC_SliderHandle;
    painter.drawComplexControl(QStyle::CC_Slider, opt);
}

void TSelTrackBar::wheelEvent(QWheelEvent* event)
{
    if (!hasFocus()) {
        // Ignored events travel up to the parents, and the scroll area
        // scrolls the list.
        event->ignore();
        return;
    }
    QSlider::wheelEvent(event);
}

// A horizontal slider that also shows a selection band on its track, as a
// level meter behind the threshold thumb. The wheel moves the thumb only
// while the slider has the keyboard focus; otherwise it goes on to the
// scrolling list of rows, which the sliders nearly cover.
#pragma once

#include <QColor>
#include <QSlider>

class TSelTrackBar : public QSlider {
    Q_OBJECT
public:
    explicit TSelTrackBar(QWidget* parent = nullptr);

    int selStart() const { return selStart_; }
    int selEnd() const { return selEnd_; }
    // Both redraw only when the value changes.
    void setSelStart(int value);
    void setSelEnd(int value);

    // The band in widget coordinates; empty when there is nothing to show.
    QRect bandRect() const;

    // The band's colour while the level is at or above the threshold (the
    // palette's highlight otherwise); redraws only on a change.
    void setHot(bool hot);
    bool hot() const { return hot_; }
    static const QColor kHotColor;
    static const QColor kPeakColor;
    // A thin mark at `value` (the peak held by the row); below the minimum
    // or at the band's end it is not drawn. Redraws only on a change.
    void setPeak(int value);
    int peak() const { return peak_; }
    // The mark in widget coordinates; empty when it is not drawn.
    QRect peakRect() const;

protected:
    void paintEvent(QPaintEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;

private:
    int selStart_ = 0;
    int selEnd_ = 0;
    bool hot_ = false;
    int peak_ = -1000;
    // The centre of `value` along the track, as the slider places its thumb.
    int CentreOf(int value) const;
};

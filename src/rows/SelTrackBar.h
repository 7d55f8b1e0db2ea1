// A horizontal slider that also shows a selection band on its track, as a
// level meter behind the threshold thumb. The wheel moves the thumb only
// while the slider has the keyboard focus; otherwise it goes on to the
// scrolling list of rows, which the sliders nearly cover.
#pragma once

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

protected:
    void paintEvent(QPaintEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;

private:
    int selStart_ = 0;
    int selEnd_ = 0;
};

#include "ui/Widgets.h"

#include <QApplication>
#include <QGroupBox>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QScreen>
#include <QSlider>
#include <QWidget>

QFont FormFont()
{
    QFont font = QApplication::font();
    font.setPixelSize(11);
    return font;
}

void CentreOnScreen(QWidget* window)
{
    QScreen* screen = window->screen() ? window->screen() : QGuiApplication::primaryScreen();
    if (!screen)
        return;
    QRect frame = window->frameGeometry();
    frame.moveCenter(screen->availableGeometry().center());
    window->move(frame.topLeft());
}

int RightOf(const QWidget* widget)
{
    return widget->x() + widget->width();
}

QLabel* MakeLabel(QWidget* parent, const QString& text, int left, int top)
{
    auto* label = new QLabel(parent);
    // Labels show names from the settings file, remote clients and the
    // sound system; rich text there could make the main thread load files.
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    label->move(left, top);
    label->adjustSize();
    return label;
}

QLineEdit* MakeEdit(QWidget* parent, const QRect& bounds)
{
    auto* edit = new QLineEdit(parent);
    edit->setGeometry(bounds);
    return edit;
}

QSlider* MakeTrackBar(QWidget* parent, const QRect& bounds, int minimum, int maximum, int tickInterval)
{
    auto* slider = new QSlider(Qt::Horizontal, parent);
    slider->setGeometry(bounds);
    slider->setRange(minimum, maximum);
    slider->setTickPosition(QSlider::TicksBelow);
    slider->setTickInterval(tickInterval);
    slider->setPageStep(2);
    return slider;
}

QString RateText(int hertz)
{
    return QString::number(hertz) + QStringLiteral(" Гц");
}

QString DecimalCommaText(double value, int decimals)
{
    QString text = QString::number(value, 'f', decimals);
    text.replace(QLatin1Char('.'), QLatin1Char(','));
    return text;
}

QLocale ProgramLocale()
{
    QLocale locale(QLocale::Russian, QLocale::Russia);
    locale.setNumberOptions(QLocale::OmitGroupSeparator);
    return locale;
}

int GroupContentTop(const QGroupBox* group)
{
    // The style keeps the title and the frame out of the contents rectangle;
    // two pixels more keep a control's edge off the frame line.
    group->ensurePolished();
    return group->contentsRect().top() + 2;
}

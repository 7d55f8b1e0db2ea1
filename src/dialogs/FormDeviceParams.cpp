#include "dialogs/FormDeviceParams.h"

#include "dialogs/DialogForm.h"

#include "config/Conf.h"

#include <QApplication>
#include <QComboBox>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QShowEvent>
#include <QSlider>

#include <algorithm>

namespace {

int RightOf(const QWidget* widget)
{
    return widget->x() + widget->width();
}

QLabel* MakeLabel(QWidget* parent, const QString& text, int left, int top)
{
    auto* label = new QLabel(text, parent);
    label->move(left, top);
    label->adjustSize();
    return label;
}

QSlider* MakeGainSlider(QWidget* parent, int left, int top)
{
    auto* slider = new QSlider(Qt::Horizontal, parent);
    slider->setGeometry(left, top, 185, 29);
    slider->setRange(0, 20);
    slider->setSingleStep(1);
    slider->setPageStep(2);
    slider->setTickInterval(1);
    slider->setTickPosition(QSlider::TicksBelow);
    return slider;
}

} // namespace

TFormDeviceParams::TFormDeviceParams(QWidget* owner) : QDialog(owner)
{
    const QFont formFont = FormFont();
    setFont(formFont);
    setWindowTitle(QStringLiteral("Параметры устройства ввода"));
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);

    GroupBox1 = new QGroupBox(this);
    LabelSampleRate = MakeLabel(GroupBox1, QStringLiteral("Частота дискретизации:"), 8, 24);

    // The layout was drawn for a narrower font: where a text would run into
    // the control after it, that control (and what follows it on the line)
    // moves right, and the frames and the dialog grow by as much, no more.
    const int rateShift = std::max(0, RightOf(LabelSampleRate) + 4 - 140);
    comboBoxSampleRate = new QComboBox(GroupBox1);
    comboBoxSampleRate->setEditable(false);
    comboBoxSampleRate->addItems({QStringLiteral("11025"), QStringLiteral("22050")});
    comboBoxSampleRate->setGeometry(140 + rateShift, 20, 65, 21);

    QPalette warnPalette = palette();
    warnPalette.setColor(QPalette::WindowText, Qt::red);
    LabelSRWarn1 = MakeLabel(GroupBox1, QStringLiteral("Для записи речи достаточно"), 212 + rateShift, 16);
    LabelSRWarn1->setPalette(warnPalette);
    LabelSRWarn2 = MakeLabel(GroupBox1, QStringLiteral("частоты 11025 !"), 212 + rateShift, 32);
    LabelSRWarn2->setPalette(warnPalette);

    GroupBox2 = new QGroupBox(QStringLiteral("Дополнительное усиление (программное)"), GroupBox1);
    Label1 = MakeLabel(GroupBox2, QStringLiteral("Левый:"), 8, 24);
    Label2 = MakeLabel(GroupBox2, QStringLiteral("Правый:"), 8, 52);
    const int gainShift = std::max(0, std::max(RightOf(Label1), RightOf(Label2)) + 4 - 52);
    trackBarGainL = MakeGainSlider(GroupBox2, 52 + gainShift, 20);
    LabelGainL = MakeLabel(GroupBox2, QStringLiteral("20 dB"), 244 + gainShift, 24);
    trackBarGainR = MakeGainSlider(GroupBox2, 52 + gainShift, 48);
    LabelGainR = MakeLabel(GroupBox2, QStringLiteral("20 dB"), 244 + gainShift, 52);

    const int gainWidth = std::max(309, RightOf(LabelGainL) + 8);
    GroupBox2->setGeometry(12, 48, gainWidth, 85);
    const int frameWidth = std::max({369, RightOf(LabelSRWarn1) + 4, RightOf(LabelSRWarn2) + 4, RightOf(GroupBox2) + 4});
    GroupBox1->setGeometry(4, 4, frameWidth, 153);
    setFixedSize(378 + frameWidth - 369, 197);
    const int centreShift = (frameWidth - 369) / 2; // the buttons stay centred

    ButtonOk = new QPushButton(QStringLiteral("OK"), this);
    ButtonOk->setGeometry(88 + centreShift, 172, 75, 21);

    ButtonCancel = new QPushButton(QStringLiteral("Отмена"), this);
    ButtonCancel->setGeometry(212 + centreShift, 172, 75, 21);

    setTabOrder(ButtonOk, comboBoxSampleRate);
    setTabOrder(comboBoxSampleRate, trackBarGainL);
    setTabOrder(trackBarGainL, trackBarGainR);
    setTabOrder(trackBarGainR, ButtonCancel);

    connect(comboBoxSampleRate, &QComboBox::currentIndexChanged, this, &TFormDeviceParams::comboBoxSampleRateChange);
    connect(trackBarGainL, &QSlider::valueChanged, this, &TFormDeviceParams::trackBarGainLChange);
    connect(trackBarGainR, &QSlider::valueChanged, this, &TFormDeviceParams::trackBarGainRChange);
    connect(ButtonOk, &QPushButton::clicked, this, &TFormDeviceParams::ButtonOkClick);
    connect(ButtonCancel, &QPushButton::clicked, this, &QDialog::reject);
    trackBarGainLChange();
    trackBarGainRChange();
}

void TFormDeviceParams::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    if (event->spontaneous())
        return;
    CentreOnScreen(this);
    ButtonOk->setFocus();
    FormShow();
}

void TFormDeviceParams::keyPressEvent(QKeyEvent* event)
{
    // Only the buttons and the close box end this dialog.
    if (event->key() == Qt::Key_Escape) {
        event->accept();
        return;
    }
    QDialog::keyPressEvent(event);
}

void TFormDeviceParams::FormShow()
{
    if (!confDevice)
        return;
    GroupBox1->setTitle(QString::fromStdString(confDevice->name));
    comboBoxSampleRate->setCurrentIndex(comboBoxSampleRate->findText(QString::number(confDevice->sampleRate)));
    // The sliders hold an out-of-range gain at the nearer end.
    trackBarGainL->setValue(confDevice->gainL);
    trackBarGainR->setValue(confDevice->gainR);
    trackBarGainLChange();
    trackBarGainRChange();
    comboBoxSampleRateChange();
}

void TFormDeviceParams::comboBoxSampleRateChange()
{
    const bool aboveSpeechRate = comboBoxSampleRate->currentIndex() > 0;
    LabelSRWarn1->setVisible(aboveSpeechRate);
    LabelSRWarn2->setVisible(aboveSpeechRate);
}

void TFormDeviceParams::trackBarGainLChange()
{
    LabelGainL->setText(QString::number(trackBarGainL->value()) + QStringLiteral(" dB"));
    LabelGainL->adjustSize();
}

void TFormDeviceParams::trackBarGainRChange()
{
    LabelGainR->setText(QString::number(trackBarGainR->value()) + QStringLiteral(" dB"));
    LabelGainR->adjustSize();
}

void TFormDeviceParams::ButtonOkClick()
{
    if (confDevice) {
        // With no rate picked (a rate the list does not offer came from the
        // file) the device keeps the rate it has.
        if (comboBoxSampleRate->currentIndex() >= 0)
            confDevice->sampleRate = comboBoxSampleRate->currentText().toInt();
        confDevice->gainL = trackBarGainL->value();
        confDevice->gainR = trackBarGainR->value();
    }
    accept();
}

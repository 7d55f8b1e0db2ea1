#include "dialogs/FormDeviceParams.h"

#include "dialogs/DialogForm.h"

#include "config/Conf.h"
#include "ui/ErrorBox.h"

#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QSlider>

#include <algorithm>

namespace {

QSlider* MakeGainSlider(QWidget* parent, int left, int top)
{
    return MakeTrackBar(parent, QRect(left, top, 185, 29), 0, 20, 1);
}

} // namespace

TFormDeviceParams::TFormDeviceParams(QWidget* owner) : TDialogForm(owner, TEscape::Ignored)
{
    setWindowTitle(QStringLiteral("Параметры устройства ввода"));
    setWindowFlags(kSettingsDialogFlags);

    // Titled with the device's name when shown; the rows start below the
    // title, which Qt draws above the frame line.
    GroupBoxDevice = new QGroupBox(QStringLiteral(" "), this);
    const int down = std::max(0, GroupContentTop(GroupBoxDevice) - 16);
    LabelSampleRate = MakeLabel(GroupBoxDevice, QStringLiteral("Частота дискретизации:"), 8, 24 + down);

    // The layout was drawn for a narrower font: where a text would run into
    // the control after it, that control (and what follows it on the line)
    // moves right, and the frames and the dialog grow by as much, no more.
    const int rateShift = std::max(0, RightOf(LabelSampleRate) + 4 - 140);
    comboBoxSampleRate = new QComboBox(GroupBoxDevice);
    comboBoxSampleRate->setEditable(false);
    comboBoxSampleRate->addItems({QStringLiteral("11025"), QStringLiteral("22050")});
    comboBoxSampleRate->setGeometry(140 + rateShift, 20 + down, 65, 21);
    // The list holds bare numbers; the unit stands after it.
    LabelRateUnit = MakeLabel(GroupBoxDevice, QStringLiteral("Гц"), RightOf(comboBoxSampleRate) + 4, 24 + down);
    const int warnLeft = std::max(212 + rateShift, RightOf(LabelRateUnit) + 8);

    QPalette warnPalette = palette();
    warnPalette.setColor(QPalette::WindowText, Qt::red);
    LabelSRWarn1 = MakeLabel(GroupBoxDevice, QStringLiteral("Для записи речи достаточно"), warnLeft, 16 + down);
    LabelSRWarn1->setPalette(warnPalette);
    LabelSRWarn2 = MakeLabel(GroupBoxDevice, QStringLiteral("частоты 11025 !"), warnLeft,
                             LabelSRWarn1->geometry().bottom() + 1);
    LabelSRWarn2->setPalette(warnPalette);

    GroupBoxGain = new QGroupBox(QStringLiteral("Дополнительное усиление (программное)"), GroupBoxDevice);
    const int gainDown = std::max(0, GroupContentTop(GroupBoxGain) - 20);
    const QLabel* leftCaption = MakeLabel(GroupBoxGain, QStringLiteral("Левый:"), 8, 24 + gainDown);
    // A row lower than drawn, so that the sliders do not overlap.
    const QLabel* rightCaption = MakeLabel(GroupBoxGain, QStringLiteral("Правый:"), 8, 53 + gainDown);
    const int gainShift = std::max(0, std::max(RightOf(leftCaption), RightOf(rightCaption)) + 4 - 52);
    trackBarGainL = MakeGainSlider(GroupBoxGain, 52 + gainShift, 20 + gainDown);
    LabelGainL = MakeLabel(GroupBoxGain, QStringLiteral("20 dB"), 244 + gainShift, 24 + gainDown);
    trackBarGainR = MakeGainSlider(GroupBoxGain, 52 + gainShift, 49 + gainDown);
    LabelGainR = MakeLabel(GroupBoxGain, QStringLiteral("20 dB"), 244 + gainShift, 53 + gainDown);

    const int gainWidth = std::max(309, RightOf(LabelGainL) + 8);
    GroupBoxGain->setGeometry(12, 48 + down, gainWidth, 86 + gainDown);
    const int frameWidth =
        std::max({369, RightOf(LabelSRWarn1) + 4, RightOf(LabelSRWarn2) + 4, RightOf(GroupBoxGain) + 4});
    const int frameHeight = 154 + down + gainDown;
    GroupBoxDevice->setGeometry(4, 4, frameWidth, frameHeight);
    const int buttonsTop = 172 + frameHeight - 154;
    setFixedSize(378 + frameWidth - 369, buttonsTop + 25);
    const int centreShift = (frameWidth - 369) / 2; // the buttons stay centred

    ButtonOk = new QPushButton(QStringLiteral("OK"), this);
    ButtonOk->setGeometry(88 + centreShift, buttonsTop, 75, 21);

    ButtonCancel = new QPushButton(QStringLiteral("Отмена"), this);
    ButtonCancel->setGeometry(212 + centreShift, buttonsTop, 75, 21);

    setTabOrder(ButtonOk, comboBoxSampleRate);
    setTabOrder(comboBoxSampleRate, trackBarGainL);
    setTabOrder(trackBarGainL, trackBarGainR);
    setTabOrder(trackBarGainR, ButtonCancel);
    firstFocus = ButtonOk;

    ConnectGuarded(comboBoxSampleRate, &QComboBox::currentIndexChanged, this,
                   &TFormDeviceParams::comboBoxSampleRateChange);
    ConnectGuarded(trackBarGainL, &QSlider::valueChanged, this, &TFormDeviceParams::trackBarGainLChange);
    ConnectGuarded(trackBarGainR, &QSlider::valueChanged, this, &TFormDeviceParams::trackBarGainRChange);
    ConnectGuarded(ButtonOk, &QPushButton::clicked, this, &TFormDeviceParams::ButtonOkClick);
    connect(ButtonCancel, &QPushButton::clicked, this, &QDialog::reject);
    trackBarGainLChange();
    trackBarGainRChange();
}

void TFormDeviceParams::FormShow()
{
    if (!confDevice)
        return;
    GroupBoxDevice->setTitle(QString::fromStdString(confDevice->name));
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

#include "dialogs/FormChannelParams.h"

#include "dialogs/DialogForm.h"

#include "capture/RecDevices.h"
#include "config/Conf.h"
#include "platform/NamedLock.h"
#include "recording/Mp3Encoder.h"
#include "recording/RecChannel.h"
#include "shell/ErrorBox.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QMessageBox>
#include <QPushButton>
#include <QSlider>

#include <algorithm>

namespace {

constexpr int kNameMaxLength = 16;

QSlider* MakeTimingBar(QWidget* parent, int top, int minimum, int maximum, int tickInterval, const QString& hint)
{
    QSlider* slider = MakeTrackBar(parent, QRect(148, top, 300, 29), minimum, maximum, tickInterval);
    slider->setToolTip(hint);
    return slider;
}

QComboBox* MakeDropDown(QWidget* parent, const QRect& bounds)
{
    auto* combo = new QComboBox(parent);
    combo->setGeometry(bounds);
    return combo;
}

} // namespace

TFormChannelParams::TFormChannelParams(QWidget* owner)
    : QDialog(owner)
{
    setWindowTitle(QStringLiteral("Параметры канала записи"));
    const QFont formFont = FormFont();
    setFont(formFont);
    // The classic arrangement, with its columns set for the Linux UI font
    // (wider than the one the form was first drawn for) and the contents of
    // each group below its title, which Qt draws above the frame rather than
    // on it; so the form is a little larger than 485 x 372.
    setFixedSize(522, 390);

    MakeLabel(this, QStringLiteral("Канал:"), 4, 8);
    EditName = MakeEdit(this, QRect(46, 4, 121, 21));
    EditName->setMaxLength(kNameMaxLength);
    EditName->setToolTip(QStringLiteral("Название канала, например тип источника сигнала или название приёмника"));

    GroupBoxDevice = new QGroupBox(QStringLiteral("Устройство ввода"), this);
    GroupBoxDevice->setGeometry(172, 0, 346, 73);
    GroupBoxTiming = new QGroupBox(QStringLiteral("Временные параметры"), this);
    GroupBoxTiming->setGeometry(4, 76, 514, 165);
    GroupBoxFiles = new QGroupBox(QStringLiteral("Файлы"), this);
    GroupBoxFiles->setGeometry(4, 244, 514, 117);

    ButtonOk = new QPushButton(QStringLiteral("OK"), this);
    ButtonOk->setGeometry(178, 367, 75, 21);
    ButtonDel = new QPushButton(QStringLiteral("Удалить канал"), this);
    ButtonDel->setGeometry(414, 367, 104, 21);
    ButtonDel->setAutoDefault(false);
    ButtonCancel = new QPushButton(QStringLiteral("Отмена"), this);
    ButtonCancel->setGeometry(266, 367, 75, 21);
    ButtonCancel->setAutoDefault(false);

    // Input device.
    MakeLabel(GroupBoxDevice, QStringLiteral("Устройство:"), 6, 24);
    ComboBoxDevice = MakeDropDown(GroupBoxDevice, QRect(90, 20, 248, 21));
    ComboBoxDevice->setToolTip(QStringLiteral("Устройство из списка выбранных для работы в программе"));
    MakeLabel(GroupBoxDevice, QStringLiteral("Стереоканал:"), 6, 48);
    ComboBoxStereoChan = MakeDropDown(GroupBoxDevice, QRect(90, 44, 58, 21));
    ComboBoxStereoChan->addItems({QStringLiteral("Лев"), QStringLiteral("Прав")});
    const QLabel* sampleRateCaption = MakeLabel(GroupBoxDevice, QStringLiteral("Частота дискретизации:"), 154, 48);
    LabelSampleRate = MakeLabel(GroupBoxDevice, QString(), RightOf(sampleRateCaption) + 4, 48);
    LabelSampleRate->resize(38, sampleRateCaption->height());

    // Timing.
    MakeLabel(GroupBoxTiming, QStringLiteral("Время измерения"), 6, 17);
    MakeLabel(GroupBoxTiming, QStringLiteral("уровня"), 6, 30);
    TrackBarTimeOn = MakeTimingBar(GroupBoxTiming, 18, 1, 6, 1,
                                  QStringLiteral("Сколько времени уровень сигнала должен быть больше "
                                                 "установленного порога для начала записи в файл"));
    TrackBarTimeOn->setPageStep(1);
    LabelTimeOn = MakeLabel(GroupBoxTiming, QString(), 454, 22);

    MakeLabel(GroupBoxTiming, QStringLiteral("Задержка отключения"), 6, 51);
    MakeLabel(GroupBoxTiming, QStringLiteral("записи"), 6, 64);
    TrackBarTimeOff = MakeTimingBar(GroupBoxTiming, 52, 1, 100, 2,
                                   QStringLiteral("Сколько времени уровень сигнала должен быть меньше "
                                                  "установленного порога для прекращения записи в файл"));
    LabelTimeOff = MakeLabel(GroupBoxTiming, QString(), 454, 56);

    const QLabel* preRecCaption = MakeLabel(GroupBoxTiming, QStringLiteral("Время предзаписи"), 6, 88);
    TrackBarPreRec = MakeTimingBar(GroupBoxTiming, 84, 0, 50, 1,
                                  QStringLiteral("Сколько времени звука перед моментом начала записи помещать в файл"));
    TrackBarPreRec->setPageStep(1);
    LabelPreRec = MakeLabel(GroupBoxTiming, QString(), 454, 88);

    MakeLabel(GroupBoxTiming, QStringLiteral("Минимальная продолж"), 6, 115);
    MakeLabel(GroupBoxTiming, QStringLiteral("записи"), 6, 128);
    TrackBarMinDur = MakeTimingBar(GroupBoxTiming, 116, 0, 100, 2,
                                  QStringLiteral("Если продолжительность записи будет меньше этого значения, "
                                                 "то запись будет удалена"));
    TrackBarMinDur->setSingleStep(2);
    TrackBarMinDur->setPageStep(1);
    LabelMinDur = MakeLabel(GroupBoxTiming, QString(), 454, 120);
    for (QLabel* label : {LabelTimeOn, LabelTimeOff, LabelPreRec, LabelMinDur})
        label->resize(54, preRecCaption->height());

    checkBoxRemoveSilence = new QCheckBox(QStringLiteral("Не записывать тишину в конце записи"), GroupBoxTiming);
    checkBoxRemoveSilence->setGeometry(6, 142, 250, 17);
    checkBoxRemoveSilence->setLayoutDirection(Qt::RightToLeft); // caption on the left
    checkBoxRemoveSilence->setToolTip(QStringLiteral("В результате задержки отключения записи в конце каждого "
                                                     "файла появляется тишина. Можно её не записывать."));

    // Files.
    MakeLabel(GroupBoxFiles, QStringLiteral("Формат записи:"), 6, 22);
    ComboBoxRecMode = MakeDropDown(GroupBoxFiles, QRect(114, 18, 69, 21));
    ComboBoxRecMode->addItems({QStringLiteral("WAV"), QStringLiteral("MP3")});
    LabelMp3BitRate = MakeLabel(GroupBoxFiles, QStringLiteral("MP3 BitRate:"), 196, 22);
    ComboBoxBitRate = MakeDropDown(GroupBoxFiles, QRect(270, 18, 56, 21));
    for (int rate : {8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160})
        ComboBoxBitRate->addItem(QString::number(rate));
    MakeLabel(GroupBoxFiles, QStringLiteral("Путь к файлам:"), 6, 46);
    EditPath = MakeEdit(GroupBoxFiles, QRect(114, 42, 392, 21));
    EditPath->setToolTip(QStringLiteral("Папка для хранения файлов с записями этого канала. "
                                        "Желательно указывать полный путь."));
    MakeLabel(GroupBoxFiles, QStringLiteral("Префикс файлов:"), 6, 70);
    EditPrefix = MakeEdit(GroupBoxFiles, QRect(114, 66, 141, 21));
    CheckBoxAddDate = new QCheckBox(QStringLiteral("Добавлять дату в имя файла"), GroupBoxFiles);
    CheckBoxAddDate->setGeometry(282, 68, 200, 17);
    MakeLabel(GroupBoxFiles, QStringLiteral("Суффикс файлов:"), 6, 94);
    EditSuffix = MakeEdit(GroupBoxFiles, QRect(114, 90, 141, 21));

    // Nothing is selected until the form is shown.
    for (QComboBox* combo : {ComboBoxDevice, ComboBoxStereoChan, ComboBoxRecMode, ComboBoxBitRate})
        combo->setCurrentIndex(-1);

    setTabOrder(ButtonOk, EditName);
    setTabOrder(EditName, ButtonDel);
    setTabOrder(ButtonDel, ButtonCancel);
    setTabOrder(ButtonCancel, ComboBoxDevice);
    setTabOrder(ComboBoxDevice, ComboBoxStereoChan);
    setTabOrder(ComboBoxStereoChan, ComboBoxRecMode);
    setTabOrder(ComboBoxRecMode, EditPath);
    setTabOrder(EditPath, ComboBoxBitRate);
    setTabOrder(ComboBoxBitRate, EditPrefix);
    setTabOrder(EditPrefix, CheckBoxAddDate);
    setTabOrder(CheckBoxAddDate, EditSuffix);
    setTabOrder(EditSuffix, TrackBarTimeOff);
    setTabOrder(TrackBarTimeOff, TrackBarPreRec);
    setTabOrder(TrackBarPreRec, TrackBarMinDur);
    setTabOrder(TrackBarMinDur, checkBoxRemoveSilence);
    setTabOrder(checkBoxRemoveSilence, TrackBarTimeOn);
    ButtonOk->setFocus();

    // ComboBox OnChange follows the user's choice only; the form sets its
    // selections itself without running the handlers.
    ConnectGuarded(ComboBoxDevice, &QComboBox::activated, this, &TFormChannelParams::ComboBoxDeviceChange);
    ConnectGuarded(ComboBoxRecMode, &QComboBox::activated, this, &TFormChannelParams::ComboBoxRecModeChange);
    ConnectGuarded(TrackBarTimeOn, &QSlider::valueChanged, this, &TFormChannelParams::TrackBarTimeOnChange);
    ConnectGuarded(TrackBarTimeOff, &QSlider::valueChanged, this, &TFormChannelParams::TrackBarTimeOffChange);
    ConnectGuarded(TrackBarPreRec, &QSlider::valueChanged, this, &TFormChannelParams::TrackBarPreRecChange);
    ConnectGuarded(TrackBarMinDur, &QSlider::valueChanged, this, &TFormChannelParams::TrackBarMinDurChange);
    ConnectGuarded(ButtonOk, &QPushButton::clicked, this, &TFormChannelParams::ButtonOkClick);
    ConnectGuarded(ButtonDel, &QPushButton::clicked, this, &TFormChannelParams::ButtonDelClick);
    connect(ButtonCancel, &QPushButton::clicked, this, &QDialog::reject);
}

QString TFormChannelParams::SecondsText(double seconds)
{
    QString text = QString::number(seconds, 'g', 15);
    text.replace(QLatin1Char('.'), QLocale().decimalPoint());
    return text + QStringLiteral(" сек.");
}

void TFormChannelParams::showEvent(QShowEvent* event)
{
    if (!shown_) {
        shown_ = true;
        Guarded([this] { FormShow(); });
    }
    QDialog::showEvent(event);
}

void TFormChannelParams::FormShow()
{
    if (!recChannel)
        return;
    // A remote client may change the record while the dialog fills itself.
    TConfChannel record;
    {
        TLockGuard guard(Conf->confLock);
        record = *recChannel->conf;
    }
    const TConfChannel* conf = &record;
    const QString name = QString::fromStdString(conf->name);
    // A longer name kept in the settings file is shown whole; typing is
    // limited to 16 characters.
    EditName->setMaxLength(std::max<int>(kNameMaxLength, static_cast<int>(name.size())));
    EditName->setText(name);
    ComboBoxStereoChan->setCurrentIndex(conf->stereoChan < 2 ? conf->stereoChan : -1);

    ComboBoxDevice->clear();
    if (RecDevices) {
        for (int i = 0; i < RecDevices->Count(); ++i)
            ComboBoxDevice->addItem(QString::fromStdString(RecDevices->ItemAt(i)->name));
        ComboBoxDevice->setCurrentIndex(RecDevices->IndexOfName(conf->deviceName));
    } else {
        ComboBoxDevice->setCurrentIndex(-1);
    }

    TrackBarTimeOff->setValue(conf->timeOff);
    TrackBarTimeOffChange();
    TrackBarPreRec->setValue(static_cast<int>(conf->preRecTime / 100));
    TrackBarPreRecChange();
    TrackBarMinDur->setValue(static_cast<int>(std::min<uint32_t>(conf->minDuration, 1000)));
    TrackBarMinDurChange();
    TrackBarTimeOn->setMaximum(8);
    TrackBarTimeOn->setValue(conf->timeOn);
    TrackBarTimeOnChange();

    checkBoxRemoveSilence->setChecked(conf->removeSilence);
    EditPath->setText(QString::fromStdString(conf->path));
    EditPrefix->setText(QString::fromStdString(conf->prefix));
    EditSuffix->setText(QString::fromStdString(conf->suffix));
    CheckBoxAddDate->setChecked(conf->addDate);

    ComboBoxRecMode->setCurrentIndex(conf->recMode < 2 ? conf->recMode : -1);
    ComboBoxRecModeChange();
    ComboBoxBitRate->setCurrentIndex(ComboBoxBitRate->findText(QString::number(conf->mp3BitRate)));

    const int device = ComboBoxDevice->currentIndex();
    LabelSampleRate->setText(device >= 0 ? QString::number(RecDevices->ItemAt(device)->sampleRate) : QString());
}

void TFormChannelParams::ComboBoxDeviceChange()
{
    const int device = ComboBoxDevice->currentIndex();
    if (device >= 0 && RecDevices && device < RecDevices->Count())
        LabelSampleRate->setText(QString::number(RecDevices->ItemAt(device)->sampleRate));
}

void TFormChannelParams::ComboBoxRecModeChange()
{
    const bool mp3 = ComboBoxRecMode->currentIndex() != 0;
    ComboBoxBitRate->setEnabled(mp3);
    LabelMp3BitRate->setEnabled(mp3);
}

namespace {

double BlockSeconds(const TRecChannel* recChannel, int blocks)
{
    const uint32_t blockMs = recChannel && recChannel->conf ? recChannel->conf->blockMs : 250;
    return static_cast<double>(blockMs) * blocks / 1000.0;
}

} // namespace

void TFormChannelParams::TrackBarTimeOnChange()
{
    LabelTimeOn->setText(SecondsText(BlockSeconds(recChannel, TrackBarTimeOn->value())));
}

void TFormChannelParams::TrackBarTimeOffChange()
{
    LabelTimeOff->setText(SecondsText(BlockSeconds(recChannel, TrackBarTimeOff->value())));
}

void TFormChannelParams::TrackBarPreRecChange()
{
    LabelPreRec->setText(SecondsText(TrackBarPreRec->value() / 10.0));
}

void TFormChannelParams::TrackBarMinDurChange()
{
    LabelMinDur->setText(SecondsText(TrackBarMinDur->value() / 10.0));
}

void TFormChannelParams::ButtonOkClick()
{
    if (EditName->text().isEmpty()) {
        ShowErrorMessage(this, QStringLiteral("Название канала не может быть пустым"));
        return;
    }
    if (EditPath->text().isEmpty()) {
        ShowErrorMessage(this, QStringLiteral("Путь к файлам не может быть пустым"));
        return;
    }
    // A "/" would lead the recordings out of the channel's folder.
    if (EditPrefix->text().contains(QLatin1Char('/'))) {
        ShowErrorMessage(this, QStringLiteral("Префикс имени файла не может содержать символ \"/\""));
        return;
    }
    if (EditSuffix->text().contains(QLatin1Char('/'))) {
        ShowErrorMessage(this, QStringLiteral("Суффикс имени файла не может содержать символ \"/\""));
        return;
    }
    // Refused before anything is touched: the bit rate can only be unset
    // when the stored one is not a listed rate.
    if (ComboBoxBitRate->currentIndex() < 0) {
        ShowErrorMessage(this, QStringLiteral("Не выбран битрейт MP3"));
        return;
    }

    // An MP3 bit rate that the device's rate cannot carry would be written
    // at another one.
    const int device = ComboBoxDevice->currentIndex();
    if (ComboBoxRecMode->currentIndex() == 1 && RecDevices && device >= 0 && device < RecDevices->Count()) {
        const int32_t rate = RecDevices->ItemAt(device)->sampleRate;
        const int32_t bitRate = ComboBoxBitRate->currentText().toInt();
        if (TMp3Encoder::WrittenBitRate(bitRate, rate) != bitRate) {
            ShowErrorMessage(this, QStringLiteral("Битрейт MP3 %1 кбит/с невозможен при частоте %2 Гц")
                                       .arg(bitRate)
                                       .arg(rate));
            return;
        }
    }

    {
        TLockGuard guard(Conf->confLock);
        recChannel->voxEnabled = false;
        recChannel->manualRec = false;
        recChannel->StopRecording();
    }
    {
        TLockGuard guard(Conf->confLock);
        TConfChannel* conf = recChannel->conf;
        conf->name = EditName->text().toStdString();
        if (ComboBoxStereoChan->currentIndex() >= 0)
            conf->stereoChan = static_cast<uint8_t>(ComboBoxStereoChan->currentIndex());
        conf->info = " ";
        conf->deviceName = ComboBoxDevice->currentIndex() >= 0 ? ComboBoxDevice->currentText().toStdString()
                                                                : std::string();
        conf->path = EditPath->text().toStdString();
        conf->prefix = EditPrefix->text().toStdString();
        conf->suffix = EditSuffix->text().toStdString();
        conf->addDate = CheckBoxAddDate->isChecked();
        conf->timeOff = TrackBarTimeOff->value();
        conf->timeOn = TrackBarTimeOn->value();
        conf->preRecTime = static_cast<uint32_t>(TrackBarPreRec->value()) * 100;
        conf->minDuration = static_cast<uint32_t>(TrackBarMinDur->value());
        conf->removeSilence = checkBoxRemoveSilence->isChecked();
        if (ComboBoxRecMode->currentIndex() >= 0)
            conf->recMode = static_cast<uint8_t>(ComboBoxRecMode->currentIndex());
        conf->mp3BitRate = static_cast<uint16_t>(ComboBoxBitRate->currentText().toInt());
        Conf->SaveSettings();
    }
    {
        TLockGuard guard(Conf->confLock);
        recChannel->Bind();
    }
    accept();
}

void TFormChannelParams::ButtonDelClick()
{
    std::string name;
    {
        TLockGuard guard(Conf->confLock);
        name = recChannel->conf->name;
    }
    // The name may come from a remote client: shown as the text it is.
    QMessageBox box(QMessageBox::Question, QApplication::applicationDisplayName(),
                    QStringLiteral("Удалить канал \"") + QString::fromStdString(name) + QStringLiteral("\""),
                    QMessageBox::Yes | QMessageBox::No, this);
    box.setTextFormat(Qt::PlainText);
    box.setDefaultButton(QMessageBox::Yes);
    if (box.exec() == QMessageBox::Yes)
        recChannel->deleteRequested = true;
    accept();
}

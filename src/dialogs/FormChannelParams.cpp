#include "dialogs/FormChannelParams.h"

#include "dialogs/DialogForm.h"

#include "capture/RecDevices.h"
#include "config/Conf.h"
#include "platform/NamedLock.h"
#include "recording/Mp3Encoder.h"
#include "recording/RecChannel.h"
#include "ui/ErrorBox.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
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
constexpr int kFieldHeight = 21;
constexpr int kRowPitch = 24;
constexpr int kMargin = 6;

QComboBox* MakeDropDown(QWidget* parent, const QRect& bounds)
{
    auto* combo = new QComboBox(parent);
    combo->setGeometry(bounds);
    return combo;
}

} // namespace

TFormChannelParams::TFormChannelParams(QWidget* owner)
    : TDialogForm(owner)
{
    setWindowTitle(QStringLiteral("Параметры канала записи"));

    // The classic arrangement, measured out in the UI font: columns start
    // where their captions end, each group's rows start below its title
    // (which Qt draws above the frame line, not on it), and the form is as
    // large as that needs, never smaller than 485 wide.
    const QLabel* nameCaption = MakeLabel(this, QStringLiteral("Канал:"), 4, 8);
    EditName = MakeEdit(this, QRect(std::max(44, RightOf(nameCaption) + 4), 4, 121, kFieldHeight));
    EditName->setMaxLength(kNameMaxLength);
    EditName->setToolTip(QStringLiteral("Название канала, например тип источника сигнала или название приёмника"));

    // Input device.
    GroupBoxDevice = new QGroupBox(QStringLiteral("Устройство ввода"), this);
    GroupBoxDevice->move(RightOf(EditName) + 6, 0);
    int top = GroupContentTop(GroupBoxDevice);
    const QLabel* deviceCaption = MakeLabel(GroupBoxDevice, QStringLiteral("Устройство:"), 4, top + 3);
    const QLabel* sideCaption = MakeLabel(GroupBoxDevice, QStringLiteral("Стереоканал:"), 4, top + 26);
    const int deviceColumn = std::max(78, std::max(RightOf(deviceCaption), RightOf(sideCaption)) + 4);
    ComboBoxDevice = MakeDropDown(GroupBoxDevice, QRect(deviceColumn, top, 197, kFieldHeight));
    ComboBoxDevice->setToolTip(QStringLiteral("Устройство из списка выбранных для работы в программе"));
    ComboBoxStereoChan = MakeDropDown(GroupBoxDevice, QRect(deviceColumn, top + 23, 53, kFieldHeight));
    ComboBoxStereoChan->addItems({QStringLiteral("Лев"), QStringLiteral("Прав")});
    ComboBoxStereoChan->resize(std::max(53, ComboBoxStereoChan->minimumSizeHint().width()), kFieldHeight);
    const QLabel* sampleRateCaption =
        MakeLabel(GroupBoxDevice, QStringLiteral("Частота дискретизации:"), RightOf(ComboBoxStereoChan) + 5, top + 26);
    LabelSampleRate = MakeLabel(GroupBoxDevice, QString(), RightOf(sampleRateCaption) + 4, top + 26);
    LabelSampleRate->resize(fontMetrics().horizontalAdvance(QStringLiteral("00000")), sampleRateCaption->height());
    const int deviceWidth = std::max(305, RightOf(LabelSampleRate) + 4);
    ComboBoxDevice->resize(deviceWidth - 8 - deviceColumn, kFieldHeight);
    GroupBoxDevice->resize(deviceWidth, top + 23 + kFieldHeight + kMargin);

    const int formWidth = std::max(485, RightOf(GroupBoxDevice) + 4);
    const int groupWidth = formWidth - 8;

    // Timing: four sliders, each with its caption on the left and its value
    // on the right.
    GroupBoxTiming = new QGroupBox(QStringLiteral("Временные параметры"), this);
    GroupBoxTiming->move(4, GroupBoxDevice->geometry().bottom() + 4);
    top = GroupContentTop(GroupBoxTiming);
    const QStringList captions[] = {{QStringLiteral("Время измерения"), QStringLiteral("уровня")},
                                    {QStringLiteral("Задержка отключения"), QStringLiteral("записи")},
                                    {QStringLiteral("Время предзаписи")},
                                    {QStringLiteral("Минимальная продолж"), QStringLiteral("записи")}};
    const int sliderTops[] = {top, top + 34, top + 66, top + 98};
    int captionWidth = 0;
    for (int i = 0; i < 4; ++i) {
        const int lines = static_cast<int>(captions[i].size());
        for (int line = 0; line < lines; ++line) {
            QLabel* caption = MakeLabel(GroupBoxTiming, captions[i][line], kMargin, 0);
            // One line level with the thumb, two lines around it.
            caption->move(kMargin, sliderTops[i] + (lines == 1 ? 4 : line * caption->height()));
            captionWidth = std::max(captionWidth, caption->width());
        }
    }
    const int sliderLeft = std::max(130, kMargin + captionWidth + 6);
    const int valueWidth = fontMetrics().horizontalAdvance(SecondsText(22.75)) + 2;
    const int valueLeft = groupWidth - kMargin - valueWidth;
    const QRect sliderBounds(sliderLeft, 0, valueLeft - 4 - sliderLeft, 29);
    const auto timingBar = [&](int row, int minimum, int maximum, int tickInterval, const QString& hint) {
        QSlider* slider = MakeTrackBar(GroupBoxTiming, sliderBounds.translated(0, sliderTops[row]), minimum, maximum,
                                       tickInterval);
        slider->setToolTip(hint);
        return slider;
    };
    const auto valueLabel = [&](int row) {
        QLabel* label = MakeLabel(GroupBoxTiming, QString(), valueLeft, sliderTops[row] + 4);
        label->resize(valueWidth, label->height());
        return label;
    };
    TrackBarTimeOn = timingBar(0, 1, 6, 1,
                               QStringLiteral("Сколько времени уровень сигнала должен быть больше "
                                              "установленного порога для начала записи в файл"));
    TrackBarTimeOn->setPageStep(1);
    LabelTimeOn = valueLabel(0);
    TrackBarTimeOff = timingBar(1, 1, 100, 2,
                                QStringLiteral("Сколько времени уровень сигнала должен быть меньше "
                                               "установленного порога для прекращения записи в файл"));
    LabelTimeOff = valueLabel(1);
    TrackBarPreRec = timingBar(2, 0, 50, 1,
                               QStringLiteral("Сколько времени звука перед моментом начала записи помещать в файл"));
    TrackBarPreRec->setPageStep(1);
    LabelPreRec = valueLabel(2);
    TrackBarMinDur = timingBar(3, 0, 100, 2,
                               QStringLiteral("Если продолжительность записи будет меньше этого значения, "
                                              "то запись будет удалена"));
    TrackBarMinDur->setSingleStep(2);
    TrackBarMinDur->setPageStep(1);
    LabelMinDur = valueLabel(3);

    checkBoxRemoveSilence = new QCheckBox(QStringLiteral("Не записывать тишину в конце записи"), GroupBoxTiming);
    checkBoxRemoveSilence->setLayoutDirection(Qt::RightToLeft); // caption on the left
    checkBoxRemoveSilence->move(kMargin, sliderTops[3] + 29 + 1);
    checkBoxRemoveSilence->adjustSize();
    checkBoxRemoveSilence->setToolTip(QStringLiteral("В результате задержки отключения записи в конце каждого "
                                                     "файла появляется тишина. Можно её не записывать."));
    GroupBoxTiming->resize(groupWidth, checkBoxRemoveSilence->geometry().bottom() + 1 + kMargin);

    // Files: one row every 24 px, the fields in one column after the captions.
    GroupBoxFiles = new QGroupBox(QStringLiteral("Файлы"), this);
    GroupBoxFiles->move(4, GroupBoxTiming->geometry().bottom() + 4);
    top = GroupContentTop(GroupBoxFiles);
    const auto rowTop = [top](int row) { return top + row * kRowPitch; };
    const QStringList fileCaptions = {QStringLiteral("Формат записи:"), QStringLiteral("Путь к файлам:"),
                                      QStringLiteral("Папка записей:"), QStringLiteral("Префикс файлов:"),
                                      QStringLiteral("Суффикс файлов:")};
    int fieldLeft = 92;
    for (int row = 0; row < fileCaptions.size(); ++row)
        fieldLeft = std::max(fieldLeft, RightOf(MakeLabel(GroupBoxFiles, fileCaptions[row], kMargin, rowTop(row) + 4)) + 4);
    const int fieldRight = groupWidth - kMargin;

    ComboBoxRecMode = MakeDropDown(GroupBoxFiles, QRect(fieldLeft, rowTop(0), 69, kFieldHeight));
    ComboBoxRecMode->addItems({QStringLiteral("WAV"), QStringLiteral("MP3")});
    LabelMp3BitRate = MakeLabel(GroupBoxFiles, QStringLiteral("MP3 BitRate:"), RightOf(ComboBoxRecMode) + 11, rowTop(0) + 4);
    ComboBoxBitRate = MakeDropDown(GroupBoxFiles, QRect(RightOf(LabelMp3BitRate) + 4, rowTop(0), 53, kFieldHeight));
    for (int rate : {8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160})
        ComboBoxBitRate->addItem(QString::number(rate));
    ComboBoxBitRate->resize(std::max(53, ComboBoxBitRate->minimumSizeHint().width()), kFieldHeight);

    EditPath = MakeEdit(GroupBoxFiles, QRect(fieldLeft, rowTop(1), fieldRight - fieldLeft, kFieldHeight));
    EditPath->setToolTip(QStringLiteral("Папка для хранения файлов с записями этого канала. "
                                        "Желательно указывать полный путь."));
    EditFolder = MakeEdit(GroupBoxFiles, QRect(fieldLeft, rowTop(2), fieldRight - fieldLeft, kFieldHeight));
    EditFolder->setReadOnly(true);
    EditFolder->setFocusPolicy(Qt::ClickFocus); // for copying; not a stop on the way through the form
    EditFolder->setToolTip(QStringLiteral("Куда попадут сегодняшние записи. Переименование канала папку не меняет: "
                                          "она задаётся только путём к файлам."));

    // The two check boxes share a column at the right; the prefix and suffix
    // fields end before it.
    CheckBoxAddDate = new QCheckBox(QStringLiteral("Добавлять дату в имя файла"), GroupBoxFiles);
    CheckBoxAddDate->adjustSize();
    CheckBoxTags = new QCheckBox(QStringLiteral("Записывать в файл название и время"), GroupBoxFiles);
    CheckBoxTags->adjustSize();
    CheckBoxTags->setToolTip(QStringLiteral("Название канала, текст info и время начала записи в тегах файла"));
    const int checkLeft = fieldRight - std::max(CheckBoxAddDate->width(), CheckBoxTags->width());
    const int shortFieldWidth = std::min(141, checkLeft - 12 - fieldLeft);
    CheckBoxAddDate->move(checkLeft, rowTop(3) + 2);
    CheckBoxTags->move(checkLeft, rowTop(4) + 2);
    EditPrefix = MakeEdit(GroupBoxFiles, QRect(fieldLeft, rowTop(3), shortFieldWidth, kFieldHeight));
    EditSuffix = MakeEdit(GroupBoxFiles, QRect(fieldLeft, rowTop(4), shortFieldWidth, kFieldHeight));

    const QLabel* maxMinutesCaption =
        MakeLabel(GroupBoxFiles, QStringLiteral("Новый файл каждые, мин (0 — без ограничения):"), kMargin, rowTop(5) + 4);
    EditMaxFileMinutes = MakeEdit(GroupBoxFiles, QRect(RightOf(maxMinutesCaption) + 4, rowTop(5), 50, kFieldHeight));
    EditMaxFileMinutes->setToolTip(QStringLiteral("Длинная запись продолжается в новом файле через столько минут"));
    GroupBoxFiles->resize(groupWidth, rowTop(5) + kFieldHeight + kMargin);

    // The buttons keep their places from the left; "Удалить канал" ends at
    // the right edge.
    const int buttonsTop = GroupBoxFiles->geometry().bottom() + 7;
    ButtonOk = new QPushButton(QStringLiteral("OK"), this);
    ButtonOk->setGeometry(160, buttonsTop, 75, kFieldHeight);
    ButtonCancel = new QPushButton(QStringLiteral("Отмена"), this);
    ButtonCancel->setGeometry(248, buttonsTop, 75, kFieldHeight);
    ButtonDel = new QPushButton(QStringLiteral("Удалить канал"), this);
    const int delWidth = std::max(89, ButtonDel->fontMetrics().horizontalAdvance(ButtonDel->text()) + 14);
    ButtonDel->setGeometry(formWidth - 4 - delWidth, buttonsTop, delWidth, kFieldHeight);
    setFixedSize(formWidth, buttonsTop + kFieldHeight + 2);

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
    setTabOrder(EditSuffix, CheckBoxTags);
    setTabOrder(CheckBoxTags, EditMaxFileMinutes);
    setTabOrder(EditMaxFileMinutes, TrackBarTimeOff);
    setTabOrder(TrackBarTimeOff, TrackBarPreRec);
    setTabOrder(TrackBarPreRec, TrackBarMinDur);
    setTabOrder(TrackBarMinDur, checkBoxRemoveSilence);
    setTabOrder(checkBoxRemoveSilence, TrackBarTimeOn);
    firstFocus = ButtonOk;

    // ComboBox OnChange follows the user's choice only; the form sets its
    // selections itself without running the handlers.
    ConnectGuarded(ComboBoxDevice, &QComboBox::activated, this, &TFormChannelParams::ComboBoxDeviceChange);
    ConnectGuarded(ComboBoxRecMode, &QComboBox::activated, this, &TFormChannelParams::ComboBoxRecModeChange);
    ConnectGuarded(EditPath, &QLineEdit::textChanged, this, &TFormChannelParams::EditPathChange);
    ConnectGuarded(TrackBarTimeOn, &QSlider::valueChanged, this, &TFormChannelParams::TrackBarTimeOnChange);
    ConnectGuarded(TrackBarTimeOff, &QSlider::valueChanged, this, &TFormChannelParams::TrackBarTimeOffChange);
    ConnectGuarded(TrackBarPreRec, &QSlider::valueChanged, this, &TFormChannelParams::TrackBarPreRecChange);
    ConnectGuarded(TrackBarMinDur, &QSlider::valueChanged, this, &TFormChannelParams::TrackBarMinDurChange);
    ConnectGuarded(ButtonOk, &QPushButton::clicked, this, &TFormChannelParams::ButtonOkClick);
    ConnectGuarded(ButtonDel, &QPushButton::clicked, this, &TFormChannelParams::ButtonDelClick);
    connect(ButtonCancel, &QPushButton::clicked, this, &QDialog::reject);
}

QString TFormChannelParams::RecordingFolder(const QString& path, const QDate& day)
{
    if (path.isEmpty())
        return QString();
    return QDir::cleanPath(QDir::current().absoluteFilePath(path)) + QLatin1Char('/')
        + day.toString(QStringLiteral("yyyy_MM_dd"));
}

void TFormChannelParams::EditPathChange()
{
    EditFolder->setText(RecordingFolder(EditPath->text(), QDate::currentDate()));
    EditFolder->setCursorPosition(0);
}

QString TFormChannelParams::SecondsText(double seconds)
{
    QString text = QString::number(seconds, 'g', 15);
    text.replace(QLatin1Char('.'), QLocale().decimalPoint());
    return text + QStringLiteral(" сек.");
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
    if (devices) {
        for (int i = 0; i < devices->Count(); ++i)
            ComboBoxDevice->addItem(QString::fromStdString(devices->ItemAt(i)->name));
        ComboBoxDevice->setCurrentIndex(devices->IndexOfName(conf->deviceName));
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
    CheckBoxTags->setChecked(conf->tags);
    EditMaxFileMinutes->setText(QString::number(conf->maxFileMinutes));

    ComboBoxRecMode->setCurrentIndex(conf->recMode < 2 ? conf->recMode : -1);
    ComboBoxRecModeChange();
    ComboBoxBitRate->setCurrentIndex(ComboBoxBitRate->findText(QString::number(conf->mp3BitRate)));

    const int device = ComboBoxDevice->currentIndex();
    LabelSampleRate->setText(device >= 0 ? QString::number(devices->ItemAt(device)->sampleRate) : QString());
}

void TFormChannelParams::ComboBoxDeviceChange()
{
    const int device = ComboBoxDevice->currentIndex();
    if (device >= 0 && devices && device < devices->Count())
        LabelSampleRate->setText(QString::number(devices->ItemAt(device)->sampleRate));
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
    bool minutesOk = false;
    const uint32_t maxFileMinutes = EditMaxFileMinutes->text().trimmed().toUInt(&minutesOk);
    if (!minutesOk || maxFileMinutes > kMaxFileMinutesLimit) {
        ShowErrorMessage(this, QStringLiteral("Длина файла — целое число минут от 0 до %1").arg(kMaxFileMinutesLimit));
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
    if (ComboBoxRecMode->currentIndex() == 1 && devices && device >= 0 && device < devices->Count()) {
        const int32_t rate = devices->ItemAt(device)->sampleRate;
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
        conf->maxFileMinutes = maxFileMinutes;
        conf->tags = CheckBoxTags->isChecked();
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

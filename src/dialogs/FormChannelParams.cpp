/*
 * Edits one channel record in a dialog of four groups: name and device, timing sliders, files, and
 * alarm limits. The constructor lays the controls out, sets the Tab order and connects the
 * handlers. FormShow copies channel_ into the controls. OK rebuilds a record with FromControls,
 * checks it with ValidateChannelParams, hands it to onOk, and only then stores it in edited_ and
 * accepts. The device list given to the constructor is kept in devices_; it fills the device
 * combo, supplies the sample rate label and is used in the MP3 bit rate check.
 */
#include "dialogs/FormChannelParams.h"

#include "recording/Mp3Encoder.h"
#include "ui/ErrorBox.h"

#include <QApplication>
#include <QBoxLayout>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QMessageBox>
#include <QPushButton>
#include <QSlider>
#include <QSpinBox>

#include <algorithm>

namespace {

// Limits what can be typed into the name field; FormShow raises it for a stored name that is
// already longer.
constexpr int kNameMaxLength = 16;
// Margin of the group grids; the column minimum widths below subtract it from their totals.
constexpr int kMargin = 6;

// Names the controls go by, as the program's tests find them.
template <class T>
T* Named(T* widget, const char* name)
{
    widget->setObjectName(QLatin1String(name));
    return widget;
}

QLabel* Caption(QWidget* parent, const QString& text)
{
    return MakeLabel(parent, text, 0, 0);
}

// Each group box gets this grid as its layout; the device group later replaces the margins, and
// the other groups replace the spacing.
QGridLayout* GroupGrid(QGroupBox* group)
{
    auto* grid = new QGridLayout(group);
    grid->setContentsMargins(kMargin, 2, kMargin, kMargin);
    grid->setHorizontalSpacing(4);
    grid->setVerticalSpacing(3);
    return grid;
}

} // namespace

// Trims blanks and parses an unsigned decimal number. Text that is empty, not a number or above
// the limit gives nothing. For example, " 30 " gives 30, "1441" gives nothing, and "0" gives 0,
// which means no limit.
std::optional<uint32_t> ParseMaxFileMinutes(const QString& text)
{
    bool ok = false;
    const uint32_t minutes = text.trimmed().toUInt(&ok);
    if (!ok || minutes > kMaxFileMinutesLimit)
        return std::nullopt;
    return minutes;
}

// The checks run in a fixed order and only the first failure is returned, so the user sees one
// problem per OK: name, path, prefix, suffix, file length, the three alarm limits, a chosen bit
// rate, and then the bit rate against the device.
std::optional<QString> ValidateChannelParams(const TConfChannel& edited, const std::vector<TDeviceChoice>& devices,
                                             const QString& maxFileMinutes)
{
    if (edited.name.empty())
        return QStringLiteral("Название канала не может быть пустым");
    if (edited.path.empty())
        return QStringLiteral("Путь к файлам не может быть пустым");
    // A "/" would lead the recordings out of the channel's folder.
    if (edited.prefix.find('/') != std::string::npos)
        return QStringLiteral("Префикс имени файла не может содержать символ \"/\"");
    if (edited.suffix.find('/') != std::string::npos)
        return QStringLiteral("Суффикс имени файла не может содержать символ \"/\"");
    // Checked from the typed text rather than from edited.maxFileMinutes, because FromControls
    // keeps the old value when the text does not parse, so the record alone would look valid.
    if (!ParseMaxFileMinutes(maxFileMinutes))
        return QStringLiteral("Длина файла — целое число минут от 0 до %1").arg(kMaxFileMinutesLimit);
    // Pairs each alarm value with its bound and its caption so that one loop reports the first one
    // out of range. The dialog's spin boxes already hold these ranges; the check covers any record
    // passed to this function directly.
    struct TLimit {
        int32_t minutes;
        int32_t limit;
        const char* what;
    };
    for (const TLimit& limit : {TLimit{edited.silenceAlarmMinutes, kSilenceAlarmMinutesLimit, "Нет передач"},
                                TLimit{edited.openAlarmMinutes, kOpenAlarmMinutesLimit, "Запись идёт"},
                                TLimit{edited.deadAlarmMinutes, kDeadAlarmMinutesLimit, "Нет сигнала"}})
        if (limit.minutes < 0 || limit.minutes > limit.limit)
            return QStringLiteral("Сигнализация «%1» — целое число минут от 0 до %2")
                .arg(QString::fromUtf8(limit.what))
                .arg(limit.limit);
    // The bit rate can only be unset when the stored one is not a listed rate.
    if (edited.mp3BitRate == 0)
        return QStringLiteral("Не выбран битрейт MP3");
    // An MP3 bit rate that the device's rate cannot carry would be written
    // at another one.
    if (edited.recMode == 1 && !edited.deviceName.empty()) {
        // recMode 1 is the MP3 entry of ComboBoxRecMode. A device name that is not in the list
        // skips this check, just as an empty one does.
        const auto device = std::find_if(devices.begin(), devices.end(),
                                         [&](const TDeviceChoice& d) { return d.name == edited.deviceName; });
        const int32_t bitRate = edited.mp3BitRate;
        // Passes only when WrittenBitRate returns the same rate it was asked for; any other result
        // means the file would get a different rate.
        if (device != devices.end() && TMp3Encoder::WrittenBitRate(bitRate, device->sampleRate) != bitRate)
            return QStringLiteral("Битрейт MP3 %1 кбит/с невозможен при частоте %2 Гц")
                .arg(bitRate)
                .arg(device->sampleRate);
    }
    // Nothing means the record may be saved.
    return std::nullopt;
}

// channel_ and edited_ both start as the given record, so Edited() equals Channel() until an OK is
// accepted.
TFormChannelParams::TFormChannelParams(const TConfChannel& channel, std::vector<TDeviceChoice> devices,
                                       QWidget* owner)
    : TDialogForm(owner), channel_(channel), edited_(channel), devices_(std::move(devices))
{
    setWindowTitle(QStringLiteral("Параметры канала записи"));

    // The name at the top left, the device beside it; below them timing,
    // then files, then the buttons.
    auto* form = new QVBoxLayout(this);
    form->setContentsMargins(4, 0, 4, 2);
    form->setSpacing(4);
    auto* top = new QHBoxLayout;
    top->setSpacing(6);
    form->addLayout(top);

    auto* nameColumn = new QVBoxLayout;
    nameColumn->setContentsMargins(0, 4, 0, 0);
    auto* nameRow = new QHBoxLayout;
    nameRow->setSpacing(4);
    nameRow->addWidget(Caption(this, QStringLiteral("Канал:")));
    EditName = Named(new QLineEdit(this), "EditName");
    EditName->setFixedWidth(121);
    EditName->setMaxLength(kNameMaxLength);
    EditName->setToolTip(QStringLiteral("Название канала, например тип источника сигнала или название приёмника"));
    nameRow->addWidget(EditName);
    nameColumn->addLayout(nameRow);
    nameColumn->addStretch(1);
    top->addLayout(nameColumn);

    // Input device.
    GroupBoxDevice = Named(new QGroupBox(QStringLiteral("Устройство ввода"), this), "GroupBoxDevice");
    top->addWidget(GroupBoxDevice, 1);
    QGridLayout* device = GroupGrid(GroupBoxDevice);
    device->setContentsMargins(4, 2, 1, kMargin);
    device->setVerticalSpacing(2);
    ComboBoxDevice = Named(new QComboBox(GroupBoxDevice), "ComboBoxDevice");
    // As wide as the group, whatever the devices are called.
    ComboBoxDevice->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    // The combo's width follows this character count instead of the longest device name, so a long
    // name does not widen the dialog.
    ComboBoxDevice->setMinimumContentsLength(16);
    ComboBoxDevice->setToolTip(QStringLiteral("Устройство из списка выбранных для работы в программе"));
    ComboBoxStereoChan = Named(new QComboBox(GroupBoxDevice), "ComboBoxStereoChan");
    ComboBoxStereoChan->addItems({QStringLiteral("Лев"), QStringLiteral("Прав")});
    ComboBoxStereoChan->setMinimumWidth(53);
    LabelSampleRate = Named(Caption(GroupBoxDevice, QString()), "LabelSampleRate");
    // Sized for the text of a typical rate, so the row does not move when FormShow or a device
    // change fills the label.
    LabelSampleRate->setMinimumWidth(fontMetrics().horizontalAdvance(RateText(44100)));
    device->addWidget(Caption(GroupBoxDevice, QStringLiteral("Устройство:")), 0, 0);
    device->addWidget(ComboBoxDevice, 0, 1, 1, 3);
    device->addWidget(Caption(GroupBoxDevice, QStringLiteral("Стереоканал:")), 1, 0);
    device->addWidget(ComboBoxStereoChan, 1, 1);
    auto* rateCaption = Caption(GroupBoxDevice, QStringLiteral("Частота дискретизации:"));
    device->addWidget(rateCaption, 1, 2);
    device->addWidget(LabelSampleRate, 1, 3);
    device->setColumnMinimumWidth(0, 78 - 4 - 4);
    device->setColumnStretch(3, 1);
    device->setHorizontalSpacing(4);

    // Timing: four sliders, each with its caption on the left and its value
    // on the right.
    GroupBoxTiming = Named(new QGroupBox(QStringLiteral("Временные параметры"), this), "GroupBoxTiming");
    form->addWidget(GroupBoxTiming);
    QGridLayout* timing = GroupGrid(GroupBoxTiming);
    timing->setHorizontalSpacing(6);
    timing->setColumnMinimumWidth(0, 130 - kMargin - 6);
    timing->setColumnStretch(1, 1);
    // The value labels get a fixed width taken from a sample text, so the sliders do not shift as
    // the values change length.
    const int valueWidth = fontMetrics().horizontalAdvance(SecondsText(22.75)) + 2;
    // Caption in column 0 and slider in column 1, which stretches. MakeTrackBar gets an empty
    // rectangle because the grid sets the geometry.
    const auto timingRow = [&](int row, const QString& caption, const char* name, int minimum, int maximum,
                               int tickInterval, const QString& hint) {
        timing->addWidget(Caption(GroupBoxTiming, caption), row, 0);
        QSlider* slider = Named(MakeTrackBar(GroupBoxTiming, QRect(), minimum, maximum, tickInterval), name);
        slider->setToolTip(hint);
        timing->addWidget(slider, row, 1);
        return slider;
    };
    const auto valueLabel = [&](int row, const char* name) {
        QLabel* label = Named(Caption(GroupBoxTiming, QString()), name);
        label->setFixedWidth(valueWidth);
        timing->addWidget(label, row, 2);
        return label;
    };
    // The time-on range of 1 to 6 lasts only until FormShow raises the maximum to 8.
    TrackBarTimeOn = timingRow(0, QStringLiteral("Время измерения\nуровня"), "TrackBarTimeOn", 1, 6, 1,
                               QStringLiteral("Сколько времени уровень сигнала должен быть больше "
                                              "установленного порога для начала записи в файл"));
    TrackBarTimeOn->setPageStep(1);
    LabelTimeOn = valueLabel(0, "LabelTimeOn");
    TrackBarTimeOff = timingRow(1, QStringLiteral("Задержка отключения\nзаписи"), "TrackBarTimeOff", 1, 100, 2,
                                QStringLiteral("Сколько времени уровень сигнала должен быть меньше "
                                               "установленного порога для прекращения записи в файл"));
    LabelTimeOff = valueLabel(1, "LabelTimeOff");
    TrackBarPreRec = timingRow(2, QStringLiteral("Время предзаписи"), "TrackBarPreRec", 0, 50, 1,
                               QStringLiteral("Сколько времени звука перед моментом начала записи помещать в файл"));
    TrackBarPreRec->setPageStep(1);
    LabelPreRec = valueLabel(2, "LabelPreRec");
    TrackBarMinDur = timingRow(3, QStringLiteral("Минимальная продолж\nзаписи"), "TrackBarMinDur", 0, 100, 2,
                               QStringLiteral("Если продолжительность записи будет меньше этого значения, "
                                              "то запись будет удалена"));
    TrackBarMinDur->setSingleStep(2);
    TrackBarMinDur->setPageStep(1);
    LabelMinDur = valueLabel(3, "LabelMinDur");

    // Spans all three timing columns in row 4, below the sliders.
    checkBoxRemoveSilence = Named(new QCheckBox(QStringLiteral("Не записывать тишину в конце записи"), GroupBoxTiming),
                                  "checkBoxRemoveSilence");
    checkBoxRemoveSilence->setLayoutDirection(Qt::RightToLeft); // caption on the left
    checkBoxRemoveSilence->setToolTip(QStringLiteral("В результате задержки отключения записи в конце каждого "
                                                     "файла появляется тишина. Можно её не записывать."));
    timing->addWidget(checkBoxRemoveSilence, 4, 0, 1, 3, Qt::AlignAbsolute | Qt::AlignLeft);

    // Files: captions in one column, the fields after them; the two check
    // boxes share a column at the right.
    GroupBoxFiles = Named(new QGroupBox(QStringLiteral("Файлы"), this), "GroupBoxFiles");
    form->addWidget(GroupBoxFiles);
    QGridLayout* files = GroupGrid(GroupBoxFiles);
    files->setColumnMinimumWidth(0, 92 - kMargin - 4);
    files->setColumnStretch(1, 1);
    files->setHorizontalSpacing(4);
    files->setVerticalSpacing(2);
    const QStringList fileCaptions = {QStringLiteral("Формат записи:"), QStringLiteral("Путь к файлам:"),
                                      QStringLiteral("Папка записей:"), QStringLiteral("Префикс файлов:"),
                                      QStringLiteral("Суффикс файлов:")};
    // Captions for rows 0 to 4; row 5, the file length, brings its own caption.
    for (int row = 0; row < fileCaptions.size(); ++row)
        files->addWidget(Caption(GroupBoxFiles, fileCaptions[row]), row, 0);

    auto* format = new QHBoxLayout;
    format->setSpacing(4);
    ComboBoxRecMode = Named(new QComboBox(GroupBoxFiles), "ComboBoxRecMode");
    ComboBoxRecMode->addItems({QStringLiteral("WAV"), QStringLiteral("MP3")});
    ComboBoxRecMode->setMinimumWidth(69);
    LabelMp3BitRate = Named(Caption(GroupBoxFiles, QStringLiteral("MP3 BitRate:")), "LabelMp3BitRate");
    ComboBoxBitRate = Named(new QComboBox(GroupBoxFiles), "ComboBoxBitRate");
    // Rates in kbit/s. FormShow selects the stored rate by its text, so a rate missing from this
    // list leaves nothing selected.
    for (int rate : {8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160})
        ComboBoxBitRate->addItem(QString::number(rate));
    ComboBoxBitRate->setMinimumWidth(53);
    format->addWidget(ComboBoxRecMode);
    format->addSpacing(7);
    format->addWidget(LabelMp3BitRate);
    format->addWidget(ComboBoxBitRate);
    format->addStretch(1);
    files->addLayout(format, 0, 1, 1, 2);

    EditPath = Named(new QLineEdit(GroupBoxFiles), "EditPath");
    EditPath->setToolTip(QStringLiteral("Папка для хранения файлов с записями этого канала. "
                                        "Желательно указывать полный путь."));
    files->addWidget(EditPath, 1, 1, 1, 2);
    EditFolder = Named(new QLineEdit(GroupBoxFiles), "EditFolder");
    // Filled only by EditPathChange.
    EditFolder->setReadOnly(true);
    EditFolder->setFocusPolicy(Qt::ClickFocus); // for copying; not a stop on the way through the form
    EditFolder->setToolTip(QStringLiteral("Куда попадут сегодняшние записи. Переименование канала папку не меняет: "
                                          "она задаётся только путём к файлам."));
    files->addWidget(EditFolder, 2, 1, 1, 2);

    EditPrefix = Named(new QLineEdit(GroupBoxFiles), "EditPrefix");
    EditSuffix = Named(new QLineEdit(GroupBoxFiles), "EditSuffix");
    // Short fields, narrower when the check boxes' texts need the room.
    for (QLineEdit* edit : {EditPrefix, EditSuffix}) {
        edit->setMinimumWidth(80);
        edit->setMaximumWidth(141);
    }
    CheckBoxAddDate = Named(new QCheckBox(QStringLiteral("Добавлять дату в имя файла"), GroupBoxFiles), "CheckBoxAddDate");
    CheckBoxTags = Named(new QCheckBox(QStringLiteral("Записывать в файл название и время"), GroupBoxFiles), "CheckBoxTags");
    CheckBoxTags->setToolTip(QStringLiteral("Название канала, текст info и время начала записи в тегах файла"));
    // Left-aligned so that each field keeps its own width instead of stretching across column 1.
    files->addWidget(EditPrefix, 3, 1, Qt::AlignLeft);
    files->addWidget(CheckBoxAddDate, 3, 2);
    files->addWidget(EditSuffix, 4, 1, Qt::AlignLeft);
    files->addWidget(CheckBoxTags, 4, 2);

    auto* length = new QHBoxLayout;
    length->setSpacing(4);
    length->addWidget(Caption(GroupBoxFiles, QStringLiteral("Новый файл каждые, мин (0 — без ограничения):")));
    EditMaxFileMinutes = Named(new QLineEdit(GroupBoxFiles), "EditMaxFileMinutes");
    EditMaxFileMinutes->setFixedWidth(50);
    EditMaxFileMinutes->setToolTip(QStringLiteral("Длинная запись продолжается в новом файле через столько минут"));
    length->addWidget(EditMaxFileMinutes);
    length->addStretch(1);
    // The file length row spans all three columns, so its long caption does not widen column 0.
    files->addLayout(length, 5, 0, 1, 3);

    // Alarm limits: two columns of captions and minutes.
    GroupBoxAlarms = Named(new QGroupBox(QStringLiteral("Сигнализация"), this), "GroupBoxAlarms");
    form->addWidget(GroupBoxAlarms);
    QGridLayout* alarms = GroupGrid(GroupBoxAlarms);
    alarms->setHorizontalSpacing(4);
    alarms->setVerticalSpacing(2);
    // Each spin box's range uses the same limit constant that ValidateChannelParams checks.
    const auto alarmSpin = [&](int row, int column, const QString& caption, const char* name, int32_t limit,
                               const QString& hint) {
        alarms->addWidget(Caption(GroupBoxAlarms, caption), row, column);
        auto* spin = Named(new QSpinBox(GroupBoxAlarms), name);
        spin->setRange(0, limit);
        spin->setFixedWidth(58);
        spin->setToolTip(hint);
        alarms->addWidget(spin, row, column + 1);
        return spin;
    };
    SpinBoxSilenceAlarm = alarmSpin(0, 0, QStringLiteral("Нет передач дольше, мин"), "SpinBoxSilenceAlarm",
                                    kSilenceAlarmMinutesLimit,
                                    QStringLiteral("Тревога, если при включённом VOX так долго не начиналась запись"));
    SpinBoxOpenAlarm = alarmSpin(0, 3, QStringLiteral("Запись идёт дольше, мин"), "SpinBoxOpenAlarm",
                                 kOpenAlarmMinutesLimit,
                                 QStringLiteral("Тревога, если одна запись по VOX идёт так долго: "
                                                "открытый шумоподавитель или несущая"));
    SpinBoxDeadAlarm = alarmSpin(1, 0, QStringLiteral("Нет сигнала дольше, мин"), "SpinBoxDeadAlarm",
                                 kDeadAlarmMinutesLimit,
                                 QStringLiteral("Тревога, если уровень так долго на нижней границе (-60 дБ): "
                                                "нет даже шума приёмника"));
    // Row 1 has only one spin box, so the note about 0 takes the free cells under the second
    // column.
    alarms->addWidget(Caption(GroupBoxAlarms, QStringLiteral("(0 — выкл.)")), 1, 3, 1, 2);
    alarms->setColumnMinimumWidth(2, 12);
    alarms->setColumnStretch(5, 1);

    // OK and Cancel in the middle, "Удалить канал" at the right edge.
    ButtonOk = Named(new QPushButton(QStringLiteral("OK"), this), "ButtonOk");
    ButtonCancel = Named(new QPushButton(QStringLiteral("Отмена"), this), "ButtonCancel");
    ButtonDel = Named(new QPushButton(QStringLiteral("Удалить канал"), this), "ButtonDel");
    // At least 89 pixels, or the width of the text plus 14 if that is wider.
    const int delWidth = std::max(89, ButtonDel->fontMetrics().horizontalAdvance(ButtonDel->text()) + 14);
    ButtonOk->setFixedWidth(75);
    ButtonCancel->setFixedWidth(75);
    ButtonDel->setFixedWidth(delWidth);
    auto* buttons = new QHBoxLayout;
    buttons->setContentsMargins(0, 3, 0, 0);
    buttons->setSpacing(0);
    // Empty space as wide as the delete button, on the left, balances the button on the right, so
    // OK and Cancel stay centred between the two stretches.
    buttons->addSpacing(delWidth);
    buttons->addStretch(1);
    buttons->addWidget(ButtonOk);
    buttons->addSpacing(13);
    buttons->addWidget(ButtonCancel);
    buttons->addStretch(1);
    buttons->addWidget(ButtonDel);
    form->addLayout(buttons);

    // Never narrower than the classic 485; no taller than the rows need.
    const QSize size = sizeHint();
    setFixedSize(std::max(485, size.width()), size.height());

    // Nothing is selected until the form is shown.
    for (QComboBox* combo : {ComboBoxDevice, ComboBoxStereoChan, ComboBoxRecMode, ComboBoxBitRate})
        combo->setCurrentIndex(-1);

    // Tab runs down the form as it reads: the name and the device, the
    // timing rows, the files, the alarm limits, then the buttons, with the
    // delete button last so that it is never one Tab away from the fields.
    // The folder field is skipped: it only shows where files go.
    const std::initializer_list<QWidget*> tabOrder = {
        EditName,           ComboBoxDevice,     ComboBoxStereoChan, TrackBarTimeOn,      TrackBarTimeOff,
        TrackBarPreRec,     TrackBarMinDur,     checkBoxRemoveSilence, ComboBoxRecMode,  ComboBoxBitRate,
        EditPath,           EditPrefix,         CheckBoxAddDate,    EditSuffix,          CheckBoxTags,
        EditMaxFileMinutes, SpinBoxSilenceAlarm, SpinBoxOpenAlarm,  SpinBoxDeadAlarm,    ButtonOk,
        ButtonCancel,       ButtonDel};
    // setTabOrder links neighbours in pairs, so chaining the list from each control to the next
    // gives the whole order.
    QWidget* previous = nullptr;
    for (QWidget* control : tabOrder) {
        if (previous)
            setTabOrder(previous, control);
        previous = control;
    }
    firstFocus = EditName;

    // ComboBox OnChange follows the user's choice only; the form sets its
    // selections itself without running the handlers.
    ConnectGuarded(ComboBoxDevice, &QComboBox::activated, this, &TFormChannelParams::ComboBoxDeviceChange);
    ConnectGuarded(ComboBoxRecMode, &QComboBox::activated, this, &TFormChannelParams::ComboBoxRecModeChange);
    ConnectGuarded(EditPath, &QLineEdit::textChanged, this, &TFormChannelParams::EditPathChange);
    for (QSlider* slider : {TrackBarTimeOn, TrackBarTimeOff, TrackBarPreRec, TrackBarMinDur})
        ConnectGuarded(slider, &QSlider::valueChanged, this, &TFormChannelParams::ShowTimingValues);
    ConnectGuarded(ButtonOk, &QPushButton::clicked, this, &TFormChannelParams::ButtonOkClick);
    ConnectGuarded(ButtonDel, &QPushButton::clicked, this, &TFormChannelParams::ButtonDelClick);
    // Cancel only rejects, so edited_ keeps the given record.
    connect(ButtonCancel, &QPushButton::clicked, this, &QDialog::reject);
}

// A relative path is resolved against the working folder at the time of the call, cleanPath
// removes "." and ".." parts and a trailing slash, and the day is appended as a year_month_day
// folder with zero-padded month and day. For example, "rec/./a/" becomes the absolute "…/rec/a"
// followed by "/" and the day.
QString TFormChannelParams::RecordingFolder(const QString& path, const QDate& day)
{
    if (path.isEmpty())
        return QString();
    return QDir::cleanPath(QDir::current().absoluteFilePath(path)) + QLatin1Char('/')
        + day.toString(QStringLiteral("yyyy_MM_dd"));
}

// Uses the date at the moment of each edit, so the folder shown is the one for that day. The
// cursor moves back to the start so that the beginning of a long path stays visible.
void TFormChannelParams::EditPathChange()
{
    EditFolder->setText(RecordingFolder(EditPath->text(), QDate::currentDate()));
    EditFolder->setCursorPosition(0);
}

// 'g' with 15 digits gives the shortest exact form, for example 0.5 gives "0.5" and 2 gives "2".
// The point is then swapped for the locale's separator, so 22.75 becomes "22,75 сек." in a comma
// locale.
QString TFormChannelParams::SecondsText(double seconds)
{
    QString text = QString::number(seconds, 'g', 15);
    text.replace(QLatin1Char('.'), QLocale().decimalPoint());
    return text + QStringLiteral(" сек.");
}

// Always loads channel_, not edited_, so the controls show the record as it was given.
void TFormChannelParams::FormShow()
{
    const TConfChannel& conf = channel_;
    const QString name = QString::fromStdString(conf.name);
    // A longer name kept in the settings file is shown whole; typing is
    // limited to 16 characters.
    EditName->setMaxLength(std::max<int>(kNameMaxLength, static_cast<int>(name.size())));
    EditName->setText(name);
    // A stored side above 1 leaves the combo unselected; FromControls then keeps the stored value.
    ComboBoxStereoChan->setCurrentIndex(conf.stereoChan < 2 ? conf.stereoChan : -1);

    // The list is rebuilt on each show, and the first device with the stored name is selected. A
    // stored device that is not in the list leaves nothing selected, and FromControls then writes
    // an empty device name.
    ComboBoxDevice->clear();
    int chosen = -1;
    for (size_t i = 0; i < devices_.size(); ++i) {
        ComboBoxDevice->addItem(QString::fromStdString(devices_[i].name));
        if (chosen < 0 && devices_[i].name == conf.deviceName)
            chosen = static_cast<int>(i);
    }
    ComboBoxDevice->setCurrentIndex(chosen);

    TrackBarTimeOff->setValue(conf.timeOff);
    // The slider counts tenths of a second and preRecTime is stored ×100 of that. For example,
    // 2500 gives 25 and "2.5 сек.", while 2550 also gives 25 and is saved back as 2500.
    TrackBarPreRec->setValue(static_cast<int>(conf.preRecTime / 100));
    // setValue clamps to the slider's 0 to 100, so any stored minDuration above 100 shows as 100
    // and is saved as 100 on OK.
    TrackBarMinDur->setValue(static_cast<int>(std::min<uint32_t>(conf.minDuration, 1000)));
    // Raised before setValue so that a stored timeOn of 7 or 8 is not clamped to the constructor's
    // 6.
    TrackBarTimeOn->setMaximum(8);
    TrackBarTimeOn->setValue(conf.timeOn);
    // Called directly because the labels start empty and setValue emits nothing when a slider
    // already holds the value.
    ShowTimingValues();

    checkBoxRemoveSilence->setChecked(conf.removeSilence);
    EditPath->setText(QString::fromStdString(conf.path));
    EditPrefix->setText(QString::fromStdString(conf.prefix));
    EditSuffix->setText(QString::fromStdString(conf.suffix));
    CheckBoxAddDate->setChecked(conf.addDate);
    CheckBoxTags->setChecked(conf.tags);
    EditMaxFileMinutes->setText(QString::number(conf.maxFileMinutes));
    SpinBoxSilenceAlarm->setValue(conf.silenceAlarmMinutes);
    SpinBoxOpenAlarm->setValue(conf.openAlarmMinutes);
    SpinBoxDeadAlarm->setValue(conf.deadAlarmMinutes);

    ComboBoxRecMode->setCurrentIndex(conf.recMode < 2 ? conf.recMode : -1);
    // Called directly because the combo's handler runs only on a user choice.
    ComboBoxRecModeChange();
    // findText gives -1 for a rate that is not listed, so nothing is selected and FromControls
    // writes 0.
    ComboBoxBitRate->setCurrentIndex(ComboBoxBitRate->findText(QString::number(conf.mp3BitRate)));

    // Cleared when no device is selected, so an earlier show's rate does not remain.
    LabelSampleRate->setText(chosen >= 0 ? RateText(devices_[static_cast<size_t>(chosen)].sampleRate) : QString());
}

// Only updates the rate label; the bit rate is checked against the device on OK.
void TFormChannelParams::ComboBoxDeviceChange()
{
    const int device = ComboBoxDevice->currentIndex();
    if (device >= 0 && static_cast<size_t>(device) < devices_.size())
        LabelSampleRate->setText(RateText(devices_[static_cast<size_t>(device)].sampleRate));
}

void TFormChannelParams::ComboBoxRecModeChange()
{
    // Any index other than 0 counts as MP3, so an unselected format keeps the bit rate enabled.
    const bool mp3 = ComboBoxRecMode->currentIndex() != 0;
    ComboBoxBitRate->setEnabled(mp3);
    LabelMp3BitRate->setEnabled(mp3);
}

// Time on and time off are counted in blocks of the channel's blockMs. For example, with 250 ms
// blocks, 3 blocks give 0.75 s.
double TFormChannelParams::BlockSeconds(int blocks) const
{
    return static_cast<double>(channel_.blockMs) * blocks / 1000.0;
}

void TFormChannelParams::ShowTimingValues()
{
    LabelTimeOn->setText(SecondsText(BlockSeconds(TrackBarTimeOn->value())));
    LabelTimeOff->setText(SecondsText(BlockSeconds(TrackBarTimeOff->value())));
    // Pre-record and minimum length are in tenths of a second, independent of the block length.
    LabelPreRec->setText(SecondsText(TrackBarPreRec->value() / 10.0));
    LabelMinDur->setText(SecondsText(TrackBarMinDur->value() / 10.0));
}

TConfChannel TFormChannelParams::FromControls() const
{
    // Starts from the given record so that fields with no control here, and combos left
    // unselected, keep their stored values.
    TConfChannel c = channel_;
    c.name = EditName->text().toStdString();
    if (ComboBoxStereoChan->currentIndex() >= 0)
        c.stereoChan = static_cast<uint8_t>(ComboBoxStereoChan->currentIndex());
    c.info.assign(1, ' ');
    // Empty when no device is selected; the MP3 check in ValidateChannelParams then does not
    // apply.
    c.deviceName = ComboBoxDevice->currentIndex() >= 0 ? ComboBoxDevice->currentText().toStdString() : std::string();
    c.path = EditPath->text().toStdString();
    c.prefix = EditPrefix->text().toStdString();
    c.suffix = EditSuffix->text().toStdString();
    c.addDate = CheckBoxAddDate->isChecked();
    c.timeOff = TrackBarTimeOff->value();
    c.timeOn = TrackBarTimeOn->value();
    c.preRecTime = static_cast<uint32_t>(TrackBarPreRec->value()) * 100;
    c.minDuration = static_cast<uint32_t>(TrackBarMinDur->value());
    c.removeSilence = checkBoxRemoveSilence->isChecked();
    if (ComboBoxRecMode->currentIndex() >= 0)
        c.recMode = static_cast<uint8_t>(ComboBoxRecMode->currentIndex());
    // 0 stands for no selection, which ValidateChannelParams rejects.
    c.mp3BitRate = ComboBoxBitRate->currentIndex() >= 0 ? static_cast<uint16_t>(ComboBoxBitRate->currentText().toInt())
                                                        : uint16_t{0};
    // Unparsable text keeps the stored length; ValidateChannelParams still rejects the text
    // itself.
    c.maxFileMinutes = ParseMaxFileMinutes(EditMaxFileMinutes->text()).value_or(c.maxFileMinutes);
    c.tags = CheckBoxTags->isChecked();
    c.silenceAlarmMinutes = SpinBoxSilenceAlarm->value();
    c.openAlarmMinutes = SpinBoxOpenAlarm->value();
    c.deadAlarmMinutes = SpinBoxDeadAlarm->value();
    return c;
}

void TFormChannelParams::ButtonOkClick()
{
    const TConfChannel edited = FromControls();
    if (const std::optional<QString> error = ValidateChannelParams(edited, devices_, EditMaxFileMinutes->text())) {
        ShowErrorMessage(this, *error);
        return;
    }
    // Whatever onOk throws leaves the dialog open with the edits.
    if (onOk)
        onOk(edited);
    // Set only after onOk returns, so Edited() never holds a record that onOk threw on.
    edited_ = edited;
    accept();
}

void TFormChannelParams::ButtonDelClick()
{
    // The name may come from a remote client: shown as the text it is.
    QMessageBox box(QMessageBox::Question, QApplication::applicationDisplayName(),
                    QStringLiteral("Удалить канал \"") + QString::fromStdString(channel_.name) + QStringLiteral("\""),
                    QMessageBox::Yes | QMessageBox::No, this);
    // The name is not read as rich text, so markup in it is shown as it is written.
    box.setTextFormat(Qt::PlainText);
    // Enter confirms the deletion.
    box.setDefaultButton(QMessageBox::Yes);
    // Only a Yes sets deleteRequested_; edited_ is left as the given record because OK has not
    // run.
    deleteRequested_ = box.exec() == QMessageBox::Yes;
    accept();
}

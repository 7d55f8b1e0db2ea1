/*
 * Edits TConf.alarms. The constructor lays out two fixed-position groups. FormShow copies the
 * alarm settings under confLock into the controls. ButtonOkClick parses both counts, builds a
 * fresh record from the controls, and stores and saves it under confLock, restoring the old
 * settings if the save throws.
 */
#include "dialogs/FormAlarmParams.h"

#include "config/Conf.h"
#include "dialogs/FormStorageParams.h"
#include "platform/NamedLock.h"
#include "ui/ErrorBox.h"

#include <QCheckBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include <algorithm>

namespace {

// Row spacing: a 21-high field leaves 3 pixels before the next row.
constexpr int kRowPitch = 24;
constexpr int kFieldHeight = 21;
constexpr int kMargin = 6;

QCheckBox* MakeCheck(QWidget* group, const QString& caption, int left, int top)
{
    auto* check = new QCheckBox(caption, group);
    // The check box drops 2 pixels to sit within a row whose edits start at `top`. adjustSize
    // makes it just as wide as its caption.
    check->move(left, top + 2);
    check->adjustSize();
    return check;
}

} // namespace

TFormAlarmParams::TFormAlarmParams(TConf& conf, QWidget* owner) : TDialogForm(owner), conf_(conf)
{
    setWindowTitle(QStringLiteral("Сигнализация"));
    setWindowFlags(kSettingsDialogFlags);
    constexpr int kWidth = 420;
    constexpr int kGroupWidth = kWidth - 8;

    GroupBoxDevices = new QGroupBox(QStringLiteral("Устройства и хранение"), this);
    GroupBoxDevices->setGeometry(4, 4, kGroupWidth, 80); // the height is set below
    int top = GroupContentTop(GroupBoxDevices);
    CheckBoxEnable = MakeCheck(GroupBoxDevices, QStringLiteral("Включить сигнализацию устройств и хранения"), kMargin, top);
    CheckBoxEnable->setToolTip(QStringLiteral("Пределы каналов задаются в параметрах каждого канала "
                                              "и действуют независимо от этого переключателя"));
    top += kRowPitch;
    int column = 0;
    const QString captions[] = {QStringLiteral("Устройство недоступно дольше, с:"),
                                QStringLiteral("Свободного места меньше, МБ (0 — не следить):")};
    // Both captions are made first and the edits go right of the wider one, so the two fields
    // share one column whatever the caption widths in this font.
    for (int i = 0; i < 2; ++i)
        column = std::max(column, RightOf(MakeLabel(GroupBoxDevices, captions[i], kMargin, top + i * kRowPitch + 4)));
    EditDeviceLost = MakeEdit(GroupBoxDevices, QRect(column + 6, top, 70, kFieldHeight));
    EditDeviceLost->setToolTip(QStringLiteral("Сколько секунд устройство может не давать звук до тревоги"));
    EditFreeMB = MakeEdit(GroupBoxDevices, QRect(column + 6, top + kRowPitch, 70, kFieldHeight));
    EditFreeMB->setToolTip(QStringLiteral("Тревога, когда на диске папки какого-либо канала места меньше"));
    top += 2 * kRowPitch;
    CheckBoxOverrun = MakeCheck(GroupBoxDevices, QStringLiteral("Переполнение буфера захвата"), kMargin, top);
    CheckBoxRetention = MakeCheck(GroupBoxDevices, QStringLiteral("Очистка не освобождает место"), kMargin, top + kRowPitch);
    CheckBoxWriteError = MakeCheck(GroupBoxDevices, QStringLiteral("Ошибки записи файлов"), kMargin, top + 2 * kRowPitch);
    CheckBoxIndex = MakeCheck(GroupBoxDevices, QStringLiteral("Индекс записей недоступен"), kMargin, top + 3 * kRowPitch);
    // `top` already points past the two edit rows, so the group ends 4 pixels below the fourth
    // check-box row.
    GroupBoxDevices->resize(kGroupWidth, top + 4 * kRowPitch + 4);

    GroupBoxCommand = new QGroupBox(QStringLiteral("При тревоге и её снятии"), this);
    GroupBoxCommand->setGeometry(4, GroupBoxDevices->geometry().bottom() + 5, kGroupWidth, 60);
    top = GroupContentTop(GroupBoxCommand);
    const int commandLeft =
        RightOf(MakeLabel(GroupBoxCommand, QStringLiteral("Команда при тревоге:"), kMargin, top + 4)) + 6;
    // The edit fills the row from its caption to the right margin. For example, commandLeft 150
    // gives 412 - 6 - 2 - 150 = 254 pixels.
    EditOnAlarm = MakeEdit(GroupBoxCommand, QRect(commandLeft, top, kGroupWidth - kMargin - 2 - commandLeft, kFieldHeight));
    EditOnAlarm->setPlaceholderText(QStringLiteral("пусто — ничего не запускать"));
    EditOnAlarm->setToolTip(QStringLiteral("Программа, которая запускается, когда тревога поднимается и когда снимается; "
                                           "что случилось, она узнаёт из переменных KESTROVA_ALARM_*"));
    GroupBoxCommand->resize(kGroupWidth, top + kRowPitch + 4);

    const int buttonsTop = GroupBoxCommand->y() + GroupBoxCommand->height() + 8;
    ButtonOk = new QPushButton(QStringLiteral("OK"), this);
    // Both 75-wide buttons sit 24 pixels either side of the centre of the 420-wide form: OK spans
    // 111..186 and Cancel spans 234..309.
    ButtonOk->setGeometry(kWidth / 2 - 75 - 24, buttonsTop, 75, kFieldHeight);
    ButtonCancel = new QPushButton(QStringLiteral("Отмена"), this);
    ButtonCancel->setGeometry(kWidth / 2 + 24, buttonsTop, 75, kFieldHeight);
    setFixedSize(kWidth, buttonsTop + kFieldHeight + 6);

    // Tab runs from OK through the controls top to bottom and ends on Cancel, while the form opens
    // with the focus on the enable box.
    setTabOrder(ButtonOk, CheckBoxEnable);
    setTabOrder(CheckBoxEnable, EditDeviceLost);
    setTabOrder(EditDeviceLost, EditFreeMB);
    setTabOrder(EditFreeMB, CheckBoxOverrun);
    setTabOrder(CheckBoxOverrun, CheckBoxRetention);
    setTabOrder(CheckBoxRetention, CheckBoxWriteError);
    setTabOrder(CheckBoxWriteError, CheckBoxIndex);
    setTabOrder(CheckBoxIndex, EditOnAlarm);
    setTabOrder(EditOnAlarm, ButtonCancel);
    firstFocus = CheckBoxEnable;

    connect(CheckBoxEnable, &QCheckBox::toggled, this, &TFormAlarmParams::ShowEnabled);
    // Connected through the error guard, which receives the exception that ButtonOkClick rethrows
    // when the save fails.
    ConnectGuarded(ButtonOk, &QPushButton::clicked, this, &TFormAlarmParams::ButtonOkClick);
    connect(ButtonCancel, &QPushButton::clicked, this, &QDialog::reject);
}

void TFormAlarmParams::ShowEnabled(bool on)
{
    // Only the device and storage kinds follow the switch. The switch itself and the alarm command
    // stay editable.
    for (QWidget* control : std::initializer_list<QWidget*>{EditDeviceLost, EditFreeMB, CheckBoxOverrun,
                                                            CheckBoxRetention, CheckBoxWriteError, CheckBoxIndex})
        control->setEnabled(on);
}

void TFormAlarmParams::FormShow()
{
    // The settings are copied under the lock, so the controls are filled without holding it while
    // other threads read the settings.
    TConfAlarms alarms;
    {
        TLockGuard guard(conf_.confLock);
        alarms = conf_.alarms;
    }
    CheckBoxEnable->setChecked(alarms.enable);
    // setChecked emits toggled only on a change, so the greying is applied directly for a box that
    // already had this state.
    ShowEnabled(alarms.enable);
    EditDeviceLost->setText(QString::number(alarms.deviceLostSeconds));
    EditFreeMB->setText(QString::number(alarms.freeMB));
    CheckBoxOverrun->setChecked(alarms.overrunAlarm);
    CheckBoxRetention->setChecked(alarms.retentionAlarm);
    CheckBoxWriteError->setChecked(alarms.writeErrorAlarm);
    CheckBoxIndex->setChecked(alarms.indexAlarm);
    EditOnAlarm->setText(QString::fromStdString(alarms.onAlarm));
}

void TFormAlarmParams::ButtonOkClick()
{
    // Every field of this fresh record is set below, so none of its defaults reach the
    // configuration.
    TConfAlarms alarms;
    // The lower bound of 1 is checked here. For example, "0" is refused for this field, while 0 in
    // the free-space field turns that alarm off.
    if (!TFormStorageParams::TextToCount(EditDeviceLost->text(), kMaxDeviceLostSeconds, alarms.deviceLostSeconds)
        || alarms.deviceLostSeconds < 1) {
        ShowErrorMessage(this, QStringLiteral("Недоступность устройства — целое число секунд от 1 до %1")
                                   .arg(kMaxDeviceLostSeconds));
        // Returning leaves the dialog open and the configuration untouched.
        EditDeviceLost->setFocus();
        return;
    }
    if (!TFormStorageParams::TextToCount(EditFreeMB->text(), kMaxFreeMB, alarms.freeMB)) {
        ShowErrorMessage(this, QStringLiteral("Свободное место — целое число мегабайт от 0 до %1").arg(kMaxFreeMB));
        EditFreeMB->setFocus();
        return;
    }
    alarms.enable = CheckBoxEnable->isChecked();
    alarms.overrunAlarm = CheckBoxOverrun->isChecked();
    alarms.retentionAlarm = CheckBoxRetention->isChecked();
    alarms.writeErrorAlarm = CheckBoxWriteError->isChecked();
    alarms.indexAlarm = CheckBoxIndex->isChecked();
    alarms.onAlarm = EditOnAlarm->text().toStdString();
    {
        TLockGuard guard(conf_.confLock);
        // The old settings are kept so that a failed save can put them back.
        const TConfAlarms before = conf_.alarms;
        conf_.alarms = alarms;
        try {
            conf_.SaveSettings();
        } catch (...) {
            // Not saved, not taken: the dialog stays open with the edits.
            conf_.alarms = before;
            // Rethrown for the error guard, and the lock guard releases confLock as the exception
            // leaves the block.
            throw;
        }
    }
    // The dialog closes only after the new settings are saved.
    accept();
}

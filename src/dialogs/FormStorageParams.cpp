/*
 * Storage settings dialog: how long finished recordings are kept, how much disk space to keep
 * free, whether a call log is written and where, and a command run after each recording. FormShow
 * copies conf_.storage into the fields under confLock. ButtonOkClick checks the two counts with
 * TextToCount, builds a whole new TConfStorage from the fields, and swaps it into the
 * configuration under the same lock before saving. The layout is worked out from the widest
 * caption in each group, so the fields always start right of their captions.
 */
#include "dialogs/FormStorageParams.h"

#include "config/Conf.h"
#include "platform/NamedLock.h"
#include "ui/ErrorBox.h"

#include <QCheckBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include <algorithm>

namespace {

// Vertical step between rows; captions sit 4 below a row's top so that they line up with the text
// of the 21-high fields.
constexpr int kRowPitch = 24;
constexpr int kFieldHeight = 21;
constexpr int kMargin = 6;

// Captions in a column at the group's left; returns the column's width.
int CaptionColumn(QWidget* group, const QStringList& captions, int top)
{
    // The width is the rightmost caption edge, so a field placed 6 past it clears the longest
    // caption; an empty list gives 0.
    int width = 0;
    for (int i = 0; i < captions.size(); ++i)
        width = std::max(width, RightOf(MakeLabel(group, captions[i], kMargin, top + i * kRowPitch + 4)));
    return width;
}

} // namespace

// Plain unsigned decimal only: after trimming, any sign, blank or other character fails. For
// example, " 30 " gives 30, while "-1", "1e3" and "" are rejected and value is left as it was.
bool TFormStorageParams::TextToCount(const QString& text, int32_t maximum, int32_t& value)
{
    const QString digits = text.trimmed();
    // Ten digits at most keeps number far inside int64_t (9999999999 at worst), so the loop cannot
    // overflow before the maximum check.
    if (digits.isEmpty() || digits.size() > 10)
        return false;
    int64_t number = 0;
    for (QChar c : digits) {
        if (c < u'0' || c > u'9')
            return false;
        number = number * 10 + (c.unicode() - u'0');
    }
    if (number > maximum)
        return false;
    value = static_cast<int32_t>(number);
    return true;
}

TFormStorageParams::TFormStorageParams(TConf& conf, QWidget* owner) : TDialogForm(owner), conf_(conf)
{
    setWindowTitle(QStringLiteral("Хранение записей"));
    setWindowFlags(kSettingsDialogFlags);
    constexpr int kWidth = 420;
    constexpr int kGroupWidth = kWidth - 8;

    GroupBoxCleanup = new QGroupBox(QStringLiteral("Удаление старых записей"), this);
    // Only a placeholder height; GroupContentTop needs the box in place before the rows are
    // measured.
    GroupBoxCleanup->setGeometry(4, 4, kGroupWidth, 80); // the height is set below
    int top = GroupContentTop(GroupBoxCleanup);
    const int cleanupColumn =
        CaptionColumn(GroupBoxCleanup,
                      {QStringLiteral("Хранить записи, дней (0 — всегда):"),
                       QStringLiteral("Оставлять свободными, МБ (0 — не следить):")},
                      top);
    EditKeepDays = MakeEdit(GroupBoxCleanup, QRect(cleanupColumn + 6, top, 70, kFieldHeight));
    EditKeepDays->setToolTip(QStringLiteral("Законченные записи старше этого срока удаляются"));
    EditMinFree = MakeEdit(GroupBoxCleanup, QRect(cleanupColumn + 6, top + kRowPitch, 70, kFieldHeight));
    EditMinFree->setToolTip(QStringLiteral("Когда места на диске меньше, удаляются самые старые записи"));
    // Content top plus two rows plus 4 below the second field.
    GroupBoxCleanup->resize(kGroupWidth, top + 2 * kRowPitch + 4);

    GroupBoxAfter = new QGroupBox(QStringLiteral("После каждой записи"), this);
    // Stacked 5 below the first group's bottom edge.
    GroupBoxAfter->setGeometry(4, GroupBoxCleanup->geometry().bottom() + 5, kGroupWidth, 100);
    top = GroupContentTop(GroupBoxAfter);
    CheckBoxCallLog = new QCheckBox(QStringLiteral("Вести журнал вызовов"), GroupBoxAfter);
    CheckBoxCallLog->move(kMargin, top + 2);
    CheckBoxCallLog->adjustSize();
    CheckBoxCallLog->setToolTip(QStringLiteral("Строка о каждой записи в файле calls-гггг_ММ_дд.csv"));
    const int afterColumn =
        CaptionColumn(GroupBoxAfter,
                      {QStringLiteral("Папка журнала:"), QStringLiteral("Команда после записи:")},
                      top + kRowPitch);
    const int fieldLeft = afterColumn + 6;
    // For example, a caption column of 150 puts the fields at 156 and makes them 412 - 6 - 2 - 156
    // = 248 wide, ending kMargin + 2 inside the frame.
    const int fieldWidth = kGroupWidth - kMargin - 2 - fieldLeft;
    EditCallLogPath = MakeEdit(GroupBoxAfter, QRect(fieldLeft, top + kRowPitch, fieldWidth, kFieldHeight));
    EditCallLogPath->setPlaceholderText(QStringLiteral("пусто — рядом с папкой первого канала"));
    EditOnFinished = MakeEdit(GroupBoxAfter, QRect(fieldLeft, top + 2 * kRowPitch, fieldWidth, kFieldHeight));
    EditOnFinished->setPlaceholderText(QStringLiteral("пусто — ничего не запускать"));
    EditOnFinished->setToolTip(QStringLiteral("Программа, которая запускается для каждой законченной записи"));
    GroupBoxAfter->resize(kGroupWidth, top + 3 * kRowPitch + 4);

    const int buttonsTop = GroupBoxAfter->y() + GroupBoxAfter->height() + 8;
    ButtonOk = new QPushButton(QStringLiteral("OK"), this);
    // Around the centre at 210: OK spans 111 to 186 and Cancel spans 234 to 309, leaving a 48 gap.
    ButtonOk->setGeometry(kWidth / 2 - 75 - 24, buttonsTop, 75, kFieldHeight);
    ButtonCancel = new QPushButton(QStringLiteral("Отмена"), this);
    ButtonCancel->setGeometry(kWidth / 2 + 24, buttonsTop, 75, kFieldHeight);
    setFixedSize(kWidth, buttonsTop + kFieldHeight + 6);

    setTabOrder(ButtonOk, EditKeepDays);
    setTabOrder(EditKeepDays, EditMinFree);
    setTabOrder(EditMinFree, CheckBoxCallLog);
    setTabOrder(CheckBoxCallLog, EditCallLogPath);
    setTabOrder(EditCallLogPath, EditOnFinished);
    setTabOrder(EditOnFinished, ButtonCancel);
    firstFocus = EditKeepDays;

    // The folder matters only while there is a log to write.
    connect(CheckBoxCallLog, &QCheckBox::toggled, EditCallLogPath, &QWidget::setEnabled);
    ConnectGuarded(ButtonOk, &QPushButton::clicked, this, &TFormStorageParams::ButtonOkClick);
    connect(ButtonCancel, &QPushButton::clicked, this, &QDialog::reject);
}

void TFormStorageParams::FormShow()
{
    // The copy is taken under the lock, so the widgets below are filled without holding it.
    TConfStorage storage;
    {
        TLockGuard guard(conf_.confLock);
        storage = conf_.storage;
    }
    EditKeepDays->setText(QString::number(storage.keepDays));
    EditMinFree->setText(QString::number(storage.minFreeMB));
    CheckBoxCallLog->setChecked(storage.callLog);
    // Set here as well, because toggled fires only when the checked state actually changes.
    EditCallLogPath->setEnabled(storage.callLog);
    EditCallLogPath->setText(QString::fromStdString(storage.callLogPath));
    EditOnFinished->setText(QString::fromStdString(storage.onFinished));
}

void TFormStorageParams::ButtonOkClick()
{
    TConfStorage storage;
    // On a bad count the dialog stays open, nothing is written, and focus goes to the field at
    // fault.
    if (!TextToCount(EditKeepDays->text(), kMaxKeepDays, storage.keepDays)) {
        ShowErrorMessage(this, QStringLiteral("Срок хранения записей — целое число дней от 0 до %1").arg(kMaxKeepDays));
        EditKeepDays->setFocus();
        return;
    }
    if (!TextToCount(EditMinFree->text(), kMaxFreeMB, storage.minFreeMB)) {
        ShowErrorMessage(this, QStringLiteral("Свободное место — целое число мегабайт от 0 до %1").arg(kMaxFreeMB));
        EditMinFree->setFocus();
        return;
    }
    storage.callLog = CheckBoxCallLog->isChecked();
    storage.callLogPath = EditCallLogPath->text().toStdString();
    storage.onFinished = EditOnFinished->text().toStdString();
    {
        TLockGuard guard(conf_.confLock);
        // Kept so that a failed save leaves the configuration as it was before OK.
        const TConfStorage before = conf_.storage;
        conf_.storage = storage;
        try {
            conf_.SaveSettings();
        } catch (...) {
            // Not saved, not taken: the dialog stays open with the edits.
            conf_.storage = before;
            throw;
        }
    }
    // Reached only after the save succeeded.
    accept();
}

#include "dialogs/FormRemoteParams.h"

#include "dialogs/DialogForm.h"

#include "config/Conf.h"
#include "ui/ErrorBox.h"

#include <QCheckBox>
#include <QGroupBox>
#include <QLabel>
#include <QPalette>
#include <QLineEdit>
#include <QPushButton>

#include <algorithm>
#include <stdexcept>

namespace {

int HexDigit(QChar c)
{
    if (c >= u'0' && c <= u'9')
        return c.unicode() - u'0';
    if (c >= u'a' && c <= u'f')
        return c.unicode() - u'a' + 10;
    if (c >= u'A' && c <= u'F')
        return c.unicode() - u'A' + 10;
    return -1;
}

} // namespace

bool TFormRemoteParams::TextToInt(const QString& text, int32_t& value)
{
    qsizetype i = 0;
    const qsizetype n = text.size();
    while (i < n && text[i] == u' ')
        ++i;
    bool negative = false;
    if (i < n && (text[i] == u'-' || text[i] == u'+')) {
        negative = text[i] == u'-';
        ++i;
    }
    bool hex = false;
    if (i < n && text[i] == u'$') {
        hex = true;
        ++i;
    } else if (i + 1 < n && text[i] == u'0' && (text[i + 1] == u'x' || text[i + 1] == u'X')) {
        hex = true;
        i += 2;
    }
    if (i == n)
        return false;

    uint64_t magnitude = 0;
    const uint64_t limit = hex ? 0xFFFFFFFFull : (negative ? 2147483648ull : 2147483647ull);
    for (; i < n; ++i) {
        const int digit = hex ? HexDigit(text[i]) : (text[i] >= u'0' && text[i] <= u'9' ? text[i].unicode() - u'0' : -1);
        if (digit < 0)
            return false;
        magnitude = magnitude * (hex ? 16 : 10) + static_cast<uint64_t>(digit);
        if (magnitude > limit)
            return false;
    }
    // Hexadecimal fills all 32 bits, so it wraps into the negative range.
    const uint32_t bits = static_cast<uint32_t>(magnitude);
    value = static_cast<int32_t>(negative ? 0u - bits : bits);
    return true;
}

TFormRemoteParams::TFormRemoteParams(TConf& conf, QWidget* owner)
    : TDialogForm(owner, TEscape::Ignored), conf_(conf)
{
    setWindowTitle(QStringLiteral("Параметры удалённого управления программой"));
    setWindowFlags(kSettingsDialogFlags);

    // The layout was drawn for a narrower font: where a text would run into
    // the field after it, the field (and what follows it on the line) moves
    // right, and the frame and the dialog grow by as much, no more.
    GroupBoxRemote = new QGroupBox(this);

    CheckBoxEna = new QCheckBox(QStringLiteral("Удалённое управление:"), GroupBoxRemote);
    CheckBoxEna->setLayoutDirection(Qt::RightToLeft); // caption left of the box
    CheckBoxEna->move(4, 12);
    CheckBoxEna->adjustSize();

    const QLabel* portCaption = MakeLabel(GroupBoxRemote, QStringLiteral("TCP Port:"), 4, 36);
    EditPort = MakeEdit(GroupBoxRemote, QRect(std::max(54, RightOf(portCaption) + 4), 32, 63, 21));

    const QLabel* maxConnCaption = MakeLabel(GroupBoxRemote, QStringLiteral("Максимальное кол-во клиентов:"), 4, 60);
    const int clientsShift = std::max(0, RightOf(maxConnCaption) + 4 - 174);
    EditMaxConn = MakeEdit(GroupBoxRemote, QRect(174 + clientsShift, 56, 57, 21));

    const QLabel* connNowCaption = MakeLabel(GroupBoxRemote, QStringLiteral("Сейчас:"), 250 + clientsShift, 60);
    const int connNowLeft = std::max(292 + clientsShift, RightOf(connNowCaption) + 4);
    EditRemConnNow = MakeEdit(GroupBoxRemote, QRect(connNowLeft, 56, 55, 21));
    EditRemConnNow->setReadOnly(true);

    // Drawn below the classic rows: the warning under the code, and the
    // clients' folder.
    QPalette warnPalette = palette();
    warnPalette.setColor(QPalette::WindowText, Qt::red);
    LabelCodeWarn = MakeLabel(GroupBoxRemote, QStringLiteral("Короткий код легко подобрать: нужно от %1 знаков!")
                                                  .arg(kMinSafeCodeLength),
                              4, 114);
    LabelCodeWarn->setPalette(warnPalette);
    LabelPathRoot = MakeLabel(GroupBoxRemote, QStringLiteral("Клиентам разрешены папки только в:"), 4, 140);

    const int fieldsRight =
        std::max({RightOf(EditRemConnNow), RightOf(LabelCodeWarn), RightOf(LabelPathRoot) + 4 + 120});
    const int frameWidth = std::max(365, fieldsRight + 18);
    GroupBoxRemote->setGeometry(4, 0, frameWidth, 177);
    setFixedSize(372 + frameWidth - 365, 212);
    const int centreShift = (frameWidth - 365) / 2; // the buttons stay centred

    // The code a client must send first, shown so that the user can pass it
    // on; a new one replaces it on OK.
    LabelAccessCode = MakeLabel(GroupBoxRemote, QStringLiteral("Код доступа:"), 4, 92);
    const int codeLeft = RightOf(LabelAccessCode) + 4;
    ButtonNewCode = new QPushButton(QStringLiteral("Новый код"), GroupBoxRemote);
    const int newCodeWidth = std::max(75, ButtonNewCode->fontMetrics().horizontalAdvance(ButtonNewCode->text()) + 12);
    ButtonNewCode->setGeometry(fieldsRight - newCodeWidth, 88, newCodeWidth, 21);
    EditAccessCode = MakeEdit(GroupBoxRemote, QRect(codeLeft, 88, ButtonNewCode->x() - 4 - codeLeft, 21));
    EditAccessCode->setReadOnly(true);

    // Empty: a client may choose any folder.
    const int rootLeft = RightOf(LabelPathRoot) + 4;
    EditPathRoot = MakeEdit(GroupBoxRemote, QRect(rootLeft, 136, fieldsRight - rootLeft, 21));
    EditPathRoot->setPlaceholderText(QStringLiteral("любая папка"));

    ButtonOk = new QPushButton(QStringLiteral("OK"), this);
    ButtonOk->setGeometry(84 + centreShift, 188, 75, 21);

    ButtonCancel = new QPushButton(QStringLiteral("Отмена"), this);
    ButtonCancel->setGeometry(208 + centreShift, 188, 75, 21);

    setTabOrder(ButtonOk, CheckBoxEna);
    setTabOrder(CheckBoxEna, EditPort);
    setTabOrder(EditPort, EditMaxConn);
    setTabOrder(EditMaxConn, EditRemConnNow);
    setTabOrder(EditRemConnNow, EditAccessCode);
    setTabOrder(EditAccessCode, ButtonNewCode);
    setTabOrder(ButtonNewCode, EditPathRoot);
    setTabOrder(EditPathRoot, ButtonCancel);

    firstFocus = ButtonOk;

    ConnectGuarded(ButtonOk, &QPushButton::clicked, this, &TFormRemoteParams::ButtonOkClick);
    ConnectGuarded(ButtonNewCode, &QPushButton::clicked, this, &TFormRemoteParams::ButtonNewCodeClick);
    ConnectGuarded(EditAccessCode, &QLineEdit::textChanged, this, &TFormRemoteParams::EditAccessCodeChange);
    connect(ButtonCancel, &QPushButton::clicked, this, &QDialog::reject);
}

void TFormRemoteParams::FormShow()
{
    CheckBoxEna->setChecked(conf_.remoteEnabled.load());
    EditPort->setText(QString::number(conf_.port.load()));
    EditMaxConn->setText(QString::number(conf_.maxConn.load()));
    // A snapshot taken without the counter's lock; not refreshed while open.
    EditRemConnNow->setText(QString::number(connectionsNow));
    {
        TLockGuard guard(conf_.confLock);
        EditAccessCode->setText(QString::fromStdString(conf_.accessCode));
        EditPathRoot->setText(QString::fromStdString(conf_.pathRoot));
    }
    EditAccessCodeChange();
}

void TFormRemoteParams::ButtonNewCodeClick()
{
    EditAccessCode->setText(QString::fromStdString(MakeAccessCode()));
}

void TFormRemoteParams::EditAccessCodeChange()
{
    LabelCodeWarn->setVisible(EditAccessCode->text().size() < kMinSafeCodeLength);
}

void TFormRemoteParams::ButtonOkClick()
{
    conf_.remoteEnabled = CheckBoxEna->isChecked();

    int32_t value = 0;
    if (!TextToInt(EditPort->text(), value))
        ShowErrorMessage(this, QStringLiteral("Ошибочное значение номера порта"));
    else if (value > 0 && value < 65536)
        conf_.port = static_cast<uint16_t>(value);

    if (!TextToInt(EditMaxConn->text(), value))
        ShowErrorMessage(this, QStringLiteral("Ошибочное значение кол-ва клиентов"));
    else if (value > 0 && value < 1000)
        conf_.maxConn = value;

    // Connection handlers change channel records under the lock while the
    // save reads them. A failed save is reported, and the dialog still
    // closes with OK: the values are in the configuration already.
    try {
        TLockGuard guard(conf_.confLock);
        // Clients log in with the new code from their next connection on.
        if (!EditAccessCode->text().isEmpty())
            conf_.accessCode = EditAccessCode->text().toStdString();
        conf_.pathRoot = EditPathRoot->text().toStdString();
        conf_.SaveSettings();
    } catch (const std::exception& error) {
        ShowErrorMessage(this, QString::fromLocal8Bit(error.what()));
    }
    accept();
}

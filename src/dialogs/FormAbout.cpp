#include "dialogs/FormAbout.h"

#include "dialogs/DialogForm.h"

#include "config/Conf.h"

#include <QApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QShowEvent>

#include <algorithm>

namespace {

QLabel* MakeLabel(QWidget* parent, const QString& text, int left, int top)
{
    auto* label = new QLabel(text, parent);
    label->move(left, top);
    label->adjustSize();
    return label;
}

} // namespace

TFormAbout::TFormAbout(QWidget* owner) : QDialog(owner)
{
    const QFont formFont = FormFont();
    setFont(formFont);
    setWindowTitle(QStringLiteral("О программе Kestrova"));
    setWindowFlags(Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::CustomizeWindowHint | Qt::WindowTitleHint
                   | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);

    QFont titleFont = formFont;
    titleFont.setPixelSize(16);
    Label2 = new QLabel(QStringLiteral("Kestrova"), this);
    Label2->setFont(titleFont);
    Label2->setAlignment(Qt::AlignLeft | Qt::AlignBottom);
    // Wide enough for the name in our font; the version still starts at 212.
    Label2->setGeometry(140, 4, std::max(62, Label2->sizeHint().width()), 20);
    LabelVersion = new QLabel(this);
    LabelVersion->setFont(titleFont);
    LabelVersion->setAlignment(Qt::AlignLeft | Qt::AlignBottom);
    LabelVersion->setGeometry(212, 4, 93, 20);

    Label1 = MakeLabel(this, QStringLiteral("Программа многоканальной записи звука"), 100, 28);
    Label6 = MakeLabel(this, QStringLiteral("Назначение программы: запись звукового сигнала одновременно с нескольких"), 8, 48);
    Label7 = MakeLabel(this, QStringLiteral("источников."), 8, 61);
    Label9 = MakeLabel(this, QStringLiteral("Основное применение: запись речевого радиообмена."), 8, 80);
    Label10 = MakeLabel(this, QStringLiteral("Кодирование в MP3 с помощью Lame."), 8, 112);
    Label8 = MakeLabel(this, QString(), 8, 166);
    Label4 = MakeLabel(this, QString(), 8, 182);
    Label5 = MakeLabel(this, QString(), 8, 198);

    // The longest line was measured for a narrower font; the box grows so
    // that it is not cut, keeping the same margin on the right, and the
    // centred lines move by half the growth to stay centred.
    const int width = std::max(432, Label6->x() + Label6->width() + 8);
    setFixedSize(width, 249);
    const int centreShift = (width - 432) / 2;
    for (QWidget* centred : {static_cast<QWidget*>(Label2), static_cast<QWidget*>(LabelVersion), static_cast<QWidget*>(Label1)})
        centred->move(centred->x() + centreShift, centred->y());

    Button1 = new QPushButton(QStringLiteral("OK"), this);
    Button1->setGeometry(184 + centreShift, 226, 77, 21);
    connect(Button1, &QPushButton::clicked, this, &QDialog::accept);

    FormCreate();
}

void TFormAbout::FormCreate()
{
    LabelVersion->setText(QStringLiteral("v.") + QString::fromStdString(Conf ? Conf->version : std::string()));
}

void TFormAbout::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    if (event->spontaneous())
        return;
    QScreen* screen = this->screen() ? this->screen() : QGuiApplication::primaryScreen();
    if (screen) {
        QRect frame = frameGeometry();
        frame.moveCenter(screen->availableGeometry().center());
        move(frame.topLeft());
    }
    Button1->setFocus();
}

void TFormAbout::keyPressEvent(QKeyEvent* event)
{
    // The box closes with its button or its close box only.
    if (event->key() == Qt::Key_Escape) {
        event->accept();
        return;
    }
    QDialog::keyPressEvent(event);
}

#include "dialogs/FormAbout.h"

#include "dialogs/DialogForm.h"

#include "config/Conf.h"

#include <QLabel>
#include <QPushButton>

#include <algorithm>

TFormAbout::TFormAbout(const std::string& version, QWidget* owner)
    : TDialogForm(owner, TEscape::Ignored), version_(version)
{
    setWindowTitle(QStringLiteral("О программе Kestrova"));
    setWindowFlags(Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::CustomizeWindowHint | Qt::WindowTitleHint
                   | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);

    QFont titleFont = FormFont();
    titleFont.setPixelSize(16);
    LabelProgramName = MakeLabel(this, QStringLiteral("Kestrova"), 140, 4);
    LabelProgramName->setFont(titleFont);
    LabelProgramName->setAlignment(Qt::AlignLeft | Qt::AlignBottom);
    // Wide enough for the name in our font; the version still starts at 212.
    LabelProgramName->setGeometry(140, 4, std::max(62, LabelProgramName->sizeHint().width()), 20);
    LabelVersion = MakeLabel(this, QString(), 212, 4);
    LabelVersion->setFont(titleFont);
    LabelVersion->setAlignment(Qt::AlignLeft | Qt::AlignBottom);
    LabelVersion->setGeometry(212, 4, 93, 20);

    QLabel* tagline = MakeLabel(this, QStringLiteral("Программа многоканальной записи звука"), 100, 28);
    QLabel* purpose =
        MakeLabel(this, QStringLiteral("Назначение программы: запись звукового сигнала одновременно с нескольких"), 8, 48);
    MakeLabel(this, QStringLiteral("источников."), 8, 61);
    MakeLabel(this, QStringLiteral("Основное применение: запись речевого радиообмена."), 8, 80);
    MakeLabel(this, QStringLiteral("Кодирование в MP3 с помощью Lame."), 8, 112);
    // Three lines at the foot stay blank.
    for (int top : {166, 182, 198})
        MakeLabel(this, QString(), 8, top);

    // The longest line was measured for a narrower font; the box grows so
    // that it is not cut, keeping the same margin on the right, and the
    // centred lines move by half the growth to stay centred.
    const int width = std::max(432, RightOf(purpose) + 8);
    setFixedSize(width, 249);
    const int centreShift = (width - 432) / 2;
    for (QWidget* centred : {static_cast<QWidget*>(LabelProgramName), static_cast<QWidget*>(LabelVersion),
                             static_cast<QWidget*>(tagline)})
        centred->move(centred->x() + centreShift, centred->y());

    ButtonOk = new QPushButton(QStringLiteral("OK"), this);
    ButtonOk->setGeometry(184 + centreShift, 226, 77, 21);
    connect(ButtonOk, &QPushButton::clicked, this, &QDialog::accept);
    firstFocus = ButtonOk;

    FormCreate();
}

void TFormAbout::FormCreate()
{
    LabelVersion->setText(QStringLiteral("v.") + QString::fromStdString(version_));
}
